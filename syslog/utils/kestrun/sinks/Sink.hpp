#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace kestrun {

// Why a broker did not take a message that a sink handed it: it was not acknowledged in time, it is
// larger than the broker takes, its topic or partition is missing or not allowed, or anything else.
enum class DeliveryFailure : std::uint8_t { Timeout, TooLarge, Topic, Other };
constexpr std::size_t deliveryFailureKinds = 4;
// As the metrics label it.
constexpr std::string_view deliveryFailureName(DeliveryFailure failure) {
    switch (failure) {
    case DeliveryFailure::Timeout:
        return "timeout";
    case DeliveryFailure::TooLarge:
        return "too_large";
    case DeliveryFailure::Topic:
        return "topic";
    case DeliveryFailure::Other:
        break;
    }
    return "other";
}

// What a sink that hands messages to brokers knows beyond what it has written: what the brokers gave up on,
// what waits, and whether a broker answers.
struct DeliveryFigures {
    std::array<std::uint64_t, deliveryFailureKinds> failed{}; // by DeliveryFailure
    std::uint64_t queued = 0;                                 // handed to the client, neither delivered nor failed yet
    bool brokerUp = false;                                    // some broker of the cluster answers now

    std::uint64_t failedTotal() const {
        std::uint64_t sum = 0;
        for (const auto count : failed)
            sum += count;
        return sum;
    }
};

// What a sink has done so far. Each figure is a count on its own, read from any thread.
struct SinkFigures {
    std::uint64_t messagesWritten = 0;
    std::uint64_t octetsWritten = 0;
    std::uint64_t writeWaits = 0;        // times a write waited: for a slow reader, or to retry a failed write
    std::uint64_t writeErrors = 0;       // system calls that failed (open, write, making a folder)
    std::uint64_t openFiles = 0;         // files open now; 0 for a sink without files
    std::uint64_t unwrittenMessages = 0; // given up on: at a stop, or after the sink failed for good
    std::uint64_t unwrittenOctets = 0;
    std::optional<DeliveryFigures> delivery; // a sink that delivers to brokers
};

// Where formatted messages go. A sink takes whole messages (a block, a JSON line) and owns how they
// leave: buffering, flushing, waiting for a slow reader, reopening and retrying. It knows nothing of
// syslog: a message is octets, and `route` names which of the sink's destinations it goes to (the path
// of a file; empty for a sink with one destination).
//
// write() and writeBlocks() may be called from any number of threads; each message is written whole and the messages of
// one route in the order written. When the sink cannot take more (its buffer is full and its reader
// does not read, or its writes keep failing), write() waits: the reception behind it waits with it.
class Sink {
public:
    // Runs `task` on the event loop after `delay` (at once: zero), behind the work already waiting there.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

    virtual ~Sink() = default;

    // Without a scheduler every message is written at once.
    virtual void setScheduler(Scheduler scheduler) = 0;

    virtual void write(std::string_view route, std::string_view message) = 0;
    // Writes the messages laid out one after another in `blocks`, each ending at the offset that `ends`
    // gives (in order; the last is the size of `blocks`), as write() would write them one by one.
    virtual void writeBlocks(std::string_view route, std::string_view blocks, std::span<const std::size_t> ends) {
        std::size_t begin = 0;
        for (const auto end : ends) {
            write(route, blocks.substr(begin, end - begin));
            begin = end;
        }
    }
    // Writes what is buffered, waiting as write() does.
    virtual void flush() = 0;
    // Stops waiting: a wait in progress ends, and from now on what cannot be written at once is given
    // up and counted. Safe from any thread, at any time.
    virtual void abandon() = 0;
    // Closes every destination that can be reopened; each is opened again at its next write (a file
    // renamed by a log rotation is left, and a new one made). Safe from any thread.
    virtual void reopen() {}

    virtual SinkFigures figures() const = 0;
};

} // namespace kestrun
