// Preloaded into linux.uml by uml_run.sh, so that the user-mode kernel boots
// on a host whose XSAVE area is larger than the kernel's own copy of it (a
// CPU with AMX: some 11 KiB, where linux.uml 6.1 keeps 4 KiB).
//
// The host kernel reads a tracee's extended state (PTRACE_GETREGSET,
// NT_X86_XSTATE) into a buffer of any size, cut short where it ends, but
// writes it back (PTRACE_SETREGSET) only from a buffer of exactly its own
// size and refuses anything shorter with EFAULT: linux.uml then panics at
// boot ("ptrace set fp regs failed, errno = 14"). Here such a short write
// becomes a whole one: the tracee's present state, read in full, with the
// kernel's part laid over its start. The part beyond it belongs to state
// components the user-mode kernel does not know and so never changes (the
// AMX tiles, which its processes cannot enable), and stays as it is.
//
// Every other call, and this one wherever the kernel's buffer is large
// enough, goes to the C library's ptrace unchanged, so preloading this
// where it is not needed changes nothing. Errors of the host kernel come
// back as they are (-1 and errno).
//
// One buffer serves every call: the user-mode kernel traces its processes
// from one thread. Should a second thread ever be in here at the same time,
// its call goes through unchanged instead of sharing the buffer.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef long (*ptrace_function)(enum __ptrace_request, pid_t, void *, void *);

// The largest regset believed: far above any XSAVE area, which the
// architecture bounds at a few tens of KiB.
enum { kLargest = 1 << 20 };

static unsigned char *buffer;
static size_t capacity;
// The size of the host's regset once learnt (the length a whole read gives).
static size_t regset_size;
static int busy;

static ptrace_function real_ptrace(void)
{
    static ptrace_function real;
    ptrace_function function = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!function) {
        function = (ptrace_function)dlsym(RTLD_NEXT, "ptrace");
        __atomic_store_n(&real, function, __ATOMIC_RELEASE);
    }
    return function;
}

// mmap, not malloc: this runs inside the user-mode kernel's tracer, which
// must not re-enter the C library's allocator.
static int grow(size_t size)
{
    void *memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return 0;
    if (buffer)
        munmap(buffer, capacity);
    buffer = memory;
    capacity = size;
    return 1;
}

// Reads the tracee's whole extended state into buffer; its length in *size.
// 0, or the failed call's -1 with errno; -2 when no buffer could be had.
static long read_whole(ptrace_function real, pid_t pid, void *addr, size_t *size)
{
    if (!buffer && !grow(regset_size ? regset_size : 16384))
        return -2;
    for (;;) {
        struct iovec whole = {buffer, capacity};
        long result = real(PTRACE_GETREGSET, pid, addr, &whole);
        if (result < 0)
            return result;
        // The kernel cuts the length to its regset's; a full buffer may have
        // been too small.
        if (whole.iov_len < capacity) {
            *size = whole.iov_len;
            return 0;
        }
        if (capacity >= kLargest || !grow(capacity * 2))
            return -2;
    }
}

static long write_short(ptrace_function real, pid_t pid, void *addr, struct iovec *given)
{
    size_t size = 0;
    long result = read_whole(real, pid, addr, &size);
    if (result == -2)
        return real(PTRACE_SETREGSET, pid, addr, given);
    if (result < 0)
        return result;
    regset_size = size;
    if (given->iov_len >= size)
        return real(PTRACE_SETREGSET, pid, addr, given);
    memcpy(buffer, given->iov_base, given->iov_len);
    struct iovec whole = {buffer, size};
    return real(PTRACE_SETREGSET, pid, addr, &whole);
}

long ptrace(enum __ptrace_request request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    pid_t pid = va_arg(arguments, pid_t);
    void *addr = va_arg(arguments, void *);
    void *data = va_arg(arguments, void *);
    va_end(arguments);

    ptrace_function real = real_ptrace();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    struct iovec *given = data;
    if (request != PTRACE_SETREGSET || (size_t)addr != NT_X86_XSTATE || !given
        || (regset_size && given->iov_len >= regset_size))
        return real(request, pid, addr, data);
    if (__atomic_exchange_n(&busy, 1, __ATOMIC_ACQUIRE))
        return real(request, pid, addr, data);
    long result = write_short(real, pid, addr, given);
    int error = errno;
    __atomic_store_n(&busy, 0, __ATOMIC_RELEASE);
    errno = error;
    return result;
}
