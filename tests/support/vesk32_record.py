"""The library's message record and return codes as the Python tests see
them through ctypes, byte for byte as vesk32.h declares them."""
import ctypes

OK, INVALID_ARGUMENT, NOT_OPEN, NOT_FOUND, NO_MESSAGE, OVERRUN, CONNECTION_LOST = 0, -1, -2, -3, -4, -5, -6
ACCESS_DENIED, ID_OUT_OF_RANGE, DEVICE, BUSY = -7, -8, -9, -10


class TModuleMessage(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("ModuleID", ctypes.c_uint16), ("RTR", ctypes.c_uint8), ("Count", ctypes.c_uint8),
                ("Data", ctypes.c_uint8 * 8), ("Reserved", ctypes.c_uint8 * 2)]


assert ctypes.sizeof(TModuleMessage) == 14
