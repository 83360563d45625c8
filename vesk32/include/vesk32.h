/*
 * vesk32.h - public interface of the VESK32 device library (libvesk32.so).
 *
 * The library offers four device slots, 0 to 3. A slot is opened by one of
 * the three Find entry points, exchanges module messages through ReadMsg and
 * WriteMsg, and is released by Close. Every entry point reports its outcome
 * by return code and never throws.
 *
 * Threads: every entry point may be called from any thread at any time, on
 * the same slot or on different ones. Calls on one slot take turns, served
 * in the order they come: a Close waits for the call already running on
 * that slot, and for those that came before it, but never for one that
 * came after it, however eagerly another thread calls. Calls on different
 * slots do not wait for each other, so a Find that waits on a slow peer
 * holds up only its own slot. A ReadMsgWait that waits for a message, and a
 * WriteMsgWait (or WriteMsg) that waits for the device to take one, hold no
 * turn meanwhile: the slot's other calls are served while they wait. A
 * Close, Find or CloseAndConfirm of the slot ends those waits first, before
 * it waits for its own turn or does anything slow: they give NOT_OPEN
 * within milliseconds.
 *
 * Cancellation (pthread_cancel): the waits of ReadMsgWait, WriteMsgWait
 * and WriteMsg (for a message, for room) are cancellation points, as the
 * calling thread has cancellation set; no other part of any entry point is
 * one, so a thread cancelled while it waits for its turn, or in any other
 * call, is cancelled after that call has returned. A cancelled wait leaves
 * the slot as it was, usable by the program's other threads.
 *
 * Processes: slots belong to the process that opened them. A child made by
 * fork() starts with every slot closed: its calls on the slots it inherited
 * (a ReadMsgWait too, at once) give NOT_OPEN, and its end (exit() included) sends nothing to the
 * parent's devices, gives back no terminal settings and lets go of no
 * hold. The parent's slots go on working, and the child's Finds work as
 * the parent's do, name lookups included.
 *
 * Descriptors: the library's own descriptors never take the numbers 0, 1
 * and 2, also when the program has closed one of its standard streams, so
 * that nothing the program reads or prints there reaches a device. At most
 * 64 network connections still ending after Close hold a descriptor at
 * once (see Close).
 *
 * Time: every entry point returns within about three seconds, whatever the
 * name service, the network or the peer do (not counting the time it waits
 * for another call on the same slot), but for ReadMsgWait and WriteMsgWait,
 * which wait as long as they are asked to, and CloseAndConfirm, which waits
 * for the gateway by Close's rule without holding the slot's turn. ReadMsg
 * never waits for a device, Close waits at most half a second (for a
 * serial adapter's answer), and WriteMsg waits at most about a second for
 * room.
 *
 * End of the program: slots left open are closed when the program ends;
 * nothing needs Close for that, and from then on no Find opens a slot
 * again (it gives DEVICE), whatever other threads still call. Once loaded,
 * the library stays loaded until then (dlclose leaves it in place, slots
 * and all). The end then waits for the network connections still ending
 * (see Close), all at once, by the rule Close gives: about a second after
 * the last one when the gateways have stopped reading, and at most a
 * minute while they keep reading.
 *
 * This header is the one definition of the message record and of the entry
 * points: the library implements them, the test tool binds the seven of
 * version 1.0 by name. Version 1.1 brought ReadMsgWait and CloseAndConfirm,
 * 1.2 GetReadHandle and WriteMsgWait.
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
#define VESK32_ERR_OVERRUN           -5  /* ReadMsg: messages were dropped because the receive
                                            queue was full; reported once for each loss, in its
                                            place: after the messages received before it */
#define VESK32_ERR_CONNECTION_LOST   -6  /* the peer closed the connection or the device went away,
                                            or a write could not finish a frame it had begun
                                            (anything after it would be read as the rest of
                                            that frame); the slot stays open until Close or a
                                            new Find, and messages received before the loss
                                            are read first */
