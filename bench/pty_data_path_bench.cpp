// The anchor a Linux user would reach for: the same bytes written to the
// master of a pseudo-terminal pair in raw mode by one thread and read back
// from its slave, in reads of the write size, by another.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "data_path.h"
#include "data_path_benchmarks.h"

namespace tq58::bench {

namespace {

// Writes all of `bytes` in writes of writeSize; false on an error.
bool writeAll(int fd, std::span<const uint8_t> bytes, size_t writeSize)
{
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, std::min(writeSize, bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void BM_PtyDataPath(benchmark::State &state)
{
    const size_t writeSize = static_cast<size_t>(state.range(0));
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const std::vector<uint8_t> &bytes = DataPathPattern();
    std::vector<uint8_t> buffer(writeSize);
    WallClockThroughput wall;
    for (auto _ : state) {
        wall.start();
        bool wrote = true;
        std::thread writer([&] { wrote = writeAll(master, bytes, writeSize); });
        size_t checked = 0;
        while (checked < bytes.size()) {
            const ssize_t n = ::read(slave, buffer.data(), std::min(writeSize, bytes.size() - checked));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || std::memcmp(buffer.data(), bytes.data() + checked, static_cast<size_t>(n)) != 0)
                break;
            checked += static_cast<size_t>(n);
        }
        writer.join();
        wall.stop(bytes.size());
        if (!wrote || checked != bytes.size()) {
            state.SkipWithError("the bytes read back are not those written");
            break;
        }
    }
    ::close(slave);
    ::close(master);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    DataPathAnchors()[{DataPathAnchor::PseudoTerminal, writeSize}] = wall.bytesPerSecond();
}

} // namespace tq58::bench
