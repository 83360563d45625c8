#!/usr/bin/env python3
"""`vesk32 serve` of a vcan interface, inside the user-mode kernel.

Three hosts share the served vcan: python-can's slcan bus over socket://,
`vesk32 dump -L socket:` and the library itself through FindSocket; python-can's
socketcan bus is the peer on the vcan. A flood from cangen on the vcan
reaches four hosts whole and in order. Frames lost while serve was stopped
show in "F". A bus that takes nothing (a vxcan whose sending is plugged)
holds up neither the other hosts nor the stop.

Usage (as root, in a kernel with the CAN modules loaded; uml_run.sh does it):
  serve_vcan_test.py --library libvesk32.so --simulator vesk32-sim --cli vesk32
"""
import ctypes
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

import can

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cli"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import serve_test  # noqa: E402
from serve_test import FRAMES, HANG_GUARD, Serve, Slcan  # noqa: E402
from vesk32_record import OK, TModuleMessage  # noqa: E402

INTERFACE = "vcan7"


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


class VcanServed(unittest.TestCase):
    """A vcan with a socketcan peer, served by vesk32 serve."""

    def setUp(self):
        ip("link", "add", INTERFACE, "type", "vcan")
        self.addCleanup(ip, "link", "delete", INTERFACE)
        ip("link", "set", INTERFACE, "up")
        self.peer = can.Bus(interface="socketcan", channel=INTERFACE)
        self.addCleanup(self.peer.shutdown)
        self.serve = Serve(f"can:{INTERFACE}")
        self.addCleanup(self.serve.stop)
        self.assertIsNotNone(self.serve.port, self.serve.err)


class ServedVcan(VcanServed):
    def test_three_hosts_and_a_socketcan_peer_share_the_bus(self):
        port = self.serve.port
        slcan_bus = can.Bus(interface="slcan", channel=f"socket://127.0.0.1:{port}", bitrate=500000)
        self.addCleanup(slcan_bus.shutdown)
        dump = subprocess.Popen([serve_test.ARGS.cli, "dump", "-L", f"socket:127.0.0.1:{port}"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (dump.poll() is None and dump.terminate(), dump.wait()))
        library = ctypes.CDLL(serve_test.ARGS.library)
        library.FindSocket.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint16]
        library.ReadMsgWait.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage), ctypes.c_int32,
                                        ctypes.POINTER(ctypes.c_uint64)]
        self.assertEqual(library.FindSocket(0, b"127.0.0.1", port), OK)
        self.addCleanup(library.Close, 0)
        # Sync: the peer sends until dump prints, then python-can and the library drain.
        early = b""
        end = time.monotonic() + HANG_GUARD
        while b"\n" not in early and time.monotonic() < end:
            self.peer.send(can.Message(arbitration_id=0x7FE, is_extended_id=False))
            if select.select([dump.stdout], [], [], 0.1)[0]:
                early += os.read(dump.stdout.fileno(), 4096)
        self.assertIn(b"\n", early)
        while slcan_bus.recv(0.3) is not None:
            pass
        record = TModuleMessage()
        while library.ReadMsgWait(0, ctypes.byref(record), 300, None) == OK:
            pass

        python_can_lines = []
        for _, ident, extended, remote, payload in FRAMES:
            with self.subTest(frame=hex(ident)):
                sent = can.Message(arbitration_id=ident, is_extended_id=extended, is_remote_frame=remote,
                                   dlc=payload if remote else None, data=None if remote else payload)
                self.peer.send(sent)
                got = slcan_bus.recv(HANG_GUARD)
                self.assertIsNotNone(got)
                python_can_lines.append(str(got))
                self.assertEqual((got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.dlc),
                                 (ident, extended, remote, payload if remote else len(payload)))
                self.assertEqual(library.ReadMsgWait(0, ctypes.byref(record), int(HANG_GUARD * 1000), None), OK)
                self.assertEqual((record.ModuleID, bool(record.RTR)), (ident, remote))

        # The other way: python-can's slcan host sends; the peer, dump and the library get it, python-can not.
        for frame in (can.Message(arbitration_id=0x321, data=b"\x01\x02", is_extended_id=False),
                      can.Message(arbitration_id=0x4321, data=b"\xaa", is_extended_id=True),
                      can.Message(arbitration_id=0x123, is_remote_frame=True, dlc=2, is_extended_id=False)):
            with self.subTest(sent=hex(frame.arbitration_id)):
                slcan_bus.send(frame)
                got = self.peer.recv(HANG_GUARD)
                self.assertIsNotNone(got)
                self.assertEqual((got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.dlc),
                                 (frame.arbitration_id, frame.is_extended_id, frame.is_remote_frame, frame.dlc))
                self.assertEqual(library.ReadMsgWait(0, ctypes.byref(record), int(HANG_GUARD * 1000), None), OK)
                self.assertEqual(record.ModuleID, frame.arbitration_id)
        self.assertIsNone(slcan_bus.recv(0.3))
        threads = int(re.search(r"Threads:\s+(\d+)", Path(f"/proc/{self.serve.process.pid}/status").read_text())[1])
        print(f"\n--- threads of vesk32 serve serving three hosts: {threads}", file=sys.stderr)
        self.assertEqual(threads, 1)

        dump.send_signal(signal.SIGINT)
        out, err = dump.communicate(HANG_GUARD)
        lines = [line.split(" ", 2)[2] for line in (early + out).decode().splitlines()]
        lines = [line for line in lines if not line.startswith("7FE#")]
        self.assertEqual(lines, ["123#", "7FF#0102030405060708", "00000800#5A", "0000FFFF#DEAD", "123#R3",
                                 "00001234#R", "321#0102", "00004321#AA", "123#R2"], err)
        print("\n--- python-can (slcan over socket://) on the served vcan:\n" + "\n".join(python_can_lines)
              + "\n--- vesk32 dump -L on the same served vcan (with the frames python-can sent):\n"
              + (early + out).decode(), file=sys.stderr)