#define VESK32_ERR_ACCESS_DENIED     -7  /* Find: the device exists but may not be opened */
#define VESK32_ERR_ID_OUT_OF_RANGE   -8  /* ReadMsg: the frame read belongs to no module: an
                                            identifier above 0xFFFF, or an extended frame with
                                            an identifier up to 0x7FF (which would pass for the
                                            standard frame of that module); the record is
                                            untouched and the frame is consumed */
#define VESK32_ERR_DEVICE            -9  /* the device refused a command or an I/O call failed */
#define VESK32_ERR_BUSY             -10  /* Find: the device is held by another slot or another program */
#define VESK32_ERR_TIMEOUT          -11  /* WriteMsgWait: the device took nothing of the message in
                                            the time given; nothing of it will ever be sent */

/* The longest wait ReadMsgWait and WriteMsgWait take, in milliseconds. */
#define VESK32_MAX_WAIT_MS 60000

/* Library version: major version in the high byte, minor in the low byte.
   1.1 brought ReadMsgWait, 1.2 GetReadHandle and WriteMsgWait. */
#define VESK32_VERSION 0x0102

/* Every Find first checks its arguments: a bad one gives INVALID_ARGUMENT and
   leaves whatever the slot holds as it was. Past that, the device the slot
   held is closed before the new one is looked for, so a Find that finds
   nothing leaves the slot empty (NOT_OPEN). */

/* Opens a simulated card at an I/O base address: 0x200 to 0x3E0 in steps of
   0x20. bit_rate_kbit is one of 10, 20, 50, 100, 125, 250, 500, 800, 1000.
   All simulated cards share one bus and receive their own frames too.
   Returns OK, INVALID_ARGUMENT (slot, rate) or NOT_FOUND (no card there). */
VESK32_API int32_t FindISACard(int32_t slot, uint16_t base_address, int32_t bit_rate_kbit);

/* Opens a serial slcan adapter: driver_name names a terminal below /dev,
   such as "ttyACM0", "ttyUSB0" or "pts/3"; it must not be empty, start with
   '/', hold a ".." component or be longer than VESK32_MAX_NAME. The name is
   looked up once, and only a terminal is ever opened.
   Refused with ACCESS_DENIED before anything is set or written: the
   caller's own terminal under any name (its controlling terminal and any
   terminal on standard input, output or error; also "tty", "stdin",
   "stdout", "stderr" and names below "fd/"), the consoles ("console",
   "tty0" to "tty63") and "ptmx". The adapter is held exclusively until
   Close or the slot's next Find: asked for again by another slot or another
   program, it gives BUSY. The adapter is sent "C", then "S0".."S8" for the
   bit rate (as listed for FindISACard), then "O", and must answer each
   within about a second. What an earlier session left on the line (such as
   a late answer to its "C") is read and dropped first, until the line is
   quiet for 0.1 s (0.5 s at most), and an answer counts only when it comes
   after the command it answers. Close, and a Find that fails after the
   terminal was opened, give the terminal back the settings it was found in.
   Returns OK; INVALID_ARGUMENT (slot, name, rate); NOT_FOUND (no such device,
   not a terminal, or no slcan answer in time); ACCESS_DENIED (refused as
   above, or the device may not be opened); BUSY (held by another slot or
   program); DEVICE (the adapter refused the rate or the opening, /proc is
   not mounted, no file descriptor free, or another I/O error). Takes at
   most about three seconds in all.
   Only slcan counts as an answer: the answer to each command is CR (or BEL,
   which for "C" still counts as slcan), and between the command and its
   answer only frames and transmit acknowledgements may come; anything else
   gives NOT_FOUND.
   Kernel CAN interfaces: a driver_name that is no terminal below /dev but
   names a kernel CAN network interface (link type ARPHRD_CAN, at most 15
   characters, such as "can0" or "vcan0") opens a raw CAN socket bound to
   it, non-blocking and close-on-exec. The bit rate is the one asked for, or
   the Find fails; it is never silently another:
     - an interface without bit timing (vcan, vxcan) takes any rate;
     - one that is up at the requested rate is used as it is;
     - one that is down is set to the rate and brought up, when the process
       may configure it (CAP_NET_ADMIN); otherwise ACCESS_DENIED;
     - one that is up at another rate (or at one its driver does not tell)
       is never changed under its other users: BUSY.
   The interface is not held exclusively: other slots and programs share it
   and receive this slot's frames, while the slot does not receive its own.
   The socket asks for a 1 MiB receive buffer, which the kernel caps at
   net.core.rmem_max (212,992 bytes unless raised): a busy bus needs the
   cap raised to hold a burst while the caller is not reading. Losses the
   kernel reports for the slot's socket, and the controller's
   own receive overflow, give OVERRUN in their place; an interface that
   goes down or away gives CONNECTION_LOST after the messages received
   before it, and nothing received after the loss ever comes out: where
   the interface is up again when the loss is read, the frames waiting
   behind it may be from after it, so they are dropped with it. The bus
   state (bus-off, restart) comes from the controller alone: error frames
   that a program on this host sends change nothing and never become
   messages. A frame the transmit queue has no room
   for is retried for about a second, then DEVICE; a bus-off controller
   gives DEVICE at once. Error frames and CAN FD frames never become
   messages. Close leaves the interface up at its rate.
   For these the codes mean: NOT_FOUND (neither a terminal nor a CAN
   interface by that name); ACCESS_DENIED (down, and the process may not
   start it); BUSY (up at another rate); DEVICE (the driver refused the rate
   or the start, or another failure of the socket). */
