"""libvesk32 as a python-can bus: an example, not a package.

ReadMsgWait (libvesk32 1.1) is bound with ctypes and wrapped as a
python-can BusABC, so that python-can's tools read a slot as they read any
bus: recv(timeout) waits in the library without polling, and each
Message.timestamp is the time the library received the frame (on a kernel
CAN interface the kernel's own, the time candump shows). fileno() is the
slot's read handle (GetReadHandle, libvesk32 1.2), so that can.Notifier on
an asyncio loop watches it instead of starting a thread; send(timeout)
waits for the device to take the message (WriteMsgWait, 1.2).

    import can
    from vesk32_bus import Vesk32Bus

    with Vesk32Bus(channel="can:vcan0") as bus:      # or isa:0x200, socket:HOST:PORT, serial:ttyACM0
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x01\\x02", is_extended_id=False))
        message = bus.recv(timeout=1.0)               # None when nothing came in time

    async def first_message(bus):                     # the loop watches the slot; no thread reads it
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(bus, [reader], loop=asyncio.get_running_loop())
        try:
            return await reader.get_message()
        finally:
            notifier.stop()                           # before the bus's shutdown ends the handle

The library is loaded as libvesk32.so.1 (installed), or from the path given
as library=. Module identifiers are 16 bits: extended frames carry
0x800..0xFFFF, as the library sends them.
"""
import ctypes
import time

import can

OK, NOT_OPEN, NO_MESSAGE, OVERRUN, ID_OUT_OF_RANGE, TIMEOUT = 0, -2, -4, -5, -8, -11
MAX_WAIT_MS = 60000
STANDARD_ID_LIMIT = 0x7FF


class TModuleMessage(ctypes.Structure):
    """The library's 14-byte message record, as vesk32.h declares it."""
    _pack_ = 1
    _fields_ = [("ModuleID", ctypes.c_uint16), ("RTR", ctypes.c_uint8), ("Count", ctypes.c_uint8),
                ("Data", ctypes.c_uint8 * 8), ("Reserved", ctypes.c_uint8 * 2)]


def load(path="libvesk32.so.1"):
    library = ctypes.CDLL(path)
    library.FindISACard.argtypes = [ctypes.c_int32, ctypes.c_uint16, ctypes.c_int32]
    library.FindOmbrixCard.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
    library.FindSocket.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint16]
    library.ReadMsgWait.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage), ctypes.c_int32,
                                    ctypes.POINTER(ctypes.c_uint64)]
    library.WriteMsg.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage)]
    library.WriteMsgWait.argtypes = [ctypes.c_int32, ctypes.POINTER(TModuleMessage), ctypes.c_int32]
    library.GetReadHandle.argtypes = [ctypes.c_int32]
    library.Close.argtypes = [ctypes.c_int32]
    return library


def open_slot(library, slot, channel, bitrate_kbit):
    """Opens the slot on a device named as vesk32 names it; the library's return code."""
    kind, _, rest = channel.partition(":")
    if kind == "isa":
        return library.FindISACard(slot, int(rest, 0), bitrate_kbit)
    if kind in ("can", "serial"):
        return library.FindOmbrixCard(slot, rest.encode(), bitrate_kbit)
    if kind == "socket":
        host, _, port = rest.rpartition(":")
        return library.FindSocket(slot, host.encode(), int(port))
    raise ValueError(f"unknown device {channel!r}: write isa:BASE, can:NAME, serial:NAME or socket:HOST:PORT")


class Vesk32Bus(can.BusABC):
    def __init__(self, channel, slot=0, bitrate=500000, library="libvesk32.so.1", **kwargs):
        self._library = load(library)
        self._slot = slot
        code = open_slot(self._library, slot, channel, bitrate // 1000)
        if code != OK:
            raise can.CanInitializationError(f"cannot open {channel} in slot {slot}: error {code}")
        self.channel_info = channel
        self._name = channel.partition(":")[2] if channel.startswith("can:") else f"vesk{slot}"
        super().__init__(channel=channel, **kwargs)

    def _recv_internal(self, timeout):
        record, received_ns = TModuleMessage(), ctypes.c_uint64()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            wait_ms = MAX_WAIT_MS if deadline is None else \
                min(MAX_WAIT_MS, max(0, round((deadline - time.monotonic()) * 1000)))
            code = self._library.ReadMsgWait(self._slot, ctypes.byref(record), wait_ms, ctypes.byref(received_ns))
            if code == OK:
                return self._message(record, received_ns.value), False
            if code in (OVERRUN, ID_OUT_OF_RANGE):
                continue  # told in their place; python-can has no word for either
            if code != NO_MESSAGE:
                raise can.CanOperationError(f"ReadMsgWait on slot {self._slot}: error {code}", code)
            if deadline is not None and time.monotonic() >= deadline:
                return None, False

    def _message(self, record, received_ns):
        remote = record.RTR != 0
        return can.Message(timestamp=received_ns / 1e9, arbitration_id=record.ModuleID,
                           is_extended_id=record.ModuleID > STANDARD_ID_LIMIT, is_remote_frame=remote,
                           dlc=record.Count, data=None if remote else bytes(record.Data[:record.Count]),
                           channel=self._name, is_rx=True)

    def send(self, msg, timeout=None):
        if msg.arbitration_id > 0xFFFF or (msg.is_extended_id != (msg.arbitration_id > STANDARD_ID_LIMIT)):
            raise can.CanOperationError(f"identifier {msg.arbitration_id:#x} is no module identifier here")
        record = TModuleMessage(ModuleID=msg.arbitration_id, RTR=1 if msg.is_remote_frame else 0, Count=msg.dlc)
        if not msg.is_remote_frame:
            record.Data[:len(msg.data)] = list(msg.data)
        # None waits as long as the library waits at most.
        wait_ms = MAX_WAIT_MS if timeout is None else min(MAX_WAIT_MS, max(0, round(timeout * 1000)))
        code = self._library.WriteMsgWait(self._slot, ctypes.byref(record), wait_ms)
        if code == TIMEOUT:
            raise can.CanOperationError(f"slot {self._slot}: the device took nothing in {wait_ms} ms", code)
        if code != OK:
            raise can.CanOperationError(f"WriteMsgWait on slot {self._slot}: error {code}", code)

    def fileno(self):
        """The slot's read handle: readable while recv(0) finds something.
        The library owns it; it ends with shutdown()."""
        handle = self._library.GetReadHandle(self._slot)
        if handle < 0:
            raise can.CanOperationError(f"GetReadHandle on slot {self._slot}: error {handle}", handle)
        return handle

    def shutdown(self):
        super().shutdown()
        self._library.Close(self._slot)
