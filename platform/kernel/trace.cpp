// The machine's event trace.
#include "kernel/machine.h"

#include <cstring>
#include <tuple>

namespace tq58::sim {

Trace::Trace(size_t limit) : limit_(limit) {}

// FNV-1a over time, thread and text, eight bytes a step (a shorter tail
// counts its length in the top byte).
// Inlined into record(): it runs several times per event, mostly on a word or less.
__attribute__((always_inline)) inline void Trace::mix(const void *data, size_t size)
{
    auto *bytes = static_cast<const unsigned char *>(data);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash_ = (hash_ ^ word) * 1099511628211ULL;
    }
    if (i < size) {
        const size_t tail = size - i;
        uint64_t word = 0;
        // Copies of a constant size compile to plain loads.
        switch (tail) {
        case 7: std::memcpy(&word, bytes + i, 7); break;
        case 6: std::memcpy(&word, bytes + i, 6); break;
        case 5: std::memcpy(&word, bytes + i, 5); break;
        case 4: std::memcpy(&word, bytes + i, 4); break;
        case 3: std::memcpy(&word, bytes + i, 3); break;
        case 2: std::memcpy(&word, bytes + i, 2); break;
        default: std::memcpy(&word, bytes + i, 1); break;
        }
        hash_ = (hash_ ^ word ^ (uint64_t(tail) << 56)) * 1099511628211ULL;
    }
}

void Trace::record(std::string_view text) { record(text, {}, {}); }

void Trace::record(std::string_view first, std::string_view second, std::string_view third)
{
    int64_t time = 0;
    std::string_view thread;
    if (stamp_ != nullptr)
        std::tie(time, thread) = stamp_(stampContext_);
    hash_ = (hash_ ^ static_cast<uint64_t>(time)) * 1099511628211ULL;
    mix(thread.data(), thread.size());
    hash_ = (hash_ ^ '|') * 1099511628211ULL;
    mix(first.data(), first.size());
    if (!second.empty())
        mix(second.data(), second.size());
    if (!third.empty())
        mix(third.data(), third.size());
    hash_ = (hash_ ^ '\n') * 1099511628211ULL;
    ++count_;
    if (events_.size() < limit_) {
        TraceEvent event;
        event.time = time;
        event.thread = thread;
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