VESK32_API int32_t FindOmbrixCard(int32_t slot, const char *driver_name, int32_t bit_rate_kbit);

/* Opens an slcan network gateway at host_name:port, over IPv4 or IPv6;
   host_name is a name or a numeric address, at most VESK32_MAX_NAME long.
   The gateway is sent "C" and "O" and must answer each within about a
   second; name lookup, connection and these answers take at most about
   three seconds together. The peer must speak slcan from the start: its
   answers are CR (or BEL), and the only other lines it may send before an
   answer are frames and transmit acknowledgements; a peer that sends
   anything else (a web server's status line, a banner) is no gateway.
   Returns OK; INVALID_ARGUMENT (slot, empty or long name, port 0);
   NOT_FOUND (unknown name, refused, unreachable, no slcan answer in time,
   or answers that are no slcan); DEVICE (the gateway refused to open its
   channel, or no file descriptor is free). A name that is not a numeric
   address is looked up on a thread of the library's own, one for each
   lookup; a lookup cut short at the deadline finishes on it and is then
   let go. */
VESK32_API int32_t FindSocket(int32_t slot, const char *host_name, uint16_t port);

/* Takes the oldest waiting message of the slot into *message; never blocks.
   A waiting message always comes out. A network gateway or serial adapter
   is read only as far as the slot's queue (256 messages) has room, so a
   reader that keeps calling loses nothing: the rest waits in the
   connection, held back by its flow control. The simulated cards cannot be
   held back: what reaches a full queue is dropped.
   Returns OK; NO_MESSAGE; OVERRUN (once for each loss, after the messages
   received before it); ID_OUT_OF_RANGE (a frame that belongs to no module
   was consumed, see the code); CONNECTION_LOST (from the time the
   connection is lost and every message received before has been read);
   NOT_OPEN; INVALID_ARGUMENT. The record is written only on OK. */
VESK32_API int32_t ReadMsg(int32_t slot, TModuleMessage *message);

