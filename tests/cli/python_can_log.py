#!/usr/bin/env python3
"""python-can reads what `vesk32 dump -L` wrote.

Frames sent with `vesk32 send` over vesk32-sim are recorded by `vesk32 dump
-L`, and can.CanutilsLogReader must read the log back with the same
identifiers, extended and remote flags, lengths and bytes, in order, with
timestamps that never go back. The simulator runs without its modules, so
each frame arrives exactly once.

Usage: python_can_log.py --cli bin/vesk32 --simulator bin/vesk32-sim
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import can

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from simulator_process import start_simulator  # noqa: E402

HANG_GUARD = 15.0  # seconds; keeps a broken run from hanging, not a speed measure
SYNC_ID = 0x7FE

# (frame as sent, identifier, extended, remote, length, data)
FRAMES = [
    ("123#0102AA", 0x123, False, False, 3, b"\x01\x02\xaa"),
    ("000#", 0x000, False, False, 0, b""),
    ("7FF#0102030405060708", 0x7FF, False, False, 8, bytes(range(1, 9))),
    ("00000800#5A", 0x800, True, False, 1, b"\x5a"),
    ("0000FFFF#F8F9FAFBFCFDFEFF", 0xFFFF, True, False, 8, bytes(range(0xF8, 0x100))),
    ("123#R", 0x123, False, True, 0, None),
    ("123#R3", 0x123, False, True, 3, None),
    ("00001234#R8", 0x1234, True, True, 8, None),
]


class DumpLog:
    """vesk32 dump -L as a child, with the lines it printed so far."""

    def __init__(self, cli, device):
        self.process = subprocess.Popen([cli, "dump", "-L", device], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.text = b""

    def lines(self):
        return self.text.decode().splitlines()

    def read_until(self, done, limit=HANG_GUARD):
        deadline = time.monotonic() + limit
        while not done(self.lines()):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    return done(self.lines())
                self.text += chunk
        return True

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        rest, errors = self.process.communicate(timeout=HANG_GUARD)
        self.text += rest
        return self.process.returncode, errors.decode()


class PythonCanReadsTheDumpLog(unittest.TestCase):
    cli = None
    simulator_path = None

    def setUp(self):
        self.simulator, port = start_simulator(self.simulator_path, "--no-modules")
        self.device = f"socket:127.0.0.1:{port}"

    def tearDown(self):
        self.simulator.terminate()
        self.simulator.wait(HANG_GUARD)
        self.simulator.stdout.close()

    def send(self, *frames):
        return subprocess.run([self.cli, "send", "--slot", "1", self.device, *frames],
                              capture_output=True, text=True, timeout=HANG_GUARD)

    def wait_until_listening(self, dump):
        """Sends the sync frame until the dump shows it, so that no frame is
        sent before the dump listens."""
        for _ in range(100):
            self.assertEqual(self.send(f"{SYNC_ID:03X}#").returncode, 0)
            if dump.read_until(lambda lines: lines, limit=0.15):
                return
        self.fail("the dump never showed the sync frame")

    def test_log_reads_back_as_sent(self):
        dump = DumpLog(self.cli, self.device)
        self.wait_until_listening(dump)
        sent = self.send(*[frame[0] for frame in FRAMES])
        self.assertEqual(sent.returncode, 0, sent.stderr)

        def complete(lines):
            return sum(f"vesk0 {SYNC_ID:03X}#" not in line for line in lines) >= len(FRAMES)

        self.assertTrue(dump.read_until(complete), dump.lines())
        code, errors = dump.stop()
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, "")

        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as log:
            log.write(dump.text.decode())
        try:
            messages = list(can.CanutilsLogReader(log.name))
        finally:
            os.unlink(log.name)
        print("\nthe log:\n" + dump.text.decode() + "as python-can reads it:")
        for message in messages:
            print(message)

        timestamps = [message.timestamp for message in messages]
        self.assertEqual(timestamps, sorted(timestamps))
        self.assertGreater(timestamps[0], 1.0e9)  # wall-clock seconds since the epoch
        frames = [message for message in messages if message.arbitration_id != SYNC_ID]
        self.assertEqual(len(frames), len(FRAMES))
        for message, (text, identifier, extended, remote, length, data) in zip(frames, FRAMES):
            with self.subTest(frame=text):
                self.assertEqual(message.channel, "vesk0")
                self.assertEqual(message.arbitration_id, identifier)
                self.assertEqual(message.is_extended_id, extended)
                self.assertEqual(message.is_remote_frame, remote)
                self.assertEqual(message.dlc, length)
                if not remote:
                    self.assertEqual(bytes(message.data), data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", required=True)
    parser.add_argument("--simulator", required=True)
    arguments, rest = parser.parse_known_args()
    print(f"python-can {can.__version__}")
    PythonCanReadsTheDumpLog.cli = arguments.cli
    PythonCanReadsTheDumpLog.simulator_path = arguments.simulator
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
