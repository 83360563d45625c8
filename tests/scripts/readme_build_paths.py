#!/usr/bin/env python3
"""Every build/bin/ path in the README is built by the command that the
README puts before it. That is the run command (scripts/run.sh), the first
a new user types, which builds only some targets; or a command that builds
everything (cmake --build, scripts/build.sh) earlier in the same section.

Usage: readme_build_paths.py README FILE...
FILE... are the names of the files that the run command builds in build/bin.
"""
import re
import sys

PATH = re.compile(r"build/bin/([A-Za-z0-9_.+-]+)")
BUILDS_EVERYTHING = re.compile(r"cmake --build|scripts/build\.sh")


def unbuilt_paths(readme_lines, built_by_run):
    """(line number, path) for each path used before it is built."""
    faults = []
    section_builds_everything = False
    for number, line in enumerate(readme_lines, start=1):
        if line.startswith("#"):
            section_builds_everything = False
            continue
        for match in re.finditer(f"{PATH.pattern}|{BUILDS_EVERYTHING.pattern}", line):
            if match.group(1) is None:
                section_builds_everything = True
            elif not section_builds_everything and match.group(1) not in built_by_run:
                faults.append((number, match.group(0)))
    return faults


def main():
    readme, built_by_run = sys.argv[1], set(sys.argv[2:])
    with open(readme) as text:
        lines = text.read().splitlines()
    faults = unbuilt_paths(lines, built_by_run)
    for number, path in faults:
        print(f"{readme}:{number}: {path} is not built by scripts/run.sh (it builds {' '.join(sorted(built_by_run))}),"
              " and no command that builds everything comes before it in its section")
    if not any(PATH.search(line) for line in lines):
        print(f"{readme}: no build/bin/ path found; the check reads nothing")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