/* Since 1.1. Takes the oldest waiting message of the slot into *message, as
   ReadMsg does, waiting up to timeout_ms (0 to VESK32_MAX_WAIT_MS) for one
   to arrive; 0 does not wait at all, as ReadMsg. It wakes when there is
   something to read, never by polling: while it waits it makes no system
   call but the wait itself. It waits on the slot's one readiness (see
   GetReadHandle), so no call on the slot from any thread (a WriteMsg or
   ReadMsg that takes frames from the device, another waiter) can leave it
   asleep with a message to read.
   It holds no turn of the slot while it waits: a WriteMsg from another
   thread is served meanwhile, and a Close, Find or CloseAndConfirm of the
   slot ends the wait at once with NOT_OPEN (the device it waited on is
   gone). A signal that the program handles and that reaches this thread
   from the call's first look at the slot on ends the wait early, with
   NO_MESSAGE (the call holds signals back until it sleeps, then lets them
   in as the thread had them). It is a cancellation point while it waits.
   When received_ns is not null it gets, on OK only, the time the message
   was received, in nanoseconds since the epoch (CLOCK_REALTIME):
     - a kernel CAN interface: the kernel's own receive time
       (SO_TIMESTAMPNS), the time candump shows;
     - a network gateway or serial adapter: the moment the library took
       the frame's last bytes from the connection; the wait takes them as
       they come, so that is within microseconds of their arrival, unless
       another call held the slot;
     - a simulated card: the moment the frame was put on the simulated bus.
   Returns what ReadMsg returns, with NO_MESSAGE also when the time ran out,
   INVALID_ARGUMENT also for a timeout outside 0..VESK32_MAX_WAIT_MS, and
   DEVICE when no file descriptor is free for the wait. */
VESK32_API int32_t ReadMsgWait(int32_t slot, TModuleMessage *message, int32_t timeout_ms,
                               uint64_t *received_ns);

/* Sends *message on the slot's bus. ModuleID up to 0x7FF goes as a standard
   frame, above as an extended one; RTR non-zero sends a remote request for
   Count bytes. It does not wait for the device to acknowledge the frame.
   A frame is sent whole or not at all: OK means the device took it, and
   a frame it took is sent whole. Where a gateway or serial adapter took
   only the start of its line, the rest is kept and goes before the next
   frame (and before Close's "C"), so nothing after it is ever read as its
   rest. WriteMsg is WriteMsgWait with a bound of about a second, and
   gives DEVICE where that gives TIMEOUT.
   Returns OK; INVALID_ARGUMENT (slot, null, Count above 8: nothing is sent);
   NOT_OPEN (also when a Close or Find of the slot ended its wait for room:
   nothing of it was sent); DEVICE (the device took nothing of the frame
   for about a second, or another I/O error: nothing of it was sent and the
   slot can be written again); CONNECTION_LOST (the peer has gone, or a
   line it had taken the start of could not be finished: the slot cannot be
   written again until a new Find; what was received before can still be
   read). Once the peer has ended the connection, a write sends nothing and
   gives CONNECTION_LOST; the end is looked for at most once a millisecond,
   so a write within that time of it may still give OK. */
VESK32_API int32_t WriteMsg(int32_t slot, const TModuleMessage *message);

/* Since 1.2. WriteMsg that waits at most timeout_ms (0 to
   VESK32_MAX_WAIT_MS) for the device to take the message; 0 never waits.
   While it waits it holds no turn of the slot (ReadMsg, ReadMsgWait and
   other writes are served meanwhile; a gateway's answers are read on the
   way, so that it is never left waiting for us), a Close, Find or
   CloseAndConfirm of the slot ends the wait with NOT_OPEN, and it is a
   cancellation point. A signal does not end it.
   Returns what WriteMsg returns, with TIMEOUT in place of DEVICE when the
   device took nothing of the message in time: nothing of it will ever be
   sent, and the slot can be written again; INVALID_ARGUMENT also for a
   timeout outside 0..VESK32_MAX_WAIT_MS. Kernel CAN: a full transmit
   queue is waited out the same way (a driver that gives no wake-up is
   looked at every millisecond); a simulated card always takes a message. */
VESK32_API int32_t WriteMsgWait(int32_t slot, const TModuleMessage *message, int32_t timeout_ms);

