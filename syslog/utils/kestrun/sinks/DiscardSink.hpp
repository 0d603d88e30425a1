#pragma once

#include "syslog/utils/kestrun/sinks/Sink.hpp"

namespace kestrun {

// A sink that keeps nothing: the output of a run whose messages are only watched, as when the live view
// takes the terminal that standard output would print on. The chain in front of it still filters, so
// that the view sees what the output would show and the hidden counts stay true.
class DiscardSink : public Sink {
public:
    void setScheduler(Scheduler) override {}
    void write(std::string_view, std::string_view) override {}
    void writeBlocks(std::string_view, std::string_view, std::span<const std::size_t>) override {}
    void flush() override {}
    void abandon() override {}
    SinkFigures figures() const override { return {}; }
};

} // namespace kestrun
