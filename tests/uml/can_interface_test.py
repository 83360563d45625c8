#!/usr/bin/env python3
"""libvesk32 on kernel CAN interfaces, inside the user-mode kernel.

The peers are independent of the library: python-can's socketcan bus,
can-utils' candump, and the kernel's own slcan driver in front of vesk32-sim.
Every test makes the interfaces it needs and removes them again.

Usage (as root, in a kernel with the CAN modules loaded; uml_run.sh does it):
  can_interface_test.py --library libvesk32.so --simulator vesk32-sim --cli vesk32
"""
import argparse
import ctypes
import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import can

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "docs" / "python-can"))
from simulator_process import start_simulator  # noqa: E402
from vesk32_bus import Vesk32Bus  # noqa: E402
from vesk32_record import OK, NOT_FOUND, NO_MESSAGE, OVERRUN, CONNECTION_LOST, ACCESS_DENIED, ID_OUT_OF_RANGE, DEVICE, BUSY, TModuleMessage  # noqa: E402

HANG_GUARD = 5.0  # seconds; a hang guard, not a speed measure
N_SLCAN = 17


class Options:
    library = None
    simulator = None
    cli = None


def load_library(path):
    library = ctypes.CDLL(path)
    library.FindOmbrixCard.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
    library.FindSocket.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint16]
    library.ReadMsg.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage)]
    library.WriteMsg.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage)]
    library.Close.argtypes = [ctypes.c_int32]
    library.GetLostCount.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_uint64)]
    return library


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


def link_details(name):
    """(up, bit rate or None) of an interface, as ip sees it."""
    shown = json.loads(subprocess.run(["ip", "-d", "-j", "link", "show", name], check=True,
                                      capture_output=True, text=True).stdout)[0]
    data = shown.get("linkinfo", {}).get("info_data", {})
    # ip shows the rate of a controller with fixed rates (slcan) on its own.
    return "UP" in shown["flags"], data.get("bittiming", {}).get("bitrate", data.get("bittiming_bitrate"))


def message(identifier, remote=False, payload=b"", count=None):
    record = TModuleMessage(ModuleID=identifier, RTR=1 if remote else 0)
    record.Count = count if count is not None else len(payload)
    record.Data[:len(payload)] = list(payload)
    return record


def fields(record):
    """What a record says, comparable: (id, remote, count, data)."""
    data = b"" if record.RTR else bytes(record.Data[:record.Count])
    return record.ModuleID, bool(record.RTR), record.Count, data


def python_fields(frame):
    data = b"" if frame.is_remote_frame else bytes(frame.data)
    return frame.arbitration_id, frame.is_extended_id, frame.is_remote_frame, frame.dlc, data


def read_next(slot):
    """The next ReadMsg result that is not NO_MESSAGE: (code, fields or None)."""
    deadline = time.monotonic() + HANG_GUARD
    record = TModuleMessage()
    while time.monotonic() < deadline:
        code = Options.library.ReadMsg(slot, ctypes.byref(record))
        if code != NO_MESSAGE:
            return code, fields(record) if code == OK else None
        time.sleep(0.001)
    return NO_MESSAGE, None


def read_now(slot):
    record = TModuleMessage()
    return Options.library.ReadMsg(slot, ctypes.byref(record))


def write(slot, record):
    return Options.library.WriteMsg(slot, ctypes.byref(record))


def receivers(name):
    """Raw sockets on the interface that take every frame, as the kernel lists them."""
    with open("/proc/net/can/rcvlist_all") as listing:
        return sum(1 for line in listing if line.split()[:1] == [name] and line.split()[-1] == "raw")


def wait_for_receivers(name, count):
    """Waits until that many sockets listen on the interface: a program started has bound its socket."""
    deadline = time.monotonic() + HANG_GUARD
    while receivers(name) < count and time.monotonic() < deadline:
        time.sleep(0.01)


def find(slot, name, rate=500):
    return Options.library.FindOmbrixCard(slot, name.encode(), rate)


def find_without_net_admin(name, rate=500):
    """FindOmbrixCard's code in a child whose capabilities lack CAP_NET_ADMIN."""
    child = ("import ctypes, sys\n"
             "library = ctypes.CDLL(sys.argv[1])\n"
             "sys.exit(-library.FindOmbrixCard(0, sys.argv[2].encode(), int(sys.argv[3])))\n")
    done = subprocess.run(["setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin", sys.executable,
                           "-c", child, Options.library_path, name, str(rate)], timeout=HANG_GUARD * 2)
    return -done.returncode


