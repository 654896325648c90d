// The machine's event trace: what ran, in order, stamped with virtual time
// and the logical thread. It holds no addresses, so the same seed gives the
// same trace in every run; tests compare traces or their hashes.
//
// Events are kept as fixed-size records; the text of an event is put
// together only when the trace is read. The scheduler's own events (a set
// event, a switch) are phrases of a verb and an interned name, hashed as a
// few words, so that the hot paths pay neither for text nor for a byte-wise
// hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/machine.h"

namespace tq58::sim {

// The verbs of phrase events, each with its text (Trace::verbText).
enum class TraceVerb : uint32_t {
    Set,   // "set <object>"
    Run,   // "run <thread>", with the processor's number on a machine with several
};

class Trace {
public:
    explicit Trace(size_t limit);

    // A name that events refer to (a thread's, an object's): its hash stands
    // for it in the trace's hash, and the trace copies its text once, when
    // the first kept event names it. The text is its owner's, which must
    // outlive the name and stay put.
    static constexpr uint32_t kNotKept = ~uint32_t(0);
    struct Name {
        uint64_t hash = 0;
        uint32_t index = kNotKept; // in the trace's names, once kept
        std::string_view text;
    };
    static Name name(std::string_view text) { return Name{nameHash(text), kNotKept, text}; }
    static uint64_t nameHash(std::string_view text);

    // What stamps an event: its time and thread.
    struct Stamp {
        int64_t time = 0; // interrupt time, 100 ns units
        Name *thread = nullptr;
    };

    // Any subsystem may add its own events. The text is the concatenation of
    // the parts (so callers need not build it).
    void record(std::string_view text);
    void record(std::string_view first, std::string_view second, std::string_view third = {});
    // A phrase event: verb and noun, and for Run the processor (kNoProcessor
    // on a machine with one).
    static constexpr uint32_t kNoProcessor = ~uint32_t(0);
    void record(Stamp stamp, TraceVerb verb, Name &noun, uint32_t processor = kNoProcessor)
    {
        hash_ = mixWord(hash_, static_cast<uint64_t>(stamp.time));
        hash_ = mixWord(hash_, stamp.thread->hash);
        hash_ = mixWord(hash_, noun.hash ^ (uint64_t(verb) << 32 | processor));
        ++count_;
        if (room_ != 0)
            keepPhrase(stamp.time, *stamp.thread, verb, noun, processor);
    }

    // Covers every event ever recorded, kept or not.
    uint64_t hash() const { return hash_; }
    uint64_t count() const { return count_; }
    // The kept events from the from-th on, one a line: "<time> <thread>: <text>".
    std::string text(size_t from = 0) const;

    // Set by the machine: where time and thread come from.
    using StampSource = Stamp (*)(void *context);
    void setStamp(StampSource stamp, void *context)
    {
        stamp_ = stamp;
        stampContext_ = context;
    }

private:
    static constexpr uint64_t kFnvPrime = 1099511628211ULL;
    static uint64_t mixWord(uint64_t hash, uint64_t word) { return (hash ^ word) * kFnvPrime; }
    static const char *verbText(uint32_t verb);
    uint32_t keep(Name &name);
    void keepPhrase(int64_t time, Name &thread, TraceVerb verb, Name &noun, uint32_t processor);

    // One kept event, 24 bytes. A phrase names its noun; a text event's
    // text lies in texts_ at noun, detail bytes long.
    static constexpr uint32_t kTextEvent = ~uint32_t(0);
    struct Record {
        int64_t time;
        uint32_t thread; // names_ index
        uint32_t verb;   // TraceVerb, or kTextEvent
        uint32_t noun;   // names_ index, or the text's offset in texts_
        uint32_t detail; // the processor of Run, or the text's length
    };

    size_t room_; // for more kept events
    std::vector<Record> records_;
    std::vector<std::string> names_;
    std::string texts_;
    uint64_t hash_ = 1469598103934665603ULL;
    uint64_t count_ = 0;
    StampSource stamp_ = nullptr;
    void *stampContext_ = nullptr;
    Name unstamped_ = name({}); // the thread of events recorded with no stamp source
};

} // namespace tq58::sim
