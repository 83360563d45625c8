"""vesk32-sim run as a child of a Python test, on a port it picks itself, so
that tests never depend on a fixed port being free."""
import re
import select
import subprocess

STARTUP_TIMEOUT = 5.0  # seconds; a hang guard, not a speed measure


def start_simulator(path, *options):
    """Starts vesk32-sim with "--port 0" and the options; (process, port)."""
    process = subprocess.Popen([path, "--port", "0", *options], stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], STARTUP_TIMEOUT)
    match = re.search(r" port (\d+)", process.stdout.readline()) if ready else None
    if not match:
        process.kill()
        process.wait()
        raise RuntimeError("vesk32-sim did not tell its port")
    return process, int(match.group(1))