class Losses(VcanServed):
    def test_frames_lost_while_serve_was_stopped_show_in_F_and_are_told(self):
        host = Slcan(self.serve.port)
        self.addCleanup(host.close)
        self.assertTrue(host.open())
        host.send("F\r")
        self.assertEqual(host.expect("F00\r"), (True, ""))
        # Stopped, serve reads nothing: the interface's queue for it overflows.
        os.kill(self.serve.process.pid, signal.SIGSTOP)
        try:
            subprocess.run(["cangen", INTERFACE, "-g", "0", "-I", "123", "-L", "1", "-n", "5000"], check=True)
        finally:
            os.kill(self.serve.process.pid, signal.SIGCONT)
        told = rb"overrun: (\d+) frames were lost"
        self.assertTrue(self.serve.wait_for(told), self.serve.err)
        lost = int(re.search(told, self.serve.err)[1])
        host.send("F\r")
        found, before = host.expect("F08\r")
        self.assertTrue(found, host.received[-200:])
        came = before.count("t1231")
        self.assertGreater(came, 0, "the frames that came through come first")
        self.assertEqual(came + lost, 5000, "the frames told lost are the ones that did not come")
        host.send("F\r")
        self.assertEqual(host.expect("F00\r"), (True, ""), "a loss is told once")


class BusThatTakesNothing(unittest.TestCase):
    """serve of one end of a vxcan pair whose sending is plugged: the bus
    takes a few frames, then nothing; frames from the other end still come."""
    SERVED, PEER = "vxserve", "vxpeer"

    def setUp(self):
        ip("link", "add", self.SERVED, "type", "vxcan", "peer", "name", self.PEER)
        self.addCleanup(ip, "link", "delete", self.SERVED)
        for name in (self.SERVED, self.PEER):
            ip("link", "set", name, "up")
        # Ten frames of 16 bytes fit; the plug is never pulled.
        subprocess.run(["tc", "qdisc", "add", "dev", self.SERVED, "root", "plug", "limit", "160"], check=True)
        self.peer = can.Bus(interface="socketcan", channel=self.PEER)
        self.addCleanup(self.peer.shutdown)
        self.serve = Serve(f"can:{self.SERVED}")
        self.addCleanup(self.serve.stop)
        self.assertIsNotNone(self.serve.port, self.serve.err)

    def test_other_hosts_are_served_and_the_stop_is_quick_while_a_host_keeps_sending(self):
        sender, other = Slcan(self.serve.port), Slcan(self.serve.port)
        for host in (sender, other):
            self.addCleanup(host.close)
            self.assertTrue(host.open())
        start = time.monotonic()
        sender.send("t1230\r" * 30)
        sender.read_until(lambda data: data.count(b"\r") + data.count(b"\a") >= 30, 30)
        burst = time.monotonic() - start
        answers = re.findall(rb"z\r|\a", sender.received)
        taken = answers.count(b"z\r")
        other.read_until(lambda data: data.count(b"t1230\r") >= taken, 2)
        other_got = other.received.count(b"t1230\r")
        # From now on the sender keeps sending, as a host with frames to send does.
        stop = threading.Event()

        def keep_sending():
            while not stop.is_set():
                try:
                    sender.sock.sendall(b"t1230\r" * 50)
                except OSError:
                    return
                time.sleep(0.001)
        keeper = threading.Thread(target=keep_sending)
        keeper.start()
        self.addCleanup(keeper.join)
        self.addCleanup(stop.set)
        time.sleep(0.2)
        other.received = b""
        start = time.monotonic()
        other.send("V\r")
        found, _ = other.expect("V0101\r", 2)
        version = time.monotonic() - start
        start = time.monotonic()
        self.peer.send(can.Message(arbitration_id=0x456, data=b"\x01", is_extended_id=False))
        passed, _ = other.expect("t45610", 2)
        passed_on = time.monotonic() - start
        start = time.monotonic()
        self.serve.process.send_signal(signal.SIGTERM)
        try:
            code = self.serve.process.wait(20)
        except subprocess.TimeoutExpired:
            code = None
        stopped = time.monotonic() - start
        print(f"\n--- a bus that takes nothing: the burst of 30 got {taken} z and {len(answers) - taken} BEL in "
              f"{burst:.3f} s; "
              f"while a host kept sending, another's V was answered in {version:.3f} s, the bus's frame passed on "
              f"in {passed_on:.3f} s; SIGTERM ended serve in {stopped:.3f} s", file=sys.stderr)
        self.assertEqual(answers, [b"z\r"] * taken + [b"\a"] * (30 - taken))
        self.assertEqual(other_got, taken)
        self.assertLess(burst, 1.0)
        self.assertTrue(found)
        self.assertTrue(passed)
        self.assertLess(version, 0.05)
        self.assertLess(passed_on, 0.05)
        self.assertEqual(code, 0, self.serve.err[-1000:])
        self.assertLess(stopped, 1.0)


