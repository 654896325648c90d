// The machine's event trace.
#include "kernel/machine.h"

namespace tq58::sim {

Trace::Trace(size_t limit) : limit_(limit) {}

void Trace::record(std::string text)
{
    TraceEvent event;
    if (stamp_) {
        auto [time, thread] = stamp_();
        event.time = time;
        event.thread = std::move(thread);
    }
    event.text = std::move(text);
    // FNV-1a over time, thread and text.
    auto mix = [this](const void *data, size_t size) {
        auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) {
            hash_ ^= bytes[i];
            hash_ *= 1099511628211ULL;
        }
    };
    mix(&event.time, sizeof event.time);
    mix(event.thread.data(), event.thread.size());
    mix("|", 1);
    mix(event.text.data(), event.text.size());
    mix("\n", 1);
    ++count_;
    if (events_.size() < limit_)
        events_.push_back(std::move(event));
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
