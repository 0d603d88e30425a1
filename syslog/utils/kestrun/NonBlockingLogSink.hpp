#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace kestrun {

// The log sink for a standard error that is a pipe or a socket, where the reader may stop reading:
// kestrun must not stop with it, least of all the signal thread that has to end the program. Each
// line is written whole without waiting, or dropped and counted; the next line that goes out is
// preceded by one that says how many were dropped. What reaches the reader is otherwise exactly what
// the colour sink writes to a pipe: the pattern's text without colours.
//
// A terminal or a file keeps the colour sink: neither fills up while kestrun runs.
class NonBlockingLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The sink for standard error when it is a pipe or a socket and can be written without waiting;
    // null otherwise.
    static std::shared_ptr<NonBlockingLogSink> forStandardError();

    ~NonBlockingLogSink() override;
    NonBlockingLogSink(const NonBlockingLogSink&) = delete;
    NonBlockingLogSink& operator=(const NonBlockingLogSink&) = delete;

    std::uint64_t droppedLines(); // not reported yet

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    enum class Kind { Pipe, Socket };

    // `fd` is owned: a pipe's own non-blocking descriptor, or a duplicate of a socket's.
    NonBlockingLogSink(int fd, Kind kind);

    bool writeWhole(std::string_view text); // false: the descriptor would have waited, or failed
    bool reportDropped();                   // the line about dropped lines, if any; false when it did not go

    int fd;
    Kind kind;
    std::uint64_t dropped = 0; // lines not written since the last report of them
};

} // namespace kestrun