class VirtualInterface(unittest.TestCase):
    """A vcan interface with python-can on it as the peer."""
    name = "vcan0"

    def setUp(self):
        ip("link", "add", self.name, "type", "vcan")
        ip("link", "set", self.name, "up")
        self.peer = can.Bus(interface="socketcan", channel=self.name, fd=True)

    def tearDown(self):
        for slot in range(4):
            Options.library.Close(slot)
        self.peer.shutdown()
        subprocess.run(["ip", "link", "del", self.name], stderr=subprocess.DEVNULL)

    def peer_receives(self):
        frame = self.peer.recv(HANG_GUARD)
        self.assertIsNotNone(frame, "the peer received nothing")
        return python_fields(frame)


class Frames(VirtualInterface):
    def test_frames_from_a_peer_become_messages_as_on_the_slcan_path(self):
        self.assertEqual(find(0, self.name), OK)
        # (what the peer sends, what ReadMsg gives: code and fields, or no entry at all)
        cases = [
            ("standard, empty", can.Message(arbitration_id=0x000, is_extended_id=False), (OK, (0x000, False, 0, b""))),
            ("standard, two bytes", can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xaa\xbb"),
             (OK, (0x123, False, 2, b"\xaa\xbb"))),
            ("standard, highest id, eight bytes",
             can.Message(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(1, 9))),
             (OK, (0x7FF, False, 8, bytes(range(1, 9))))),
            ("extended, lowest module id above standard",
             can.Message(arbitration_id=0x800, is_extended_id=True, data=b"\x5a"), (OK, (0x800, False, 1, b"\x5a"))),
            ("extended, highest module id",
             can.Message(arbitration_id=0xFFFF, is_extended_id=True, data=bytes(range(0xF8, 0x100))),
             (OK, (0xFFFF, False, 8, bytes(range(0xF8, 0x100))))),
            ("standard remote request for 8",
             can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=8),
             (OK, (0x7FF, True, 8, b""))),
            ("extended remote request for 3",
             can.Message(arbitration_id=0x1234, is_extended_id=True, is_remote_frame=True, dlc=3),
             (OK, (0x1234, True, 3, b""))),
            ("extended with an id that a standard frame has",
             can.Message(arbitration_id=0x123, is_extended_id=True, data=b"\x01"), (ID_OUT_OF_RANGE, None)),
            ("extended above 16 bits",
             can.Message(arbitration_id=0x10000, is_extended_id=True, data=b"\x01"), (ID_OUT_OF_RANGE, None)),
            ("error frame", can.Message(arbitration_id=0x4, is_error_frame=True, dlc=8), None),
            ("CAN FD frame", can.Message(arbitration_id=0x124, is_extended_id=False, is_fd=True, data=bytes(12)),
             None),
        ]
        for _, frame, _ in cases:
            self.peer.send(frame)
        for label, _, expected in cases:
            if expected is not None:
                with self.subTest(label):
                    self.assertEqual(read_next(0), expected)
        self.assertEqual(read_now(0), NO_MESSAGE, "an error or FD frame became a message")

    def test_messages_reach_a_peer_as_frames(self):
        self.assertEqual(find(0, self.name), OK)
        cases = [
            ("standard, empty", message(0x000), (0x000, False, False, 0, b"")),
            ("standard, eight bytes", message(0x7FF, payload=bytes(range(1, 9))),
             (0x7FF, False, False, 8, bytes(range(1, 9)))),
            ("extended from 0x800", message(0x800, payload=b"\x5a"), (0x800, True, False, 1, b"\x5a")),
            ("extended, highest", message(0xFFFF, payload=b"\x01\x02"), (0xFFFF, True, False, 2, b"\x01\x02")),
            ("standard remote request for 8", message(0x7FF, remote=True, count=8), (0x7FF, False, True, 8, b"")),
            ("remote request for 0", message(0x001, remote=True, count=0), (0x001, False, True, 0, b"")),
            ("extended remote request for 3", message(0x1234, remote=True, count=3), (0x1234, True, True, 3, b"")),
            # A remote request carries no data, whatever the record holds.
            ("remote request with data in the record", message(0x55, remote=True, payload=b"\xff\xff", count=2),
             (0x55, False, True, 2, b"")),
        ]
        for label, record, expected in cases:
            with self.subTest(label):
                self.assertEqual(write(0, record), OK)
                self.assertEqual(self.peer_receives(), expected)

    def test_two_slots_share_the_interface_and_a_slot_never_hears_itself(self):
        self.assertEqual(find(0, self.name), OK)
        self.assertEqual(find(1, self.name), OK)
        self.assertEqual(write(0, message(0x101, payload=b"\x01")), OK)
        self.assertEqual(write(1, message(0x202, payload=b"\x02")), OK)
        self.assertEqual(read_next(1), (OK, (0x101, False, 1, b"\x01")))
        self.assertEqual(read_next(0), (OK, (0x202, False, 1, b"\x02")))
        self.assertEqual(read_now(0), NO_MESSAGE)
        self.assertEqual(read_now(1), NO_MESSAGE)
        self.assertEqual(sorted([self.peer_receives(), self.peer_receives()]),
                         [(0x101, False, False, 1, b"\x01"), (0x202, False, False, 1, b"\x02")])


