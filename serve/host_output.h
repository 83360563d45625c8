// What serve has for one host and the host has not taken yet, with a bound
// on the memory it holds: bytes go straight to the socket when nothing
// waits before them, and only what the socket does not take is kept, in
// blocks that are given back as soon as they are sent.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>

namespace vesk32cli {

class HostOutput {
public:
    static constexpr std::size_t kBlockBytes = 16 << 10;

    // bound: the most memory the bytes kept may take, blocks counted whole.
    explicit HostOutput(std::size_t bound) : bound_(bound) {}

    enum class Result {
        Ok,      // sent, or kept until the socket has room
        Full,    // keeping them would pass the bound; nothing was kept
        Failed,  // the connection failed (errno tells why)
    };

    // Sends bytes after those kept before them.
    Result write(int fd, std::string_view bytes);
    // Sends what is kept, as far as the socket takes it.
    Result flush(int fd);

    // True while bytes are kept: watch the socket for room.
    bool waiting() const { return !blocks_.empty(); }
    // Bytes kept, and the memory they take.
    std::size_t pending() const;
    std::size_t held() const { return blocks_.size() * kBlockBytes; }
    // Lines kept (each ends in CR or BEL).
    std::size_t pendingLines() const;

private:
    struct Block {
        std::unique_ptr<char[]> bytes{new char[kBlockBytes]};
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    Result keep(std::string_view bytes);

    std::size_t bound_;
    std::deque<Block> blocks_;
};

} // namespace vesk32cli
