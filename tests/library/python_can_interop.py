#!/usr/bin/env python3
"""libvesk32 and python-can's slcan interface on one vesk32-sim bus.

Frames sent by python-can must reach the library and frames written by the
library must reach python-can with identical identifiers, flags and data,
which shows that both speak the same slcan. The simulator runs without its
modules, so each frame arrives exactly once, from the other host.

Usage: python_can_interop.py --library bin/libvesk32.so --simulator bin/vesk32-sim
"""
import argparse
import asyncio
import ctypes
import sys
import time
import unittest
from pathlib import Path

import can

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "docs" / "python-can"))
from simulator_process import start_simulator  # noqa: E402
from vesk32_bus import Vesk32Bus  # noqa: E402
from vesk32_record import OK, NO_MESSAGE, ID_OUT_OF_RANGE, TModuleMessage  # noqa: E402

ARRIVAL_TIMEOUT = 5.0  # seconds; a hang guard, not a speed measure
SLOT = 0


# (identifier, remote, data or requested length). The library sends module
# identifiers up to 0x7FF as standard frames and larger ones as extended.
CASES = [
    (0x000, False, b""),
    (0x123, False, b"\xaa\xbb"),
    (0x7FF, False, bytes(range(1, 9))),
    (0x800, False, b"\x5a"),
    (0xFFFF, False, bytes(range(0xF8, 0x100))),
    (0x7FF, True, 8),
    (0x001, True, 0),
    (0x1234, True, 3),
]


def python_message(identifier, remote, payload):
    extended = identifier > 0x7FF
    if remote:
        return can.Message(arbitration_id=identifier, is_extended_id=extended, is_remote_frame=True, dlc=payload)
    return can.Message(arbitration_id=identifier, is_extended_id=extended, data=payload)


def library_message(identifier, remote, payload):
    message = TModuleMessage(ModuleID=identifier, RTR=1 if remote else 0)
    message.Count = payload if remote else len(payload)
    if not remote:
        message.Data[:len(payload)] = list(payload)
    return message


class Interoperability(unittest.TestCase):
    library = None
    simulator_path = None

    @classmethod
    def setUpClass(cls):
        cls.simulator, port = start_simulator(cls.simulator_path, "--no-modules")
        result = cls.library.FindSocket(SLOT, b"127.0.0.1", port)
        if result != OK:
            cls.tearDownSimulator()
            raise RuntimeError(f"FindSocket answered {result}")
        cls.bus = can.Bus(interface="slcan", channel=f"socket://127.0.0.1:{port}", bitrate=500000,
                          sleep_after_open=0)

    @classmethod
    def tearDownClass(cls):
        cls.bus.shutdown()
        cls.library.Close(SLOT)
        cls.tearDownSimulator()

    @classmethod
    def tearDownSimulator(cls):
        cls.simulator.terminate()
        cls.simulator.wait(ARRIVAL_TIMEOUT)

    def read_library(self):
        record = TModuleMessage()
        deadline = time.monotonic() + ARRIVAL_TIMEOUT
        while True:
            result = self.library.ReadMsg(SLOT, ctypes.byref(record))
            if result != NO_MESSAGE or time.monotonic() > deadline:
                return result, record
            time.sleep(0.001)

    def test_python_can_frames_reach_the_library(self):
        for identifier, remote, payload in CASES:
            with self.subTest(identifier=hex(identifier), remote=remote):
                self.bus.send(python_message(identifier, remote, payload))
                result, record = self.read_library()
                self.assertEqual(result, OK)
                self.assertEqual(record.ModuleID, identifier)
                self.assertEqual(bool(record.RTR), remote)
                self.assertEqual(record.Count, payload if remote else len(payload))
                if not remote:
                    self.assertEqual(bytes(record.Data[:record.Count]), payload)

    def test_identifier_above_16_bits_is_reported_not_misread(self):
        self.bus.send(can.Message(arbitration_id=0x12345, is_extended_id=True, data=b"\x01"))
        untouched = bytes(TModuleMessage())
        result, record = self.read_library()
        self.assertEqual(result, ID_OUT_OF_RANGE)
        self.assertEqual(bytes(record), untouched)

    def test_library_frames_reach_python_can(self):
        for identifier, remote, payload in CASES:
            with self.subTest(identifier=hex(identifier), remote=remote):
                record = library_message(identifier, remote, payload)
                self.assertEqual(self.library.WriteMsg(SLOT, ctypes.byref(record)), OK)
                received = self.bus.recv(timeout=ARRIVAL_TIMEOUT)
                self.assertIsNotNone(received)
                self.assertEqual(received.arbitration_id, identifier)
                self.assertEqual(received.is_extended_id, identifier > 0x7FF)
                self.assertEqual(received.is_remote_frame, remote)
                self.assertEqual(received.dlc, payload if remote else len(payload))
                if not remote:
                    self.assertEqual(bytes(received.data), payload)


class NotifierOnAsyncio(unittest.TestCase):
    """docs/python-can's bus under can.Notifier on an asyncio loop: the loop
    watches the slot's read handle, no thread reads it, and a flood sent
    by python-can's slcan bus arrives whole and in order."""
    library_path = None
    simulator_path = None
    FRAMES = 2000

    def setUp(self):
        self.simulator, port = start_simulator(self.simulator_path, "--no-modules")
        if self.simulator.stdout:
            self.addCleanup(self.simulator.stdout.close)
        self.addCleanup(self.simulator.wait, ARRIVAL_TIMEOUT)
        self.addCleanup(self.simulator.terminate)
        self.sender = can.Bus(interface="slcan", channel=f"socket://127.0.0.1:{port}", bitrate=500000,
                              sleep_after_open=0)
        self.addCleanup(self.sender.shutdown)
        self.bus = Vesk32Bus(channel=f"socket:127.0.0.1:{port}", slot=1, library=self.library_path)
        self.addCleanup(self.bus.shutdown)

    async def take_flood(self):
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(self.bus, [reader], loop=asyncio.get_running_loop())
        try:
            self.assertEqual(notifier._readers, [self.bus.fileno()], "the loop watches the slot, no thread")
            self.assertEqual(self.bus.fileno(), self.bus.fileno(), "the same handle on every call")
            for number in range(self.FRAMES):
                self.sender.send(can.Message(arbitration_id=0x100 + number % 0x600, is_extended_id=False,
                                             data=number.to_bytes(2, "big")))
            return [await asyncio.wait_for(reader.get_message(), ARRIVAL_TIMEOUT) for _ in range(self.FRAMES)]
        finally:
            notifier.stop()

    def test_a_flood_arrives_whole_through_the_read_handle(self):
        received = asyncio.run(self.take_flood())
        self.assertEqual([int.from_bytes(message.data, "big") for message in received], list(range(self.FRAMES)))
        self.assertEqual([message.arbitration_id for message in received],
                         [0x100 + number % 0x600 for number in range(self.FRAMES)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--simulator", required=True)
    arguments, rest = parser.parse_known_args()
    print(f"python-can {can.__version__}")
    Interoperability.library = ctypes.CDLL(arguments.library)
    Interoperability.simulator_path = arguments.simulator
    NotifierOnAsyncio.library_path = arguments.library
    NotifierOnAsyncio.simulator_path = arguments.simulator
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
