/*
 * Sends bytes to a socket in order without blocking, queueing what the socket does not take. While
 * the queue is empty, write sends at once and keep stores the remainder; while anything is queued,
 * write only appends and flush alone sends. Each queued block holds its unsent bytes between begin
 * and end, and a drained block is popped at once, so a non-empty queue means bytes are still owed.
 */
#include "host_output.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace vesk32cli {
namespace {

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE could
// end the process.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// The bytes the socket took now; 0 when it has no room, -1 on failure.
ssize_t sendNow(int fd, const iovec *pieces, std::size_t count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(pieces);
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t sent = sendmsg(fd, &message, kSendFlags);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

} // namespace

HostOutput::Result HostOutput::write(int fd, std::string_view bytes)
{
    if (bytes.empty())
        return Result::Ok;
    // Sending here would overtake the bytes already queued, even if the socket has room again.
    if (!blocks_.empty())
        return keep(bytes);
    const iovec piece{const_cast<char *>(bytes.data()), bytes.size()};
    const ssize_t sent = sendNow(fd, &piece, 1);
    if (sent < 0)
        return Result::Failed;
    // After a partial send, Full means the front of these bytes is already out, so the same bytes
    // cannot simply be written again.
    return keep(bytes.substr(static_cast<std::size_t>(sent)));
}

HostOutput::Result HostOutput::flush(int fd)
{
    while (!blocks_.empty()) {
        iovec pieces[64];
        std::size_t count = 0;
        for (auto block = blocks_.begin(); block != blocks_.end() && count < std::size(pieces); ++block, ++count)
            pieces[count] = {block->bytes.get() + block->begin, block->end - block->begin};
        ssize_t sent = sendNow(fd, pieces, count);
        if (sent < 0)
            return Result::Failed;
        // The pieces are never empty, so zero means a full socket; the rest waits for the next
        // flush.
        if (sent == 0)
            return Result::Ok;
        // What was sent is given back at once, block by block.
        while (sent > 0) {
            Block &front = blocks_.front();
            const auto taken = std::min(static_cast<std::size_t>(sent), front.end - front.begin);
            front.begin += taken;
            sent -= static_cast<ssize_t>(taken);
            if (front.begin == front.end)
                blocks_.pop_front();
        }
    }
    // The deque's own bookkeeping goes too once nothing waits.
    std::deque<Block>().swap(blocks_);
    return Result::Ok;
}

HostOutput::Result HostOutput::keep(std::string_view bytes)
{
    if (bytes.empty())
        return Result::Ok;
    const std::size_t room = blocks_.empty() ? 0 : kBlockBytes - blocks_.back().end;
    // Blocks to add, rounded up: with room for 100 bytes, 20000 bytes leave 19900, which take 2
    // blocks of 16384.
    const std::size_t more = bytes.size() > room ? (bytes.size() - room + kBlockBytes - 1) / kBlockBytes : 0;
    // Checked before anything is copied, so a refusal leaves the queue as it was.
    if ((blocks_.size() + more) * kBlockBytes > bound_)
        return Result::Full;
    while (!bytes.empty()) {
        if (blocks_.empty() || blocks_.back().end == kBlockBytes)
            blocks_.emplace_back();
        Block &last = blocks_.back();
        const std::size_t part = std::min(bytes.size(), kBlockBytes - last.end);
        std::copy_n(bytes.data(), part, last.bytes.get() + last.end);
        last.end += part;
        bytes.remove_prefix(part);
    }
    return Result::Ok;
}

std::size_t HostOutput::pending() const
{
    std::size_t total = 0;
    for (const Block &block : blocks_)
        total += block.end - block.begin;
    return total;
}

std::size_t HostOutput::pendingLines() const
{
    std::size_t lines = 0;
    // Only terminators count: a line whose start was already sent is included, an unfinished one
    // at the end is not.
    for (const Block &block : blocks_)
        lines += static_cast<std::size_t>(std::count_if(block.bytes.get() + block.begin, block.bytes.get() + block.end,
                                                        [](char byte) { return byte == '\r' || byte == '\a'; }));
    return lines;
}

} // namespace vesk32cli
