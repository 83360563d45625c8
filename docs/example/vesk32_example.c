/*
 * Opens a simulated card in slot 0, writes one message and reads it back:
 * the simulated cards share one bus and receive their own frames too. The
 * write waits up to a second for room (WriteMsgWait, libvesk32 1.2); the
 * program then watches the slot's read handle (GetReadHandle, 1.2) with
 * poll(), as any event loop would, and reads the message that made it
 * readable (ReadMsgWait, 1.1), with the time it was put on the bus.
 *
 *   cc vesk32_example.c $(pkg-config --cflags --libs vesk32) -o vesk32_example
 *   ./vesk32_example
 */
#include <vesk32.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

int main(void)
{
    const int32_t slot = 0;
    int32_t result = FindISACard(slot, 0x200, 500);
    if (result != VESK32_OK) {
        fprintf(stderr, "no simulated card at 0x200: error %d\n", (int)result);
        return 1;
    }

    TModuleMessage sent = {.ModuleID = 0x123, .RTR = 0, .Count = 3, .Data = {0x01, 0x02, 0xAA}};
    result = WriteMsgWait(slot, &sent, 1000);
    if (result != VESK32_OK) {
        fprintf(stderr, "write failed: error %d\n", (int)result);
        Close(slot);
        return 1;
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t readNs = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;

    const int32_t handle = GetReadHandle(slot);
    struct pollfd watched = {.fd = handle, .events = POLLIN, .revents = 0};
    if (handle < 0 || poll(&watched, 1, 1000) != 1) {
        fprintf(stderr, "the read handle never turned readable: %d\n", (int)handle);
        Close(slot);
        return 1;
    }

    TModuleMessage received;
    uint64_t receivedNs = 0;
    result = ReadMsgWait(slot, &received, 0, &receivedNs);
    /* Everything read: the handle is quiet again. */
    const int quiet = poll(&watched, 1, 0) == 0;
    Close(slot); /* after the last look at the handle: Close ends it */
    if (!quiet) {
        fprintf(stderr, "the read handle stays readable with nothing to read\n");
        return 1;
    }
    if (result != VESK32_OK) {
        fprintf(stderr, "nothing read back: error %d\n", (int)result);
        return 1;
    }
    /* It was on the bus before the read began, and not long before. */
    if (receivedNs > readNs || readNs - receivedNs > 1000000000u) {
        fprintf(stderr, "received at %llu ns, read at %llu ns\n", (unsigned long long)receivedNs,
                (unsigned long long)readNs);
        return 1;
    }

    printf("libvesk32 %d.%d: read module %03X [%d]", GetVersion() >> 8, GetVersion() & 0xFF,
           (unsigned)received.ModuleID, (int)received.Count);
    for (int i = 0; i < received.Count; ++i)
        printf(" %02X", (unsigned)received.Data[i]);
    printf("\n");
    return received.ModuleID == sent.ModuleID && received.Count == sent.Count &&
                   memcmp(received.Data, sent.Data, sent.Count) == 0
               ? 0
               : 1;
}
