// The machine's event trace.
#include "kernel/machine.h"

#include <cstring>

namespace tq58::sim {

Trace::Trace(size_t limit) : room_(limit) {}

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

uint32_t Trace::keep(Name &name)
{
    if (name.index == kNotKept) {
        name.index = static_cast<uint32_t>(names_.size());
        names_.emplace_back(name.text);
    }
    return name.index;
}

void Trace::keepPhrase(int64_t time, Name &thread, TraceVerb verb, Name &noun, uint32_t processor)
{
    const uint32_t threadIndex = keep(thread);
    records_.push_back(Record{time, threadIndex, uint32_t(verb), keep(noun), processor});
    --room_;
}

const char *Trace::verbText(uint32_t verb)
{
    switch (static_cast<TraceVerb>(verb)) {
    case TraceVerb::Set:
        return "set ";
    case TraceVerb::Run:
        return "run ";
    }
    return "? ";
}

void Trace::record(std::string_view text)
{
    record(text, {}, {});
}

void Trace::record(std::string_view first, std::string_view second, std::string_view third)
{
    Stamp stamp = stamp_ != nullptr ? stamp_(stampContext_) : Stamp{0, &unstamped_};
    hash_ = mixWord(hash_, static_cast<uint64_t>(stamp.time));
    hash_ = mixWord(hash_, stamp.thread->hash);
    mix(hash_, first.data(), first.size());
    if (!second.empty())
        mix(hash_, second.data(), second.size());
    if (!third.empty())
        mix(hash_, third.data(), third.size());
    hash_ = mixWord(hash_, '\n');
    ++count_;
    const size_t size = first.size() + second.size() + third.size();
    // Offsets are 32 bits: a trace that keeps more text than that keeps no more events.
    if (room_ != 0 && texts_.size() + size <= UINT32_MAX) {
        const uint32_t thread = keep(*stamp.thread);
        records_.push_back(
            Record{stamp.time, thread, kTextEvent, static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(size)});
        texts_.append(first).append(second).append(third);
        --room_;
    }
}

std::string Trace::text(size_t from) const
{
    std::string out;
    for (size_t i = from; i < records_.size(); ++i) {
        const Record &r = records_[i];
        out.append(std::to_string(r.time)).append(" ").append(names_[r.thread]).append(": ");
        if (r.verb == kTextEvent) {
            out.append(texts_, r.noun, r.detail);
        } else {
            out.append(verbText(r.verb)).append(names_[r.noun]);
            if (r.detail != kNoProcessor)
                out.append(" on processor ").append(std::to_string(r.detail));
        }
        out += '\n';
    }
    return out;
}

} // namespace tq58::sim
