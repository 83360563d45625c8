/*
 * vesk32.h - public interface of the VESK32 device library (libvesk32.so).
 *
 * The library offers four device slots, 0 to 3. A slot is opened by one of
 * the three Find entry points, exchanges module messages through ReadMsg and
 * WriteMsg, and is released by Close. Every entry point reports its outcome
 * by return code and never throws; calls are meant to come from one thread.
 *
 * This header is the one definition of the message record and of the entry
 * points: the library implements them, the test tool binds them by name.
 */
#ifndef VESK32_H
#define VESK32_H

#include <stdint.h>

#if defined(__GNUC__)
#define VESK32_API __attribute__((visibility("default")))
#else
#define VESK32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One module message, byte for byte as it crosses the library boundary. */
#pragma pack(push, 1)
typedef struct TModuleMessage {
    uint16_t ModuleID;    /* module identifier, low byte first */
    uint8_t  RTR;         /* 0: data frame; any other value: remote request */
    uint8_t  Count;       /* number of valid bytes in Data, 0 to 8 */
    uint8_t  Data[8];     /* data bytes, Data[0] first on the bus */
    uint8_t  Reserved[2]; /* neither read nor written by the library */
} TModuleMessage;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TModuleMessage) == 14, "TModuleMessage must be 14 bytes");
#else
_Static_assert(sizeof(TModuleMessage) == 14, "TModuleMessage must be 14 bytes");
#endif

#define VESK32_SLOT_COUNT 4
#define VESK32_MAX_DATA   8
#define VESK32_MAX_NAME   20 /* longest host or driver name, zero byte excluded */

/* Return codes. */
#define VESK32_OK                     0  /* success; ReadMsg: a message stands in the record */
#define VESK32_ERR_INVALID_ARGUMENT  -1  /* slot outside 0..3, null pointer, Count above 8,
                                            unsupported bit rate, malformed name */
#define VESK32_ERR_NOT_OPEN          -2  /* the slot has no open device */
#define VESK32_ERR_NOT_FOUND         -3  /* Find: no device answered there */
#define VESK32_ERR_NO_MESSAGE        -4  /* ReadMsg: nothing is waiting; the record is untouched */
#define VESK32_ERR_OVERRUN           -5  /* ReadMsg: the receive queue overflowed and messages
                                            were dropped since the last read; the overrun is
                                            reported once, then reading goes on */
#define VESK32_ERR_CONNECTION_LOST   -6  /* the peer closed the connection or the device went away;
                                            the slot stays open until Close or a new Find */
#define VESK32_ERR_ACCESS_DENIED     -7  /* Find: the device exists but may not be opened */
#define VESK32_ERR_ID_OUT_OF_RANGE   -8  /* ReadMsg: the frame read has an identifier above 0xFFFF;
                                            the record is untouched and the frame is consumed */
#define VESK32_ERR_DEVICE            -9  /* the device refused a command or an I/O call failed */

/* Library version: major version in the high byte, minor in the low byte. */
#define VESK32_VERSION 0x0100

/* Opens a simulated card at an I/O base address. bit_rate_kbit is one of
   10, 20, 50, 100, 125, 250, 500, 800, 1000. */
VESK32_API int32_t FindISACard(int32_t slot, uint16_t base_address, int32_t bit_rate_kbit);

/* Opens a serial adapter: driver_name names a device below /dev, such as
   "ttyACM0" or "pts/3". */
VESK32_API int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit);

/* Opens a network gateway at host_name:port. */
VESK32_API int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port);

/* Takes the oldest waiting message of the slot into *message; never blocks. */
VESK32_API int32_t ReadMsg(int32_t slot, TModuleMessage *message);

/* Sends *message on the slot's bus. */
VESK32_API int32_t WriteMsg(int32_t slot, const TModuleMessage *message);

/* Releases the slot's device; a slot that is not open is left alone. */
VESK32_API int32_t Close(int32_t slot);

VESK32_API uint16_t GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK32_H */
