#!/usr/bin/env python3
"""Names each test that ctest skipped and the reason the test gave, for the
end of scripts/test.sh.

Usage: skipped-tests.py CTEST_OUTPUT LAST_TEST_LOG
CTEST_OUTPUT is what ctest printed (its "***Skipped" result lines name the
tests); LAST_TEST_LOG is the build's Testing/Temporary/LastTest.log, which
holds every test's output.
"""
import re
import sys

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*\*\*\*Skipped")
TEST_OUTPUT = re.compile(
    r"^\d+/\d+ Test: (\S+)\n.*?^Output:\n-+\n(.*?)^<end of output>$", re.MULTILINE | re.DOTALL)
# GoogleTest prints "file:line: Skipped" and then the reason given to
# GTEST_SKIP(); the scripts print "skipped: reason" or "SKIP: reason".
GTEST_SKIP = re.compile(r"^\S+: Skipped\n(.+?)(?:\n\n|\n\[|\Z)", re.MULTILINE | re.DOTALL)
SCRIPT_SKIP = re.compile(r"^(?:skipped|SKIP): (.+)$", re.MULTILINE)


def reason(output):
    found = GTEST_SKIP.search(output) or SCRIPT_SKIP.search(output)
    if found:
        return " ".join(found.group(1).split())
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    return lines[-1] if lines else "(the test said nothing)"


def main():
    with open(sys.argv[1], errors="replace") as printed:
        skipped = [match.group(1) for match in map(RESULT.match, printed) if match]
    with open(sys.argv[2], errors="replace") as log:
        outputs = {match.group(1): match.group(2) for match in TEST_OUTPUT.finditer(log.read())}
    if not skipped:
        print("No test was skipped.")
        return
    print("Skipped, each with its reason:")
    for name in skipped:
        print("  %s: %s" % (name, reason(outputs.get(name, ""))))


if __name__ == "__main__":
    main()
