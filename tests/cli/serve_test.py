#!/usr/bin/env python3
"""`vesk32 serve` on loopback: hosts share one bus.

The device is vesk32-sim (without modules) reached as socket:, with the
test's own connection to the simulator standing for the rest of the device's
bus; or a scripted slcan gateway of the test's own where the device's side
of the talk matters (its "C" at the end). Hosts are raw slcan connections,
python-can's slcan bus over socket://, `vesk32 dump socket:` and the library
itself through FindSocket. Access cases run in a private network namespace
with extra addresses on loopback, and are skipped without root.

Usage: serve_test.py --cli bin/vesk32 --simulator bin/vesk32-sim --library bin/libvesk32.so
"""
import argparse
import ctypes
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

import can

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from simulator_process import start_simulator  # noqa: E402
from vesk32_record import OK, TModuleMessage  # noqa: E402

HANG_GUARD = 15.0  # seconds; keeps a broken run from hanging, not a speed measure
SYNC_ID = 0x7FE
ARGS = None

# (slcan line, python-can message fields: id, extended, remote, data or length)
FRAMES = [
    ("t1230", 0x123, False, False, b""),
    ("t7FF80102030405060708", 0x7FF, False, False, bytes(range(1, 9))),
    ("T0000080015A", 0x800, True, False, b"\x5a"),
    ("T0000FFFF2DEAD", 0xFFFF, True, False, b"\xde\xad"),
    ("r1233", 0x123, False, True, 3),
    ("R000012340", 0x1234, True, True, 0),
]


def ack(line):
    return "Z\r" if line[0] in "TR" else "z\r"


class Slcan:
    """A raw slcan connection: lines out, bytes in."""

    def __init__(self, port, source=None, buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.received = b""

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") if isinstance(text, str) else text)

    def read_until(self, done, limit=HANG_GUARD):
        end = time.monotonic() + limit
        while not done(self.received):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            chunk = self.sock.recv(65536)
            if not chunk:
                return done(self.received)
            self.received += chunk
        return True

    def drain(self):
        """Takes what has come, without waiting."""
        while select.select([self.sock], [], [], 0)[0]:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return
            self.received += chunk

    def expect(self, text, limit=HANG_GUARD):
        """Reads until text came; takes it and what came before."""
        want = text.encode("latin-1")
        found = self.read_until(lambda data: want in data, limit)
        before, _, self.received = self.received.partition(want) if found else (self.received, b"", b"")
        return found, before.decode("latin-1")

    def open(self):
        self.send("O\r")
        return self.expect("\r")[0]

    def quiet_for(self, seconds):
        """True when nothing comes for that long."""
        return not self.read_until(lambda data: len(data) > 0, seconds)

    def ended(self, limit=HANG_GUARD):
        """True when the other side closed, however much came before."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if not select.select([self.sock], [], [], end - time.monotonic())[0]:
                return False
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.received += chunk
        return False

    def close(self):
        self.sock.close()


class Serve:
    """vesk32 serve as a child, with the port it listens on."""

    def __init__(self, device, *options, listen="127.0.0.1:0"):
        self.process = subprocess.Popen([ARGS.cli, "serve", device, "--listen", listen, *options],
                                        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.err = b""
        self.port = None
        if self.wait_for(rb"serving \S+ on \S+:(\d+)\n"):
            self.port = int(re.search(rb"serving \S+ on \S+:(\d+)\n", self.err).group(1))

    def wait_for(self, pattern, limit=HANG_GUARD):
        end = time.monotonic() + limit
        while not re.search(pattern, self.err):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.process.stderr], [], [], left)[0]:
                return False
            chunk = os.read(self.process.stderr.fileno(), 65536)
            if not chunk:
                return bool(re.search(pattern, self.err))
            self.err += chunk
        return True

    def finish(self, sig=None):
        if sig:
            self.process.send_signal(sig)
        try:
            self.process.wait(HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.err += self.process.stderr.read()
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.finish(signal.SIGTERM)
        self.process.stderr.close()


def read_until_told(process, text, limit=HANG_GUARD):
    """What the process wrote on standard error until text came (or the
    hang guard ran out)."""
    err = b""
    end = time.monotonic() + limit
    while text not in err and select.select([process.stderr], [], [], max(0, end - time.monotonic()))[0]:
        chunk = os.read(process.stderr.fileno(), 4096)
        if not chunk:
            break
        err += chunk
    return err


def connection_left_established(host_port, limit=HANG_GUARD):
    """True once serve's side of the connection from this local port is no
    longer established (closed, or closing with its data unsent)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        listed = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{host_port} )"],
                                capture_output=True, text=True, check=True).stdout
        if not listed.strip():
            return True
        time.sleep(0.05)
    return False