def lost_count(slot):
    lost = ctypes.c_uint64(0)
    assert Options.library.GetLostCount(slot, ctypes.byref(lost)) == OK
    return lost.value


class Loss(VirtualInterface):
    def test_frames_the_kernel_drops_give_one_overrun_in_their_place_with_their_count(self):
        burst = 3000  # far more than the socket's buffer and the slot's queue hold together

        def send(number):
            self.peer.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=number.to_bytes(2, "big")))
        record = TModuleMessage()

        def read_all(seen):
            while (code := Options.library.ReadMsg(0, ctypes.byref(record))) != NO_MESSAGE:
                self.assertIn(code, (OK, OVERRUN))
                seen.append(int.from_bytes(bytes(record.Data[:2]), "big") if code == OK else None)
        # When the next frame comes: while the kept frames are still being
        # read (the kernel tells the loss with that frame), or once all were
        # read (the loss at the end of the burst is told before NO_MESSAGE).
        for marker_after_first_read in (True, False):
            with self.subTest(marker_after_first_read=marker_after_first_read):
                self.assertEqual(find(0, self.name), OK)
                for number in range(burst):
                    send(number)
                seen = []  # the numbers read, with None where OVERRUN came
                if marker_after_first_read:
                    self.assertEqual(Options.library.ReadMsg(0, ctypes.byref(record)), OK)
                    seen.append(int.from_bytes(bytes(record.Data[:2]), "big"))
                    send(burst)
                    read_all(seen)
                else:
                    read_all(seen)
                    self.assertEqual(seen[-1], None, "the loss at the end of the burst was not told")
                    send(burst)
                    read_all(seen)
                self.assertEqual(seen[-1], burst)
                self.assertEqual(seen.count(None), 1, f"{burst} frames at once and not one overrun")
                expected, overrun, missing = 0, False, 0
                for place, item in enumerate(seen):
                    if item is None:
                        overrun = True
                        continue
                    if overrun:
                        self.assertGreater(item, expected, f"an overrun before {place} where nothing was lost")
                        missing += item - expected
                    else:
                        self.assertEqual(item, expected, f"frames lost before {place} without an overrun")
                    expected, overrun = item + 1, False
                self.assertEqual(lost_count(0), missing, "the overrun's count is not the frames missing")
                Options.library.Close(0)

    def test_an_interface_gone_or_down_gives_connection_lost_after_the_frames_before(self):
        # (what happens to the interface, whether the slot writes first)
        for change, write_first in [("down", False), ("down", True), ("del", False)]:
            with self.subTest(change=change, write_first=write_first):
                ip("link", "set", self.name, "up")
                # A socket that saw its interface go down says so at its next send: a fresh peer.
                self.peer.shutdown()
                self.peer = can.Bus(interface="socketcan", channel=self.name, fd=True)
                self.assertEqual(find(0, self.name), OK)
                for number in range(3):
                    self.peer.send(can.Message(arbitration_id=0x300 + number, is_extended_id=False))
                time.sleep(0.05)  # the frames are queued for the slot before the change
                if change == "down":
                    ip("link", "set", self.name, "down")
                else:
                    self.peer.shutdown()
                    ip("link", "del", self.name)
                if write_first:
                    self.assertEqual(write(0, message(0x1)), CONNECTION_LOST)
                for number in range(3):
                    self.assertEqual(read_next(0), (OK, (0x300 + number, False, 0, b"")))
                self.assertEqual(read_next(0), (CONNECTION_LOST, None))
                self.assertEqual(read_now(0), CONNECTION_LOST)
                self.assertEqual(write(0, message(0x1)), CONNECTION_LOST)
                if change == "down":
                    # Up again, the slot stays lost: no frame after the loss is mistaken for one before.
                    ip("link", "set", self.name, "up")
                    subprocess.run(["cansend", self.name, "3FF#"], check=True)
                    time.sleep(0.05)
                    self.assertEqual(read_now(0), CONNECTION_LOST)
                Options.library.Close(0)