/* Since 1.2. A descriptor that poll(), select() and epoll report readable
   exactly while ReadMsg on the slot would find something: a message, an
   overrun, the loss (CONNECTION_LOST), or bytes and frames the device has
   not handed over yet. It is level-triggered: it stays readable until the
   reads have taken everything. A read may find what the device gave to be
   no message (a gateway's acknowledgement, an error frame): it gives
   NO_MESSAGE then, and the descriptor turns quiet.
   The library owns it: never read, write or close it. Every call gives the
   same descriptor until Close or a Find of the slot ends it: stop watching
   it before those (an epoll set drops it by itself; a poll() on it after
   Close may see another file under that number).
   Returns the descriptor (3 or above); INVALID_ARGUMENT (slot); NOT_OPEN;
   DEVICE (no file descriptor free).
   With poll():
       struct pollfd p = {GetReadHandle(0), POLLIN, 0};
       while (poll(&p, 1, -1) > 0)
           while ((r = ReadMsg(0, &m)) != VESK32_ERR_NO_MESSAGE) handle(r, &m);
   With Python's asyncio: loop.add_reader(lib.GetReadHandle(0), drain),
   where drain() calls ReadMsg until NO_MESSAGE. With Qt: a
   QSocketNotifier(GetReadHandle(0), QSocketNotifier::Read) whose
   activated() signal drains the same way. */
VESK32_API int32_t GetReadHandle(int32_t slot);

/* Since 1.2. *lost gets the number of messages lost in the losses that
   ReadMsg has reported (OVERRUN) on the slot since its Find, as far as the
   device counts them; compare two calls to learn what the overruns between
   them cost. A kernel CAN interface counts the frames the kernel dropped
   for the slot's socket, a simulated card the messages that found its
   queue full. A controller's own receive overflow is reported without a
   count and adds nothing; a network gateway or serial adapter loses
   nothing on the way to the slot (see ReadMsg), so it stays 0.
   Returns OK; INVALID_ARGUMENT (slot, null); NOT_OPEN. *lost is written
   only on OK. */
VESK32_API int32_t GetLostCount(int32_t slot, uint64_t *lost);

/* Releases the slot's device; a slot that is not open is left alone.
   An slcan device is sent "C" first, unless its connection is lost.
   A network gateway gets everything WriteMsg reported as sent, as long as
   it keeps reading, however slowly: the connection's sending side is shut
   down after "C", what the gateway still sends is read and dropped, and
   the connection is closed only when one of these holds:
     - the gateway has ended the connection too;
     - it has answered "C" (it answers in order, so it has read every
       frame before it);
     - it has made no progress for about a second: it took none of our
       bytes and sent no answer (CR, BEL, "z", "Z"); the bus frames it
       sends on its own are read and dropped, and are no progress;
     - a minute has passed since Close.
   That happens on a thread of the library's own: Close does not wait for
   it, so closing several slots takes no longer than closing one, and the
   end of the program waits for it (see the top of this header). At most
   64 such connections wait at once: a Close beyond that waits until one
   of them has ended, by the same rule.
   A serial adapter is given up to half a second to answer "C", so that it
   has stopped sending before its terminal gets its settings back: nothing
   it sends is echoed back to it.
   Returns OK or INVALID_ARGUMENT (slot). */
VESK32_API int32_t Close(int32_t slot);

/* Closes the slot as Close does, then waits until its gateway has
   everything WriteMsg reported as sent: until the gateway answers "C" or
   ends the connection, or until Close's rule gives up on it (about a
   second without progress, or a minute in all). Other devices are closed
   as by Close. For a program that must know that its frames arrived
   before it reports success. It waits for the gateway without holding the
   slot's turn: the slot's other calls (a new Find) go on meanwhile.
   Returns OK (0) when they arrived, or a slot that is not open; the number
   of frames that may not have arrived (their answers had not come) when
   the wait was given up or the gateway had gone; INVALID_ARGUMENT (slot). */
VESK32_API int32_t CloseAndConfirm(int32_t slot);

/* Returns VESK32_VERSION. */
VESK32_API uint16_t GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* VESK32_H */
