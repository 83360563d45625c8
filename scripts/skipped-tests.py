#!/usr/bin/env python3
"""Names each test that ctest skipped and the reason the test gave, for the
end of scripts/test.sh.

Usage: skipped-tests.py CTEST_OUTPUT JUNIT_RESULTS
CTEST_OUTPUT is what ctest printed (its "***Skipped" result lines name the
tests); JUNIT_RESULTS is what ctest --output-junit wrote, which holds every
test's output. (ctest's own LastTest.log is no help: a test that runs
ctest -N itself starts it anew.)
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*\*\*\*Skipped")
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
    outputs = {case.get("name"): case.findtext("system-out") or ""
               for case in ElementTree.parse(sys.argv[2]).iter("testcase")}
    if not skipped:
        print("No test was skipped.")
        return
    print("Skipped, each with its reason:")
    for name in skipped:
        print("  %s: %s" % (name, reason(outputs.get(name, ""))))


if __name__ == "__main__":
    main()
