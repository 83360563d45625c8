#!/usr/bin/env python3
"""scripts/skipped-tests.py, the list that ends scripts/test.sh: each test
that ctest reports skipped, named with the reason its output gives, in the
forms this suite's tests give it.

Usage: skipped_tests_test.py scripts/skipped-tests.py
"""
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SCRIPT = None

# name, its output, the reason to be listed (None: the test ran, unlisted)
CASES = [
    ("NotFound.UnknownHostName",
     "[ RUN      ] NotFound.UnknownHostName\n../tests/library/transport_test.cpp:117: Skipped\n"
     "no private network namespace for a name look-up (unshare: Operation not permitted)\n\n"
     "[  SKIPPED ] NotFound.UnknownHostName (12 ms)\n",
     "no private network namespace for a name look-up (unshare: Operation not permitted)"),
    ("consumers.abi_matches_the_baseline", "skipped: no abidiff (scripts/install-deps.sh installs abigail-tools)\n",
     "no abidiff (scripts/install-deps.sh installs abigail-tools)"),
    ("DesktopWindow.OpensAtItsDesignOuterGeometryUnderAWindowManager",
     "SKIP: openbox is not installed (scripts/install-deps.sh installs it)\n",
     "openbox is not installed (scripts/install-deps.sh installs it)"),
    ("uml.can_interfaces", "booting\nno kernel today\n", "no kernel today"),
    ("Startup.ShowsTheWindowWithTheLibraryBesideIt", "[       OK ] Startup.ShowsTheWindow (5 ms)\n", None),
]


def ctest_run(cases):
    """What ctest prints, and its JUnit results, for the cases."""
    printed = ["Test project /build\n"]
    suite = ElementTree.Element("testsuite", name="(empty)", tests=str(len(cases)))
    for number, (name, output, reason) in enumerate(cases, start=1):
        result = "***Skipped" if reason else "   Passed"
        printed.append(f"{number}/{len(cases)} Test #{number}: {name} {'.' * 8}{result}    0.08 sec\n")
        case = ElementTree.SubElement(suite, "testcase", name=name, classname=name, status="run")
        ElementTree.SubElement(case, "system-out").text = output
    return "".join(printed), ElementTree.tostring(suite, encoding="unicode")


def listing(cases):
    with tempfile.TemporaryDirectory() as folder:
        printed, results = Path(folder, "ctest.txt"), Path(folder, "results.xml")
        printed_text, results_text = ctest_run(cases)
        printed.write_text(printed_text)
        results.write_text(results_text)
        return subprocess.run([sys.executable, SCRIPT, str(printed), str(results)], capture_output=True, text=True,
                              check=True).stdout


class SkippedTests(unittest.TestCase):
    def test_each_skipped_test_is_named_with_its_reason_and_no_other(self):
        self.assertEqual(listing(CASES).splitlines(),
                         ["Skipped, each with its reason:"]
                         + [f"  {name}: {reason}" for name, _, reason in CASES if reason])

    def test_a_run_without_skips_says_so(self):
        self.assertEqual(listing(CASES[-1:]), "No test was skipped.\n")


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
