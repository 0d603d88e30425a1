#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace syslog {

// Keeps a hostile or broken peer from flooding the log: the warnings and errors about the clients of
// one interface, and its refusals of new connections, are limited to `linesPerSecond` a second. The
// lines beyond that are only counted, and when their second is over one line tells how many there
// were. Below the limit every line is logged as it comes.
//
// Shared by the interface and its timer's pending wait, so that the wait may complete after the
// interface is gone; stop() ends the reporting.
class LogThrottle : public std::enable_shared_from_this<LogThrottle> {
public:
    static constexpr std::uint32_t linesPerSecond = 20;

    // `label` names the interface in the count's line.
    LogThrottle(boost::asio::io_context& io, std::string label);

    // True when a line may be logged now; false when it is to be counted instead. Any thread.
    bool admit();

    // Logs what is still counted and reports nothing more.
    void stop();

private:
    using Clock = std::chrono::steady_clock;

    void startWindowIfOver(Clock::time_point now); // `mutex` held
    void reportSuppressed();                       // `mutex` held
    void onTimer();

    std::mutex mutex;                // guards everything below
    boost::asio::steady_timer timer; // expires when the window of the first counted line is over
    std::string label;
    Clock::time_point windowStart;
    std::uint32_t admitted = 0;   // lines logged in the current window
    std::uint64_t suppressed = 0; // lines counted instead, not yet reported
    bool reportScheduled = false; // `timer` is waiting
    bool stopped = false;
};

} // namespace syslog
