// The machine's event trace.
#include "kernel/machine.h"

#include <cstring>

namespace tq58::sim {

Trace::Trace(size_t limit) : limit_(limit) {}

// An event's hash is FNV-1a over its time, the hash of its thread's name and
// its text.
namespace {

constexpr uint64_t kFnvBasis = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Eight bytes a step. A shorter tail is read without a loop or a branch per
// length: two overlapping 4-byte loads (4 to 7 bytes) or its first, middle
// and last byte (1 to 3), which together cover every byte, with the length
// in the top byte.
__attribute__((always_inline)) inline void mix(uint64_t &hash, const void *data, size_t size)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * kFnvPrime;
    }
    if (i == size)
        return;
    const unsigned char *tail = bytes + i;
    const size_t length = size - i;
    uint64_t word;
    if (length >= 4) {
        uint32_t low, high;
        std::memcpy(&low, tail, 4);
        std::memcpy(&high, tail + length - 4, 4);
        word = low | (uint64_t(high) << 32);
    } else {
        word = tail[0] | (uint64_t(tail[length / 2]) << 8) | (uint64_t(tail[length - 1]) << 16);
    }
    hash = (hash ^ word ^ (uint64_t(length) << 56)) * kFnvPrime;
}

} // namespace

uint64_t Trace::nameHash(std::string_view name)
{
    uint64_t hash = kFnvBasis;
    mix(hash, name.data(), name.size());
    return hash;
}

void Trace::record(std::string_view text)
{
    record(text, {}, {});
}

void Trace::record(std::string_view first, std::string_view second, std::string_view third)
{
    Stamp stamp;
    if (stamp_ != nullptr)
        stamp = stamp_(stampContext_);
    else
        stamp.threadHash = nameHash({});
    hash_ = (hash_ ^ static_cast<uint64_t>(stamp.time)) * kFnvPrime;
    hash_ = (hash_ ^ stamp.threadHash) * kFnvPrime;
    mix(hash_, first.data(), first.size());
    if (!second.empty())
        mix(hash_, second.data(), second.size());
    if (!third.empty())
        mix(hash_, third.data(), third.size());
    hash_ = (hash_ ^ '\n') * kFnvPrime;
    ++count_;
    if (events_.size() < limit_) {
        TraceEvent event;
        event.time = stamp.time;
        event.thread = stamp.thread;
        event.text.reserve(first.size() + second.size() + third.size());
        event.text.append(first).append(second).append(third);
        events_.push_back(std::move(event));
    }
}

std::string Trace::text(size_t from) const
{
    std::string out;
    for (size_t i = from; i < events_.size(); ++i) {
        out += std::to_string(events_[i].time) + " " + events_[i].thread + ": " + events_[i].text + "\n";
    }
    return out;
}

} // namespace tq58::sim
