#!/usr/bin/env python3
"""The README's lines for building by hand, after the run command: the run
command configures a new build folder without tests (its configure line is
run as run.sh has it); the README's `cmake --preset default` then gives the
folder its tests again, so that `ctest --preset default` finds them. The
configure says nothing of a package it could not find.

Both run on a copy of the sources, whose build folder is its own.

Usage: by_hand_after_run.py SOURCE_FOLDER
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile


def run(command, folder):
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
    print(f"$ {' '.join(command)}\n{done.stdout}{done.stderr}")
    return done


def main():
    source = pathlib.Path(sys.argv[1])
    run_script = (source / "scripts" / "run.sh").read_text()
    configure = re.search(r"^\S.*\bconfigure_preset (default .*)$", run_script, re.MULTILINE)
    if not configure:
        sys.exit("run.sh has no configure_preset line for the default preset")
    run_arguments = configure.group(1).split()
    failures = []
    with tempfile.TemporaryDirectory(prefix="vesk32-by-hand.") as work:
        copy = pathlib.Path(work) / "vesk32t"
        shutil.copytree(source, copy, ignore=lambda folder, names: [
            name for name in names if folder == str(source) and (name.startswith("build") or name == ".git")])
        steps = [["cmake", "--preset"] + run_arguments, ["cmake", "--preset", "default"]]
        for step in steps:
            done = run(step, copy)
            if done.returncode != 0:
                failures.append(f"{' '.join(step)} failed (exit status {done.returncode})")
                break
            for line in (done.stdout + done.stderr).splitlines():
                if "Could NOT find" in line:
                    failures.append(f"{' '.join(step)} says: {line.strip()}")
        if not failures:
            listed = run(["ctest", "--preset", "default", "-N"], copy)
            total = re.search(r"Total Tests: (\d+)", listed.stdout)
            if listed.returncode != 0 or not total or int(total.group(1)) == 0:
                failures.append("ctest --preset default finds no tests after cmake --preset default")
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
