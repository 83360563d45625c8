#!/usr/bin/env python3
"""Ctrl+C on scripts/run.sh in a session without a display: the tool ends
first and says nothing of a lost X server, and the run leaves no folder,
no X server and no simulator behind.

The run command runs as it stands, in a copy of the scripts folder whose
install and build steps are stubs (the packages are there, the programs
built): the tool and the simulator are the build's own. The terminal's
Ctrl+C is SIGINT to the run's process group, which is what is sent here.

Usage: run_ctrl_c.py --scripts SCRIPTS_FOLDER --bin BUILD_BIN_FOLDER
Exit status 77 (a skip) without Xvfb, xauth or xwininfo.
"""
import argparse
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
STARTUP_TIMEOUT = 120.0  # seconds; a hang guard on a loaded machine, not a speed measure
WINDOW_IS_UP = "vesk32t is running; close its window or press Ctrl+C to stop"
X_SERVER_LOST = ("X11 connection broke", "X11 server", "XIO")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stub(path, text):
    path.write_text("#!/bin/sh\n" + text + "\n")
    path.chmod(0o755)


def processes_naming(text):
    """The processes whose command line holds text."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in command:
            found.append(f"{entry.name}: {command.strip()}")
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True, type=pathlib.Path)
    parser.add_argument("--bin", required=True, type=pathlib.Path)
    args = parser.parse_args()
    for tool in ("Xvfb", "xauth", "xwininfo", "setsid"):
        if not shutil.which(tool):
            print(f"skipped: no {tool}")
            return SKIPPED

    with tempfile.TemporaryDirectory(prefix="vesk32-run-ctrl-c.") as work:
        work = pathlib.Path(work)
        checkout, temporary = work / "checkout", work / "tmp"
        (checkout / "scripts").mkdir(parents=True)
        (checkout / "build" / "bin").mkdir(parents=True)
        temporary.mkdir()
        for script in ("run.sh", "lib.sh", "simulator-port.sh"):
            shutil.copy2(args.scripts / script, checkout / "scripts" / script)
        stub(checkout / "scripts" / "install-deps.sh", "exit 0")
        (checkout / "build" / "CMakeCache.txt").touch()
        for program in ("vesk32t", "vesk32-sim"):
            (checkout / "build" / "bin" / program).symlink_to(args.bin.resolve() / program)
        stubs = work / "stubs"
        stubs.mkdir()
        stub(stubs / "cmake", "exit 0")

        # A runtime folder as a login session gives, apart from TMPDIR.
        runtime = work / "runtime"
        runtime.mkdir(mode=0o700)
        port = free_port()
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY")}
        # No session bus, as in the desktop tests: with none, libdbus would
        # start one through the test's X server, and keeps a buffer to the end
        # that a leak check reports.
        environment.update(PATH=f"{stubs}:{environment.get('PATH', '/usr/bin:/bin')}", TMPDIR=str(temporary),
                           XDG_RUNTIME_DIR=str(runtime), VESK32_SIM_PORT=str(port),
                           DBUS_SESSION_BUS_ADDRESS="disabled:")
        run = subprocess.Popen(["bash", str(checkout / "scripts" / "run.sh")], env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, start_new_session=True)
        lines, up = [], threading.Event()

        def read():
            for line in run.stdout:
                lines.append(line)
                if line.rstrip("\n") == WINDOW_IS_UP:
                    up.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        failures = []
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while not up.is_set() and run.poll() is None and time.monotonic() < deadline:
            up.wait(0.2)
        if not up.is_set():
            failures.append("the run command never said that the window is up")
        # The terminal's Ctrl+C: SIGINT to the foreground process group.
        try:
            os.killpg(run.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        try:
            status = run.wait(timeout=STARTUP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            status = run.wait()
            failures.append("the run command did not end after Ctrl+C")
        reader.join(timeout=5)
        output = "".join(lines)
        print(output, end="")

        if up.is_set() and status != 128 + signal.SIGINT:
            failures.append(f"exit status {status}, not {128 + signal.SIGINT} (the tool's own, ended by SIGINT)")
        for text in X_SERVER_LOST:
            if text in output:
                failures.append(f"the output speaks of the X server: {text!r}")
        left = sorted(path.name for path in temporary.iterdir())
        if left:
            failures.append(f"left behind in TMPDIR: {left}")
        # Xvfb's auth file and the simulator's port name this run's own.
        time.sleep(0.5)
        for text in (str(temporary), f"--port {port}"):
            for process in processes_naming(text):
                failures.append(f"still running: {process}")
                os.kill(int(process.split(":")[0]), signal.SIGKILL)

    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