class LossOrder(VirtualInterface):
    def test_nothing_sent_after_a_loss_comes_out_before_it(self):
        # (what the slot has taken in before the interface goes down and up
        # again, what ReadMsg then gives); 0x302 is sent once it is up again.
        cases = [
            ("one frame, none read yet", [0x301], False, [CONNECTION_LOST]),
            ("two frames, the first read, the second taken in with it", [0x301, 0x303], True,
             [(OK, (0x303, False, 0, b"")), CONNECTION_LOST]),
        ]
        for label, before, read_first, expected in cases:
            with self.subTest(label):
                self.assertEqual(find(0, self.name), OK)
                for identifier in before:
                    subprocess.run(["cansend", self.name, f"{identifier:03X}#"], check=True)
                time.sleep(0.05)  # queued for the slot
                if read_first:
                    self.assertEqual(read_next(0), (OK, (before[0], False, 0, b"")))
                ip("link", "set", self.name, "down")
                ip("link", "set", self.name, "up")
                subprocess.run(["cansend", self.name, "302#02"], check=True)
                time.sleep(0.05)
                results = []
                while (result := read_next(0))[0] != CONNECTION_LOST and len(results) < 5:
                    results.append(result)
                results.append(CONNECTION_LOST if result[0] == CONNECTION_LOST else result)
                self.assertEqual(results, expected)
                Options.library.Close(0)
                self.peer.shutdown()  # it saw the interface go down: a fresh one
                self.peer = can.Bus(interface="socketcan", channel=self.name, fd=True)


class DownWhileOpening(VirtualInterface):
    def test_a_slot_opened_while_the_interface_goes_down_and_up_works_or_reports_the_loss(self):
        """The interface goes down and up again and again while slots are
        opened, so that it goes down between some check and some bind: each
        slot then either receives what is sent to it or reports the loss."""
        stop = threading.Event()

        def toggle():
            while not stop.is_set():
                subprocess.run(["ip", "link", "set", self.name, "down"])
                subprocess.run(["ip", "link", "set", self.name, "up"])
        toggler = threading.Thread(target=toggle)
        toggler.start()
        last = {}  # each slot's last Find
        try:
            for n in range(40):
                last[n % 4] = find(n % 4, self.name)
        finally:
            stop.set()
            toggler.join()
        ip("link", "set", self.name, "up")
        opened = [slot for slot, code in last.items() if code == OK]
        subprocess.run(["cansend", self.name, "321#01"], check=True)
        for slot in opened:
            with self.subTest(slot=slot):
                self.assertIn(read_next(slot), [(OK, (0x321, False, 1, b"\x01")), (CONNECTION_LOST, None)])


def send_as_nobody(*command):
    """Runs a command as an unprivileged user (uid and gid 65534)."""
    subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command], check=True)


class ForgedErrorFrames(VirtualInterface):
    """Any local program may send error frames; they say nothing of the controller."""

    def test_error_frames_a_program_sends_change_no_slot_and_become_no_message(self):
        self.assertEqual(find(0, self.name), OK)
        # (what is forged, as cansend writes it)
        cases = [
            ("bus-off", "20000040#0000000000000000"),
            ("the controller's receive overflow", "20000004#0001000000000000"),
        ]
        for label, frame in cases:
            with self.subTest(label):
                send_as_nobody("cansend", self.name, frame)
                time.sleep(0.05)
                self.assertEqual(write(0, message(0x123, payload=b"\x01")), OK)
                received = self.peer.recv(HANG_GUARD)
                while received is not None and received.is_error_frame:  # the peer takes the forged one too
                    received = self.peer.recv(HANG_GUARD)
                self.assertIsNotNone(received, "the peer received nothing")
                self.assertEqual(python_fields(received), (0x123, False, False, 1, b"\x01"))
                self.assertEqual(read_now(0), NO_MESSAGE)