class ServedSimulator(unittest.TestCase):
    """serve of vesk32-sim; `device` is the test's own node on the simulator's bus."""

    def setUp(self):
        self.simulator, sim_port = start_simulator(ARGS.simulator, "--no-modules")
        self.addCleanup(self.end_simulator)
        self.serve = Serve(f"socket:127.0.0.1:{sim_port}")
        self.addCleanup(self.serve.stop)
        self.assertIsNotNone(self.serve.port, self.serve.err)
        self.device = self.connect(sim_port)

    def end_simulator(self):
        if self.simulator.poll() is None:
            self.simulator.terminate()
        self.simulator.wait()
        self.simulator.stdout.close()

    def connect(self, port, opened=True):
        host = Slcan(port)
        self.addCleanup(host.close)
        if opened:
            self.assertTrue(host.open())
        return host

    def host(self):
        return self.connect(self.serve.port)

    def test_device_frames_reach_every_host(self):
        hosts = [self.host(), self.host()]
        for line, *_ in FRAMES:
            with self.subTest(frame=line):
                self.device.send(line + "\r")
                self.assertTrue(self.device.expect(ack(line))[0])
                for host in hosts:
                    found, before = host.expect(line + "\r")
                    self.assertTrue(found, host.received)
                    self.assertEqual(before, "")

    def test_a_hosts_frames_reach_the_device_and_the_others_but_not_itself(self):
        sender, other = self.host(), self.host()
        for line, *_ in FRAMES:
            with self.subTest(frame=line):
                sender.send(line + "\r")
                self.assertEqual(sender.expect(ack(line)), (True, ""))
                self.assertEqual(self.device.expect(line + "\r"), (True, ""))
                self.assertEqual(other.expect(line + "\r"), (True, ""))
        self.assertTrue(sender.quiet_for(0.3), sender.received)

    def test_a_closed_channel_gets_no_frames_and_may_not_send(self):
        closed = self.connect(self.serve.port, opened=False)
        opened = self.host()
        self.device.send("t1230\r")
        self.assertTrue(opened.expect("t1230\r")[0])
        closed.send("t4560\r")
        self.assertEqual(closed.expect("\a"), (True, ""))
        self.assertTrue(opened.quiet_for(0.2))

    def test_garbage_gets_bel_and_the_others_never_notice(self):
        rogue, other = self.host(), self.host()
        for junk in [b"\0\0\0\r", b"x" * 5000 + b"\r", b"hello\r", b"t12\a", b"\xff\xfe\r", b"S4\r"]:
            with self.subTest(junk=junk[:10]):
                rogue.send(junk)
                self.assertEqual(rogue.expect("\a"), (True, ""))
        rogue.send("t1230\r")
        self.assertEqual(rogue.expect("z\r"), (True, ""))
        found, before = other.expect("t1230\r")
        self.assertEqual((found, before), (True, ""))
        self.device.send("t4560\r")
        self.assertTrue(rogue.expect("t4560\r")[0])
        self.assertIsNone(self.serve.process.poll())

    def test_adapter_commands_are_answered_as_an_adapter_would(self):
        host = self.connect(self.serve.port, opened=False)
        for command, answer in [("V", "V0101\r"), ("N", "NSRV1\r"), ("S6", "\r"), ("S4", "\a"), ("C", "\a"),
                                ("O", "\r"), ("O", "\a"), ("S6", "\a"), ("C", "\r")]:
            with self.subTest(command=command):
                host.send(command + "\r")
                self.assertEqual(host.expect(answer), (True, ""))

    def test_python_can_dump_and_the_library_read_the_same_bus(self):
        bus = can.Bus(interface="slcan", channel=f"socket://127.0.0.1:{self.serve.port}", bitrate=500000)
        self.addCleanup(bus.shutdown)
        dump = subprocess.Popen([ARGS.cli, "dump", "-L", f"socket:127.0.0.1:{self.serve.port}"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (dump.poll() is None and dump.terminate(), dump.wait()))
        library = ctypes.CDLL(ARGS.library)
        library.FindSocket.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint16]
        library.ReadMsgWait.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage), ctypes.c_int32,
                                        ctypes.POINTER(ctypes.c_uint64)]
        library.WriteMsg.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage)]
        self.assertEqual(library.FindSocket(1, b"127.0.0.1", self.serve.port), OK)
        self.addCleanup(library.Close, 1)
        self.sync(bus, dump, library)

        for line, ident, extended, remote, payload in FRAMES:
            with self.subTest(frame=line):
                self.device.send(line + "\r")
                self.assertTrue(self.device.expect(ack(line))[0])
                message = bus.recv(HANG_GUARD)
                self.assertIsNotNone(message)
                self.assertEqual((message.arbitration_id, message.is_extended_id, message.is_remote_frame),
                                 (ident, extended, remote))
                if remote:
                    self.assertEqual(message.dlc, payload)
                else:
                    self.assertEqual(bytes(message.data), payload)
                record = TModuleMessage()
                self.assertEqual(library.ReadMsgWait(1, ctypes.byref(record), int(HANG_GUARD * 1000), None), OK)
                self.assertEqual((record.ModuleID, bool(record.RTR)), (ident, remote))

        # python-can's frame reaches the device, dump and the library, not python-can.
        bus.send(can.Message(arbitration_id=0x321, data=b"\x01\x02", is_extended_id=False))
        self.assertEqual(self.device.expect("t32120102\r"), (True, ""))
        record = TModuleMessage()
        self.assertEqual(library.ReadMsgWait(1, ctypes.byref(record), int(HANG_GUARD * 1000), None), OK)
        self.assertEqual((record.ModuleID, record.Count, bytes(record.Data[:2])), (0x321, 2, b"\x01\x02"))
        self.assertIsNone(bus.recv(0.3))

        dump.send_signal(signal.SIGINT)
        out, err = dump.communicate(HANG_GUARD)
        lines = [line.split(" ", 2)[2] for line in (dump.early + out).decode().splitlines()]
        lines = [line for line in lines if not line.startswith(f"{SYNC_ID:03X}#")]
        self.assertEqual(lines, ["123#", "7FF#0102030405060708", "00000800#5A", "0000FFFF#DEAD", "123#R3",
                                 "00001234#R", "321#0102"], (out, err))

    def sync(self, bus, dump, library):
        """Sends sync frames until every host has its channel open (dump
        prints one), then drains them from python-can and the library."""
        dump.early = b""
        end = time.monotonic() + HANG_GUARD
        while b"\n" not in dump.early and time.monotonic() < end:
            self.device.send(f"t{SYNC_ID:03X}0\r")
            self.assertTrue(self.device.expect("z\r")[0])
            if select.select([dump.stdout], [], [], 0.1)[0]:
                dump.early += os.read(dump.stdout.fileno(), 4096)
        self.assertIn(b"\n", dump.early)
        while bus.recv(0.3) is not None:
            pass
        record = TModuleMessage()
        while library.ReadMsgWait(1, ctypes.byref(record), 300, None) == OK:
            self.assertEqual(record.ModuleID, SYNC_ID)

    def test_a_host_that_stops_reading_is_dropped_while_the_others_keep_every_frame(self):
        stalled = Slcan(self.serve.port, buffer=4096)
        self.addCleanup(stalled.close)
        self.assertTrue(stalled.open())
        reader = self.host()
        count = 120000
        frames = "".join(f"t1238{i:016X}\r" for i in range(count))
        want = frames.encode()
        # The device's side sends while the reader reads: a reader that
        # waited for the whole flood to be sent would fall behind too.
        sender = threading.Thread(target=self.device.sock.sendall, args=(want,))
        sender.start()
        self.addCleanup(sender.join)
        self.assertTrue(reader.read_until(lambda data: len(data) >= len(want), 120), len(reader.received))
        self.assertEqual(reader.received, want)
        self.assertTrue(self.serve.wait_for(rb"dropped: \d+ bytes \(\d+ lines\) behind"), self.serve.err)
        # serve's end of the connection is over before the stalled host
        # reads a byte (reading would wake serve for other reasons).
        self.assertTrue(connection_left_established(stalled.sock.getsockname()[1]))
        self.assertTrue(stalled.ended())

    def test_the_device_going_away_closes_the_hosts_and_ends_serve_with_one(self):
        hosts = [self.host(), self.host()]
        self.simulator.kill()
        self.assertEqual(self.serve.finish(), 1)
        self.assertIn(b"the device failed or went away", self.serve.err)
        for host in hosts:
            self.assertTrue(host.ended())