def sysctl(name, value):
    """Sets a kernel setting; the value it had."""
    path = Path("/proc/sys") / name.replace(".", "/")
    before = path.read_text().strip()
    path.write_text(str(value))
    return before


def read_flood(host, size):
    """Reads until size bytes came, or nothing more comes for a while; into
    one growing buffer, so that a reader fed in small chunks keeps up."""
    received = bytearray(host.received)
    while len(received) < size and select.select([host.sock], [], [], HANG_GUARD)[0]:
        chunk = host.sock.recv(1 << 16)
        if not chunk:
            break
        received += chunk
    host.received = bytes(received)


class Flood(VcanServed):
    FRAMES = 200000
    HOSTS = 4

    def setUp(self):
        # The setting a bench with a busy bus makes (README): the library asks
        # for a 1 MiB receive buffer and the kernel grants up to this.
        before = sysctl("net.core.rmem_max", 1 << 20)
        self.addCleanup(sysctl, "net.core.rmem_max", before)
        super().setUp()

    def test_a_flood_on_the_device_reaches_four_hosts_whole_and_in_order(self):
        hosts = [Slcan(self.serve.port) for _ in range(self.HOSTS)]
        for host in hosts:
            self.addCleanup(host.close)
            self.assertTrue(host.open())
        # cangen counts up in the eight data bytes, little-endian, from 0.
        want = b"".join(b"t1238%s\r" % i.to_bytes(8, "little").hex().upper().encode()
                        for i in range(self.FRAMES))
        readers = [threading.Thread(target=read_flood, args=(host, len(want))) for host in hosts]
        for reader in readers:
            reader.start()
        # A full 1 Mbit/s bus: an eight-byte frame takes some 125 bit times, so
        # 8,000 frames a second, sent as 80 every 10 ms (the kernel's tick
        # here). Unpaced, cangen sends two to four times what any bus carries.
        subprocess.run(["cangen", INTERFACE, "-g", "10", "-c", "80", "-p", "100", "-I", "123", "-L", "8",
                        "-D", "i", "-n", str(self.FRAMES)], check=True)
        for reader in readers:
            reader.join()
        counts = [host.received.count(b"\r") for host in hosts]
        print(f"\n--- {self.FRAMES} frames flooded; lines each host received: {counts}", file=sys.stderr)
        self.assertEqual(self.serve.finish(signal.SIGTERM), 0, self.serve.err)
        self.assertNotIn(b"overrun", self.serve.err)
        for number, host in enumerate(hosts):
            with self.subTest(host=number):
                self.assertEqual(len(host.received), len(want))
                self.assertTrue(host.received == want, "not the frames sent, in their order")


if __name__ == "__main__":
    serve_test.ARGS, rest = serve_test.parse_arguments()
    if os.geteuid() != 0 or not os.environ.get("VESK32_IN_UML"):
        print("skipped: runs as root inside the user-mode kernel (uml_run.sh)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