class Threads(VirtualInterface):
    def test_slots_on_one_interface_used_from_threads_at_once(self):
        # Slots 0 to 2 each write and read on threads of their own, while
        # slot 3 is found, read and closed over and over on two more.
        senders, per_sender = (0, 1, 2), 100
        for slot in senders:
            self.assertEqual(find(slot, self.name), OK)
        received = {slot: [] for slot in senders}
        problems = []
        churning = threading.Event()
        churning.set()

        def talk(slot):
            record, sent = TModuleMessage(), 0
            deadline = time.monotonic() + HANG_GUARD * 4
            while (sent < per_sender or len(received[slot]) < 2 * per_sender) and time.monotonic() < deadline:
                if sent < per_sender:
                    code = write(slot, message(0x100 + slot, payload=sent.to_bytes(2, "big")))
                    if code != OK:
                        problems.append((slot, "WriteMsg", code))
                        return
                    sent += 1
                code = Options.library.ReadMsg(slot, ctypes.byref(record))
                if code == OK:
                    received[slot].append((record.ModuleID, int.from_bytes(bytes(record.Data[:2]), "big")))
                elif code != NO_MESSAGE:
                    problems.append((slot, "ReadMsg", code))
                    return

        def churn():
            while churning.is_set():
                if (code := find(3, self.name)) != OK:
                    problems.append((3, "FindOmbrixCard", code))
                Options.library.Close(3)

        def read_churned():
            while churning.is_set():
                if (code := read_now(3)) not in (OK, NO_MESSAGE, -2):  # -2: NOT_OPEN between Close and Find
                    problems.append((3, "ReadMsg", code))

        workers = [threading.Thread(target=talk, args=(slot,)) for slot in senders]
        helpers = [threading.Thread(target=churn), threading.Thread(target=read_churned)]
        for thread in workers + helpers:
            thread.start()
        for thread in workers:
            thread.join()
        churning.clear()
        for thread in helpers:
            thread.join()
        self.assertEqual(problems, [])
        for slot in senders:
            with self.subTest(slot=slot):
                for other in senders:
                    numbers = [number for module, number in received[slot] if module == 0x100 + other]
                    expected = [] if other == slot else list(range(per_sender))
                    self.assertEqual(numbers, expected, f"frames of slot {other}")


class Lifetime(VirtualInterface):
    def test_a_forked_child_that_closes_its_copy_leaves_the_parent_slot_working(self):
        self.assertEqual(find(0, self.name), OK)
        child = os.fork()
        if child == 0:
            code = Options.library.Close(0)
            os._exit(0 if code == OK else 1)
        self.assertEqual(os.waitpid(child, 0)[1], 0)
        self.assertEqual(write(0, message(0x11, payload=b"\x11")), OK)
        self.assertEqual(self.peer_receives(), (0x11, False, False, 1, b"\x11"))
        self.peer.send(can.Message(arbitration_id=0x22, is_extended_id=False, data=b"\x22"))
        self.assertEqual(read_next(0), (OK, (0x22, False, 1, b"\x22")))

    def test_a_program_that_ends_with_slots_open_ends_cleanly(self):
        child = ("import ctypes, sys\n"
                 "library = ctypes.CDLL(sys.argv[1])\n"
                 "assert library.FindOmbrixCard(0, sys.argv[2].encode(), 500) == 0\n"
                 "assert library.FindOmbrixCard(3, sys.argv[2].encode(), 500) == 0\n")
        done = subprocess.run([sys.executable, "-c", child, Options.library_path, self.name], capture_output=True,
                              text=True, timeout=HANG_GUARD * 2)
        self.assertEqual((done.returncode, done.stderr), (0, ""))


class Opening(VirtualInterface):
    def test_names_that_are_no_can_interface_are_not_found(self):
        for name in ["lo", "nosuch0", "abcdefghijklmnop", "vcan0:1", "QDR7wm5t"]:
            with self.subTest(name):
                self.assertEqual(find(0, name), NOT_FOUND)

    def test_an_interface_without_bit_timing_takes_any_rate(self):
        for rate in [10, 125, 500, 1000]:
            with self.subTest(rate=rate):
                self.assertEqual(find(0, self.name, rate), OK)

    def test_a_down_interface_is_brought_up_by_a_process_that_may(self):
        ip("link", "set", self.name, "down")
        self.assertEqual(find_without_net_admin(self.name), ACCESS_DENIED)
        self.assertEqual(link_details(self.name)[0], False)
        self.assertEqual(find(0, self.name), OK)
        self.assertEqual(link_details(self.name)[0], True)

    def test_no_exclusive_hold(self):
        self.assertEqual(find(0, self.name), OK)
        self.assertEqual(find(1, self.name), OK)
        listening = receivers(self.name)
        dump = subprocess.Popen(["candump", "-n", "1", self.name], stdout=subprocess.PIPE, text=True)
        wait_for_receivers(self.name, listening + 1)
        self.assertEqual(write(0, message(0x42, payload=b"\x42")), OK)
        self.assertEqual(dump.communicate(timeout=HANG_GUARD)[0].split(), ["vcan0", "042", "[1]", "42"])