class FakeGateway:
    """A scripted slcan gateway for serve's device: answers C and O with CR
    and records what serve sends it."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.peer = None
        self.received = b""

    def serve_opening(self):
        ready = select.select([self.listener], [], [], HANG_GUARD)[0]
        if not ready:
            return False
        self.peer, _ = self.listener.accept()
        answered = 0
        while answered < 2:
            if not select.select([self.peer], [], [], HANG_GUARD)[0]:
                return False
            self.received += self.peer.recv(4096)
            commands = self.received.count(b"\r")
            self.peer.sendall(b"\r" * (commands - answered))
            answered = commands
        return True

    def read_to_end(self):
        end = time.monotonic() + HANG_GUARD
        while time.monotonic() < end and select.select([self.peer], [], [], end - time.monotonic())[0]:
            chunk = self.peer.recv(4096)
            if not chunk:
                break
            self.received += chunk
        return self.received

    def close(self):
        if self.peer:
            self.peer.close()
        self.listener.close()


class Lifetime(unittest.TestCase):
    def test_stop_signals_close_the_hosts_and_the_device_and_exit_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                gateway = FakeGateway()
                self.addCleanup(gateway.close)
                serve_process = subprocess.Popen(
                    [ARGS.cli, "serve", f"socket:127.0.0.1:{gateway.port}", "--listen", "127.0.0.1:0"],
                    stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
                self.assertTrue(gateway.serve_opening())
                serve = Serve.__new__(Serve)
                serve.process, serve.err = serve_process, b""
                self.addCleanup(serve.stop)
                self.assertTrue(serve.wait_for(rb"serving \S+ on \S+:(\d+)\n"), serve.err)
                port = int(re.search(rb"on \S+:(\d+)\n", serve.err).group(1))
                hosts = [Slcan(port) for _ in range(3)]
                for host in hosts:
                    self.addCleanup(host.close)
                    self.assertTrue(host.open())
                self.assertEqual(serve.finish(sig), 0, serve.err)
                for host in hosts:
                    self.assertTrue(host.ended())
                self.assertTrue(gateway.read_to_end().endswith(b"C\r"), gateway.received)

    def test_hosts_coming_and_going_are_told_unless_quiet(self):
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                result = subprocess.Popen([ARGS.cli, "serve", "isa:0x200", "--listen", "127.0.0.1:0",
                                           *(["--quiet"] if quiet else [])],
                                          stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
                port = None
                end = time.monotonic() + HANG_GUARD
                while port is None and time.monotonic() < end:
                    found = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", self.listening_sockets(result.pid))]
                    if found:
                        port = found[0]
                    else:
                        time.sleep(0.1)
                self.assertIsNotNone(port)
                host = Slcan(port)
                self.assertTrue(host.open())
                host.close()
                # The stop signal goes before a host's leaving is read: told
                # first, unless there is nothing to tell.
                err = b"" if quiet else read_until_told(result, b"left")
                result.send_signal(signal.SIGTERM)
                _, rest = result.communicate(timeout=HANG_GUARD)
                err += rest
                self.assertEqual(result.returncode, 0)
                told = re.findall(rb"connected|left|serving|stopping", err)
                self.assertEqual(told, [] if quiet else [b"serving", b"connected", b"left", b"stopping"], err)
                if not quiet:
                    self.assertIn(b"connected (1 host)\n", err)
                    self.assertIn(b"left (0 hosts)\n", err)

    @staticmethod
    def listening_sockets(pid):
        """ss's lines for the TCP sockets the process listens on: with --quiet
        serve does not tell its port."""
        lines = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout.splitlines()
        return "\n".join(line for line in lines if f"pid={pid}," in line)

    def test_listening_beyond_loopback_without_allow_is_a_usage_error(self):
        for listen in ("0.0.0.0:0", "[::]:0"):
            with self.subTest(listen=listen):
                result = subprocess.run([ARGS.cli, "serve", "isa:0x200", "--listen", listen],
                                        capture_output=True, timeout=HANG_GUARD)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"--allow", result.stderr)

    def test_a_served_card_passes_frames_between_hosts(self):
        serve = Serve("isa:0x200")
        self.addCleanup(serve.stop)
        a, b = Slcan(serve.port), Slcan(serve.port)
        for host in (a, b):
            self.addCleanup(host.close)
            self.assertTrue(host.open())
        a.send("t1230\r")
        self.assertEqual(a.expect("z\r"), (True, ""))
        self.assertEqual(b.expect("t1230\r"), (True, ""))
        self.assertTrue(a.quiet_for(0.3))


def cpu_seconds(pid):
    """The processor time the process has used so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Daemon(unittest.TestCase):
    """serve as a network daemon meets it: short of descriptors, a burst of
    connects, hosts that vanish, a card flooded by one host."""

    def start(self, *options, device="isa:0x200", prefix=()):
        serve = Serve.__new__(Serve)
        serve.process = subprocess.Popen([*prefix, ARGS.cli, "serve", device, "--listen", "127.0.0.1:0", *options],
                                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        serve.err = b""
        self.addCleanup(serve.stop)
        self.assertTrue(serve.wait_for(rb"serving \S+ on \S+:(\d+)\n"), serve.err)
        serve.port = int(re.search(rb"serving \S+ on \S+:(\d+)\n", serve.err).group(1))
        return serve

    def test_running_out_of_descriptors_never_spins(self):
        serve = self.start("--max-hosts", "64")
        # Fewer descriptors than the hosts that come: most wait in the queue.
        subprocess.run(["prlimit", "--pid", str(serve.process.pid), "--nofile=24:24"], check=True)
        hosts = []
        for _ in range(40):
            host = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(host.close)
            host.setblocking(False)
            host.connect_ex(("127.0.0.1", serve.port))
            hosts.append(host)
        # What serve tells is read all along, as a journal would.
        reader = threading.Thread(target=serve.wait_for, args=(rb"\A\Z", 2.5))
        reader.start()
        start_cpu, start = cpu_seconds(serve.process.pid), time.monotonic()
        time.sleep(2)
        used = (cpu_seconds(serve.process.pid) - start_cpu) / (time.monotonic() - start)
        reader.join()
        told = serve.err.count(b"cannot take a host")
        print(f"\n--- 40 hosts, 24 descriptors: serve used {used:.0%} of a processor and told "
              f"'cannot take a host' {told} times in 2 s", file=sys.stderr)
        self.assertLess(used, 0.1)
        self.assertEqual(told, 1, serve.err[-2000:])
        # Hosts that leave make room for those that waited.
        for host in hosts[:30]:
            host.close()
        waiting = hosts[-1]
        waiting.settimeout(HANG_GUARD)
        waiting.sendall(b"V\r")
        self.assertEqual(waiting.recv(16), b"V0101\r")

    def test_max_hosts_is_fitted_to_the_descriptor_limit_or_refused(self):
        try:
            refused = subprocess.run(["prlimit", "--nofile=32:32", ARGS.cli, "serve", "isa:0x200", "--listen",
                                      "127.0.0.1:0", "--max-hosts", "64"], capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            self.fail("serve started with --max-hosts 64 and room for 32 descriptors")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn(b"--max-hosts 64 needs 96 open files", refused.stderr)
        self.assertIn(b"hard limit", refused.stderr)
        serve = self.start("--max-hosts", "64", prefix=["prlimit", "--nofile=32:1024"])
        limits = Path(f"/proc/{serve.process.pid}/limits").read_text()
        soft = int(re.search(r"Max open files\s+(\d+)", limits).group(1))
        self.assertGreaterEqual(soft, 64)
        hosts = [socket.create_connection(("127.0.0.1", serve.port)) for _ in range(64)]
        for host in hosts:
            self.addCleanup(host.close)
        hosts[-1].sendall(b"V\r")
        hosts[-1].settimeout(HANG_GUARD)
        self.assertEqual(hosts[-1].recv(16), b"V0101\r")
        self.assertNotIn(b"cannot take", serve.err)

    def test_a_burst_of_connects_past_the_limit_is_refused_at_once_and_told_once(self):
        serve = self.start("--max-hosts", "2")
        kept = [Slcan(serve.port) for _ in range(2)]
        for host in kept:
            self.addCleanup(host.close)
            self.assertTrue(host.open())
        burst = []
        start = time.monotonic()
        for _ in range(200):
            host = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            host.setblocking(False)
            self.addCleanup(host.close)
            host.connect_ex(("127.0.0.1", serve.port))
            burst.append(host)
        open_ones, slowest = set(burst), 0.0
        while open_ones and time.monotonic() - start < HANG_GUARD:
            ready = select.select(list(open_ones), [], [], 0.5)[0]
            for host in ready:
                try:
                    ended = host.recv(16) == b""
                except (ConnectionResetError, ConnectionRefusedError):
                    ended = True
                except BlockingIOError:
                    ended = False
                if ended:
                    open_ones.discard(host)
                    slowest = max(slowest, time.monotonic() - start)
        serve.wait_for(rb"\A\Z", 0.5)
        told = serve.err.count(b"refused")
        print(f"\n--- 200 connects past --max-hosts 2: {len(open_ones)} left unanswered after {HANG_GUARD} s, "
              f"the slowest refusal took {slowest:.2f} s; serve told {told} refusal lines", file=sys.stderr)
        self.assertEqual(len(open_ones), 0)
        self.assertLess(slowest, 1.0)
        self.assertEqual(told, 1, serve.err[-2000:])

    def test_every_host_is_watched_by_keepalive(self):
        serve = self.start()
        host = Slcan(serve.port)
        self.addCleanup(host.close)
        self.assertTrue(host.open())
        listed = subprocess.run(["ss", "-Htno", "state", "established", f"( sport = :{serve.port} )"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn("timer:(keepalive,", listed)

    def test_a_burst_from_one_host_through_a_card_reaches_the_other_whole_without_a_false_overrun(self):
        serve = self.start(device="isa:0x300")
        sender, reader = Slcan(serve.port), Slcan(serve.port)
        for host in (sender, reader):
            self.addCleanup(host.close)
            self.assertTrue(host.open())
        count = 20000
        lines = [f"t1238{i:016X}\r".encode() for i in range(count)]
        writer = threading.Thread(target=sender.sock.sendall, args=(b"".join(lines),))
        writer.start()
        self.addCleanup(writer.join)
        sender.read_until(lambda data: data.count(b"\r") + data.count(b"\a") >= count, 120)
        answers = re.findall(rb"z\r|\a", sender.received)
        taken = [line for line, answer in zip(lines, answers) if answer == b"z\r"]
        reader.read_until(lambda data: len(data) >= len(b"".join(taken)), 60)
        reader.quiet_for(0.3)
        serve.wait_for(rb"\A\Z", 0.3)
        got = reader.received.count(b"\r")
        print(f"\n--- {count} frames through isa:0x300: {len(answers)} answered, {len(taken)} taken, "
              f"the other host got {got}; "
              f"serve told 'overrun' {serve.err.count(b'overrun')} times", file=sys.stderr)
        self.assertEqual(len(answers), count)
        self.assertEqual(reader.received, b"".join(taken), "not the frames taken, in their order")
        self.assertNotIn(b"overrun", serve.err)


def in_namespace():
    """Runs the Access cases again inside a private network namespace."""
    script = ("ip link set lo up && ip addr add 10.2.2.2/32 dev lo && ip addr add 10.3.3.3/32 dev lo "
              "&& ip addr add 10.4.4.4/32 dev lo && ip addr add 10.2.2.5/32 dev lo && exec \"$@\"")
    return ["unshare", "-n", "sh", "-c", script, "sh", sys.executable, __file__, "--cli", ARGS.cli,
            "--simulator", ARGS.simulator, "--library", ARGS.library, "--inside-namespace", "Access"]


class Access(unittest.TestCase):
    """Hosts from other networks: 10.2.2.0/24 allowed, 10.3.3.0/24 read-only,
    10.4.4.4 in neither."""

    def setUp(self):
        if not ARGS.inside_namespace:
            self.skipTest("runs inside the namespace that AccessInNamespace makes")
        self.serve = Serve("isa:0x200", "--allow", "10.2.2.0/24", "--read-only", "10.3.3.0/24",
                           "--max-hosts", "3", listen="0.0.0.0:0")
        self.addCleanup(self.serve.stop)
        self.assertIsNotNone(self.serve.port, self.serve.err)

    def host(self, source, opened=True):
        host = Slcan(self.serve.port, source=source)
        self.addCleanup(host.close)
        if opened:
            self.assertTrue(host.open())
        return host

    def test_a_host_outside_every_network_is_closed_without_a_byte(self):
        host = self.host("10.4.4.4", opened=False)
        self.assertTrue(host.ended())
        self.assertEqual(host.received, b"")
        self.assertTrue(self.serve.wait_for(rb"host 10\.4\.4\.4:\d+ refused: not in an allowed network"))

    def test_a_read_only_host_receives_but_its_frames_go_nowhere(self):
        full, watcher = self.host("10.2.2.2"), self.host("127.0.0.1")
        reader = self.host("10.3.3.3")
        reader.send("t1230\r")
        self.assertEqual(reader.expect("\a"), (True, ""))
        self.assertTrue(full.quiet_for(0.2))
        full.send("t4560\r")
        self.assertEqual(full.expect("z\r"), (True, ""))
        self.assertEqual(reader.expect("t4560\r"), (True, ""))
        self.assertEqual(watcher.expect("t4560\r"), (True, ""))

    def test_a_host_past_the_limit_is_closed_with_a_line(self):
        hosts = [self.host("10.2.2.2"), self.host("10.2.2.5"), self.host("127.0.0.1")]
        late = self.host("10.2.2.2", opened=False)
        self.assertTrue(late.ended())
        self.assertEqual(late.received, b"")
        self.assertTrue(self.serve.wait_for(rb"refused: 3 hosts already \(--max-hosts 3\)"), self.serve.err)
        hosts[0].close()
        self.assertTrue(self.serve.wait_for(rb"left \(2 hosts\)"), self.serve.err)
        self.host("10.2.2.5")


class AccessInNamespace(unittest.TestCase):
    def test_access_cases_in_a_private_network_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a network namespace with extra loopback addresses")
        result = subprocess.run(in_namespace(), capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertNotIn(b"skipped", result.stderr)


def parse_arguments():
    """(the programs' paths and options, what is left for unittest)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--inside-namespace", action="store_true")
    return parser.parse_known_args()


if __name__ == "__main__":
    ARGS, rest = parse_arguments()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