class KernelSlcan(unittest.TestCase):
    """The kernel's slcan driver turns the simulator's pseudo-terminal into can0."""

    @classmethod
    def setUpClass(cls):
        cls.simulator, cls.port = start_simulator(Options.simulator, "--pty", "--no-modules")
        line = cls.simulator.stdout.readline()
        match = re.search(r"pseudo-terminal (\S+)", line)
        if not match:
            cls.simulator.kill()
            raise RuntimeError(f"vesk32-sim offered no pseudo-terminal: {line!r}")
        before = set(os.listdir("/sys/class/net"))
        cls.follower = os.open("/dev/" + match.group(1), os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(cls.follower, 0x5423, N_SLCAN.to_bytes(4, sys.byteorder))  # TIOCSETD
        made = set(os.listdir("/sys/class/net")) - before
        if len(made) != 1:
            raise RuntimeError(f"the slcan line discipline made {made}")
        cls.name = made.pop()

    @classmethod
    def tearDownClass(cls):
        for slot in range(4):
            Options.library.Close(slot)
        os.close(cls.follower)
        cls.simulator.terminate()
        cls.simulator.wait()

    def tearDown(self):
        for slot in range(4):
            Options.library.Close(slot)

    def set_down(self):
        ip("link", "set", self.name, "down")

    def test_rate_rules_on_an_interface_with_bit_timing(self):
        self.set_down()
        with self.subTest("down, and the process may not configure it"):
            self.assertEqual(find_without_net_admin(self.name, 500), ACCESS_DENIED)
            self.assertEqual(link_details(self.name)[0], False)
        with self.subTest("down: set to the rate and brought up"):
            self.assertEqual(find(0, self.name, 250), OK)
            self.assertEqual(link_details(self.name), (True, 250000))
        with self.subTest("up at the requested rate: used as it is"):
            self.assertEqual(find(1, self.name, 250), OK)
            self.assertEqual(find_without_net_admin(self.name, 250), OK)
        with self.subTest("up at another rate: never changed"):
            self.assertEqual(find(2, self.name, 500), BUSY)
            self.assertEqual(link_details(self.name), (True, 250000))
        with self.subTest("the command line names the fix"):
            done = subprocess.run([Options.cli, "send", f"can:{self.name}@500", "123#01"], capture_output=True,
                                  text=True, timeout=HANG_GUARD * 2)
            self.assertEqual(done.returncode, 1)
            self.assertIn(f"ip link set {self.name} up type can bitrate 500000", done.stderr)

    def test_a_slot_on_the_kernel_driver_and_one_over_tcp_share_the_simulated_bus(self):
        self.set_down()
        self.assertEqual(find(0, self.name, 500), OK)
        self.assertEqual(Options.library.FindSocket(1, b"127.0.0.1", self.port), OK)
        cases = [
            ("standard", message(0x123, payload=b"\x01\x02\x03"), (0x123, False, 3, b"\x01\x02\x03")),
            ("extended", message(0xABCD, payload=bytes(range(8))), (0xABCD, False, 8, bytes(range(8)))),
            ("remote request", message(0x456, remote=True, count=4), (0x456, True, 4, b"")),
        ]
        for label, record, expected in cases:
            with self.subTest(label, direction="kernel to TCP"):
                self.assertEqual(write(0, record), OK)
                self.assertEqual(read_next(1), (OK, expected))
            with self.subTest(label, direction="TCP to kernel"):
                self.assertEqual(write(1, record), OK)
                self.assertEqual(read_next(0), (OK, expected))
        self.assertEqual(read_now(0), NO_MESSAGE)
        self.assertEqual(read_now(1), NO_MESSAGE)

    def test_a_transmit_queue_that_stays_full_gives_device_and_then_clears(self):
        self.set_down()
        self.assertEqual(find(0, self.name, 500), OK)
        self.simulator.send_signal(signal.SIGSTOP)  # the adapter stops taking bytes
        try:
            results = set()
            for number in range(20000):
                code = write(0, message(0x100, payload=number.to_bytes(2, "big")))
                results.add(code)
                if code != OK:
                    break
            self.assertEqual(code, DEVICE, f"writes gave {results}")
        finally:
            self.simulator.send_signal(signal.SIGCONT)
        deadline = time.monotonic() + HANG_GUARD
        while (code := write(0, message(0x101))) != OK and time.monotonic() < deadline:
            self.assertEqual(code, DEVICE)
        self.assertEqual(code, OK)


class AdapterPlayedByTheTest(unittest.TestCase):
    """The kernel's slcan driver on a pseudo-terminal whose other side is the test."""

    def setUp(self):
        self.master, self.follower = os.openpty()
        before = set(os.listdir("/sys/class/net"))
        fcntl.ioctl(self.follower, 0x5423, N_SLCAN.to_bytes(4, sys.byteorder))  # TIOCSETD
        self.name = (set(os.listdir("/sys/class/net")) - before).pop()
        # The driver waits for each command to leave the line.
        self.received, self.stop, self.deaf = bytearray(), threading.Event(), threading.Event()
        self.reader = threading.Thread(target=self.read_line)
        self.reader.start()

    def tearDown(self):
        Options.library.Close(0)
        self.stop.set()
        self.reader.join()
        os.close(self.follower)
        os.close(self.master)

    def read_line(self):
        while not self.stop.is_set():
            if not self.deaf.is_set() and select.select([self.master], [], [], 0.05)[0]:
                self.received.extend(os.read(self.master, 4096))
            elif self.deaf.is_set():
                time.sleep(0.01)

    def test_an_adapter_that_takes_nothing_fails_within_the_bound(self):
        self.deaf.set()
        time.sleep(0.1)  # the reader has seen it
        started = time.monotonic()
        self.assertEqual(find(0, self.name, 500), DEVICE)
        self.assertLess(time.monotonic() - started, 3.5, "a Find returns within about three seconds")
        self.assertEqual(link_details(self.name)[0], False)

    def test_a_bus_off_controller_gives_device_and_sends_nothing(self):
        self.assertEqual(find(0, self.name, 500), OK)
        self.assertEqual(write(0, message(0x123, payload=b"\x01")), OK)
        os.write(self.master, b"sb256256\r")  # the adapter says: bus-off
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline and b'"BUS-OFF"' not in subprocess.run(
                ["ip", "-d", "-j", "link", "show", self.name], capture_output=True).stdout:
            time.sleep(0.01)
        self.assertEqual(write(0, message(0x124, payload=b"\x02")), DEVICE)
        time.sleep(0.1)  # what the driver sends has reached the line
        self.assertIn(b"t1231", bytes(self.received))
        self.assertNotIn(b"t124", bytes(self.received))


    def test_a_forged_restart_does_not_clear_a_real_bus_off(self):
        self.assertEqual(find(0, self.name, 500), OK)
        os.write(self.master, b"sb256256\r")  # the adapter says: bus-off
        deadline = time.monotonic() + HANG_GUARD
        while time.monotonic() < deadline and write(0, message(0x124)) != DEVICE:
            time.sleep(0.01)
        send_as_nobody("cansend", self.name, "20000100#0000000000000000")  # "restarted", from a program
        time.sleep(0.05)
        self.assertEqual(write(0, message(0x125)), DEVICE)

    def test_the_controllers_receive_overflow_is_an_overrun_in_its_place(self):
        self.assertEqual(find(0, self.name, 500), OK)
        os.write(self.master, b"t1230\re1o\rt4560\r")  # a frame, the adapter's "receive overrun", a frame
        self.assertEqual(read_next(0), (OK, (0x123, False, 0, b"")))
        self.assertEqual(read_next(0), (OVERRUN, None))
        self.assertEqual(read_next(0), (OK, (0x456, False, 0, b"")))
        self.assertEqual(lost_count(0), 0, "the controller does not say how many")


class CommandLine(VirtualInterface):
    def test_send_puts_its_frames_on_the_interface(self):
        done = subprocess.run([Options.cli, "send", f"can:{self.name}@1000", "123#0102AA", "00001234#R2", "7FF#"],
                              capture_output=True, text=True, timeout=HANG_GUARD * 2)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual([self.peer_receives() for _ in range(3)],
                         [(0x123, False, False, 3, b"\x01\x02\xaa"), (0x1234, True, True, 2, b""),
                          (0x7FF, False, False, 0, b"")])

    def test_a_name_that_is_no_interface_is_told_without_a_fix(self):
        done = subprocess.run([Options.cli, "dump", "can:nosuch0"], capture_output=True, text=True,
                              timeout=HANG_GUARD * 2)
        self.assertEqual(done.returncode, 1)
        self.assertIn("VESK32_ERR_NOT_FOUND", done.stderr)
        # Said in words, with the command that lists the interfaces; no
        # "ip link set ... up" for an interface that is not there.
        self.assertIn("there is no CAN interface named nosuch0", done.stderr)
        self.assertNotIn("ip link set", done.stderr)

    def dump_beside_candump(self, frames, gap):
        """vesk32 dump -L and candump -L, run side by side while the frames are sent with gaps: their logs."""
        with tempfile.TemporaryDirectory() as folder:
            log = Path(folder) / "vesk32.log"
            listening = receivers(self.name)
            with open(log, "w") as out:
                dump = subprocess.Popen([Options.cli, "dump", f"can:{self.name}", "-L", "-n", str(len(frames))],
                                        stdout=out)
                candump = subprocess.Popen(["candump", "-L", "-n", str(len(frames)), self.name],
                                           stdout=subprocess.PIPE, text=True)
                wait_for_receivers(self.name, listening + 2)
                for number, frame in enumerate(frames):
                    self.peer.send(frame)
                    time.sleep(gap(number))
                reference = candump.communicate(timeout=HANG_GUARD * 4)[0]
                self.assertEqual(dump.wait(timeout=HANG_GUARD), 0)
            return log.read_text(), reference, list(can.CanutilsLogReader(str(log)))

    def test_a_dump_log_is_candumps_to_the_microsecond_and_python_can_reads_it(self):
        kinds = [can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02\xaa"),
                 can.Message(arbitration_id=0x1234, is_extended_id=True, data=b"\xde\xad"),
                 can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=3),
                 can.Message(arbitration_id=0x001, is_extended_id=False, data=b"")]
        frames = [kinds[number % len(kinds)] for number in range(200)]
        # Bursts of back-to-back frames between gaps of up to 20 ms.
        text, reference, read_back = self.dump_beside_candump(
            frames, lambda number: 0 if number % 7 else (number % 5) * 0.005)
        lines, expected = text.splitlines(), reference.splitlines()
        print("\n--- vesk32 dump can:%s -L (first 4 of %d)\n%s\n--- candump -L\n%s"
              % (self.name, len(lines), "\n".join(lines[:4]), "\n".join(expected[:4])))
        self.assertEqual(lines, expected, "the same frames with the same times, to the microsecond")
        self.assertEqual([python_fields(frame) for frame in read_back], [python_fields(frame) for frame in frames])
        self.assertEqual({frame.channel for frame in read_back}, {self.name})


class PythonCanExample(VirtualInterface):
    """docs/python-can's bus over ReadMsgWait, read beside candump."""

    def test_its_messages_are_candumps_frames_with_candumps_times(self):
        frames = [can.Message(arbitration_id=0x100 + number % 0x600, is_extended_id=False,
                              data=bytes([number % 256, 0xA5])) for number in range(50)]
        frames[7] = can.Message(arbitration_id=0x1234, is_extended_id=True, data=b"\xde\xad")
        frames[9] = can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=3)
        listening = receivers(self.name)
        with Vesk32Bus(channel=f"can:{self.name}", slot=1, library=Options.library_path) as bus:
            candump = subprocess.Popen(["candump", "-L", "-n", str(len(frames)), self.name],
                                       stdout=subprocess.PIPE, text=True)
            wait_for_receivers(self.name, listening + 2)
            self.assertIsNone(bus.recv(timeout=0.05), "nothing was sent yet")
            for number, frame in enumerate(frames):
                self.peer.send(frame)
                time.sleep(0.003 if number % 4 == 0 else 0)
            received = [bus.recv(timeout=HANG_GUARD) for _ in frames]
            reference = candump.communicate(timeout=HANG_GUARD)[0].splitlines()
        self.assertNotIn(None, received)
        self.assertEqual([python_fields(message) for message in received], [python_fields(frame) for frame in frames])
        self.assertEqual({message.channel for message in received}, {self.name})
        times = [float(line.split(")")[0][1:]) for line in reference]
        for message, line, candump_time in zip(received, reference, times):
            # candump prints the kernel's time cut to the microsecond; a float
            # of seconds since the epoch holds it to a quarter of one.
            self.assertLess(abs(message.timestamp - (candump_time + 0.5e-6)), 0.8e-6, f"{message} against {line}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--cli", required=True)
    arguments, rest = parser.parse_known_args()
    if os.environ.get("VESK32_IN_UML") != "1":
        print("skipped: needs the user-mode kernel (run through uml_run.sh)")
        return 77
    Options.library_path = arguments.library
    Options.library = load_library(arguments.library)
    Options.simulator = arguments.simulator
    Options.cli = arguments.cli
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
