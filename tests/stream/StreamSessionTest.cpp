/*
 * Drives StreamSession through a subclass whose reads come from strings the test hands it, so each
 * case can script what a client sends, when the wait for input fails, and what reaches the message
 * and discard callbacks. runCase feeds a Case's Steps one by one through receive or end. After
 * each call it checks the answer and the octets left held. At the end it compares the delivered
 * texts, the discarded sizes, the counts of warning lines and the traffic record. The other tests
 * look at log order, window size, read errors and the peer and time passed to the callback.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "syslog/stream/StreamSession.hpp"

using boost::asio::ip::tcp;
using testing_support::LogCapture;

namespace {

const std::string client = "[Receiver] (Client TCP/127.0.0.1:999) ";
// Logged under OversizeAction::Disconnect; every case that expects it also expects the session to
// stop reading.
const std::string truncationWarning =
    client + "The message was truncated because it exceeded the maximum size allowed. The client will be "
             "disconnected to resynchronize.";
// Logged under OversizeAction::Skip, whose cases keep the session reading after the cut.
const std::string skipWarning = client + "The message was truncated because it exceeded the maximum size allowed. "
                                         "The rest of it has been skipped.";
// Logged after either warning, so runCase expects as many of these as warnings.
const std::string recommendation = client + "Recommendation: Check the stream splitter options, increase the "
                                            "maximum message size, or limit the size of messages on the client.";

// Per-case options: makeConfig copies all but limit into a TcpConfig, while limit goes to the
// session separately.
struct Settings {
    std::uint16_t maxMessageSize = 100;
    bool detectOctetCounting = true;
    syslog::TrafficLimit limit{};
    syslog::OversizeAction oversize = syslog::OversizeAction::Disconnect;
};

// A session whose transport is the test: every read hands over the octets the test has given it.
class FramingSession : public syslog::StreamSession {
public:
    // Builds the session for address:999 and calls onConnected under the base class's mutex, as an
    // opened connection would, so receive can drain at once.
    FramingSession(boost::asio::io_context& io, const syslog::TcpConfig& config, const syslog::TrafficLimit& limit,
                   syslog::SessionHandler onMessage, syslog::DiscardHandler onDiscarded,
                   std::string_view address = "127.0.0.1")
        : StreamSession(io, "TCP", tcp::endpoint(boost::asio::ip::make_address(address), 999), config,
                        {syslog::UnframedOctets::Window::PerThread, 64 * 1024, 8, true}, limit, std::move(onMessage),
                        std::move(onDiscarded)) {
        std::lock_guard lock(mutex);
        onConnected();
    }

    // Records each message as its text, with " (cut)" appended when truncated, and each discard as
    // its octet count, into vectors the caller owns and must keep alive as long as the session.
    FramingSession(boost::asio::io_context& io, const syslog::TcpConfig& config, const syslog::TrafficLimit& limit,
                   std::vector<std::string>& delivered, std::vector<std::uint64_t>& discarded)
        : FramingSession(
              io, config, limit,
              [&delivered](syslog::TimePoint, const syslog::AddrPort&,
                           std::span<const syslog::StreamMessage> messages) {
                  for (const auto& message : messages)
                      delivered.push_back(std::string(message.text) + (message.truncated ? " (cut)" : ""));
              },
              [&discarded](std::uint64_t octets) { discarded.push_back(octets); }) {}

    // Empty, so a session's decision to stop shows only in the bool that drain returns.
    void disconnect() override {}
    void finish() override {}

    // The client's octets reach the socket and the session takes its turn at reading them.
    bool receive(std::string_view octets) {
        std::lock_guard lock(mutex);
        // The view is stored, not copied; drain pulls from it through readSome, and a later
        // receive replaces whatever it left unread.
        pending = octets;
        // drain's answer is what Step::goesOn is compared with: whether the session keeps reading.
        return drain({}, std::nullopt);
    }

    // The wait for input ends with an error.
    bool end(const boost::system::error_code& error) {
        std::lock_guard lock(mutex);
        // Drains with the error set, so whatever is held gets its last pass; every case here
        // expects false.
        return drain(error, std::nullopt);
    }

    // Octets the session still holds unframed, compared with Step::fill after each call.
    std::size_t buffered() {
        std::lock_guard lock(mutex);
        return unframed.held().size();
    }

    std::size_t window() {
        std::lock_guard lock(mutex);
        return windowSize;
    }

    // A copy taken under the lock; runCase checks messagesAccepted and messagesRefused, the peer
    // test checks lastAccepted.
    syslog::HistoryRecord traffic() {
        std::lock_guard lock(mutex);
        return record;
    }

protected:
    void cancel() override {}

    // Acts as a non-blocking socket read: copies as much of pending as fits in room and reports
    // would_block once pending is empty, so one receive can feed several reads. Example: 16
    // pending octets against room for 9 give 9 now and 7 on the next call.
    std::size_t readSome(std::span<char> room, boost::system::error_code& error) override {
        if (pending.empty()) {
            error = boost::asio::error::would_block;
            return 0;
        }
        const auto octets = std::min(room.size(), pending.size());
        std::memcpy(room.data(), pending.data(), octets);
        pending.remove_prefix(octets);
        return octets;
    }

private:
    std::string_view pending; // what the client has sent and no read has taken yet
};

// TcpConfig fields not named in Settings keep their defaults.
syslog::TcpConfig makeConfig(const Settings& settings) {
    syslog::TcpConfig config;
    config.maxMessageSize = settings.maxMessageSize;
    config.detectOctetCounting = settings.detectOctetCounting;
    config.oversizeAction = settings.oversize;
    return config;
}

struct Step {
    std::string_view octets;         // used when `error` is clear and the text is not empty
    boost::system::error_code error; // set: the read fails
    bool goesOn;                     // onReadComplete's answer
    std::size_t fill;                // `fill` afterwards: the octets kept for the next read
};

// Each truncation logs a warning and the recommendation, so truncations is checked against both.
struct Case {
    std::string_view name;
    Settings settings;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> discarded;
    std::size_t truncations; // pairs of warnings
};

// success leaves a Step's wait unfailed, so the step sends its octets; the other three end the
// wait.
const boost::system::error_code success{};
const boost::system::error_code endOfStream = boost::asio::error::eof;
const boost::system::error_code aborted = boost::asio::error::operation_aborted;
const boost::system::error_code reset = boost::asio::error::connection_reset;

// standard allows 100 octets with octet counting and disconnects on oversize. small and
// smallNoOctetCounting shrink the maximum so short texts overflow it, and the skip settings skip
// the rest of the frame instead of disconnecting.
const Settings standard{};
const Settings small{10, true, {}};
const Settings smallNoOctetCounting{8, false, {}};
const Settings skipCounted{10, true, {}, syslog::OversizeAction::Skip};
const Settings skipDelimited{8, false, {}, syslog::OversizeAction::Skip};

// Feeds the case's reads to a session and checks what came out; `warning` is the first line logged
// for each truncation.
void runCase(const Case& c, const std::string& warning) {
    // All cases share one test, so the case name and step index are added to any failure message.
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    LogCapture capture;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> discarded;
    FramingSession session(io, makeConfig(c.settings), c.settings.limit, delivered, discarded);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "step " << i);
        const auto& step = c.steps[i];
        // With an error the step's text is ignored; without one, receive is called even for empty
        // text, whose read then reports would_block.
        const bool goesOn = step.error ? session.end(step.error) : session.receive(step.octets);
        EXPECT_EQ(goesOn, step.goesOn);
        EXPECT_EQ(session.buffered(), step.fill);
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(discarded, c.discarded);
    EXPECT_EQ(capture.count(warning), c.truncations);
    EXPECT_EQ(capture.count(recommendation), c.truncations);
    // Each delivered message counts as accepted and each discard as refused, so the record must
    // match the two vectors' sizes.
    const auto traffic = session.traffic();
    EXPECT_EQ(traffic.messagesAccepted, c.delivered.size());
    EXPECT_EQ(traffic.messagesRefused, c.discarded.size());
}

} // namespace

// In "counted frame split across reads", "11 <13>abc" is 10 octets of a frame announcing 11, so
// all 10 stay held; "defg" completes the body "<13>abcdefg", which is delivered, leaving 0. The
// end-of-stream cases show the last pass: an undelimited message is delivered, a bare length or a
// lone digit with LF is dropped, and a counted frame's partial body comes out cut.
TEST(StreamSessionTest, FramesReadsIntoMessages) {
    // Under smallNoOctetCounting the maximum is 8, so "<13>abcde" (9 octets) yields the cut
    // "<13>abcd", the session answers false and the last pass delivers "e". In "a large read is
    // framed one window at a time", with a window of 9, the first read takes "<13>a\n<13" and
    // frames "<13>a". The refill gives "<13>abcde", the cut leaves "e" for the last pass, and
    // "<13>z" is never reached.
    const Case cases[] = {
        {"two LF messages leave nothing", standard, {{"<13>a\n<13>b\n", success, true, 0}}, {"<13>a", "<13>b"}, {}, 0},
        {"counted frame split across reads",
         standard,
         {{"11 <13>abc", success, true, 10}, {"defg", success, true, 0}},
         {"<13>abcdefg"},
         {},
         0},
        {"remainder moves to the start",
         standard,
         {{"<13>a\n<13>b", success, true, 5}, {"\n", success, true, 0}},
         {"<13>a", "<13>b"},
         {},
         0},
        {"end of stream delivers an undelimited message",
         standard,
         {{"<13>partial", success, true, 11}, {"", endOfStream, false, 0}},
         {"<13>partial"},
         {},
         0},
        {"end of stream drops a length field",
         standard,
         {{"12", success, true, 2}, {"", endOfStream, false, 0}},
         {},
         {},
         0},
        {"end of stream drops a lone digit and LF",
         standard,
         {{"5\n", success, true, 2}, {"", endOfStream, false, 0}},
         {},
         {},
         0},
        {"end of stream cuts a counted frame",
         standard,
         {{"11 <13>abc", success, true, 10}, {"", endOfStream, false, 0}},
         {"<13>abc (cut)"},
         {},
         1},
        {"cancelled read still runs the last pass",
         standard,
         {{"<13>a", success, true, 5}, {"", aborted, false, 0}},
         {"<13>a"},
         {},
         0},
        {"read error runs the last pass",
         standard,
         {{"<13>a", success, true, 5}, {"", reset, false, 0}},
         {"<13>a"},
         {},
         0},
        {"maxSize exactly is delivered whole", small, {{"<13>abcdef", success, true, 0}}, {"<13>abcdef"}, {}, 0},
        {"maxSize + 1 is cut and the rest comes by the last pass",
         smallNoOctetCounting,
         {{"<13>abcde", success, false, 0}},
         {"<13>abcd (cut)", "e"},
         {},
         1},
        {"oversized octet count", small, {{"12 <13>abcdefgh", success, false, 0}}, {"<13>abcdef (cut)", "gh"}, {}, 1},
        {"a six-digit length fills the window",
         small,
         {{"123456 <13>abcde", success, false, 0}},
         {"<13>abcde (cut)"},
         {},
         1},
        {"a large read is framed one window at a time",
         smallNoOctetCounting,
         {{"<13>a\n<13>abcdefgh\n<13>z\n", success, false, 0}},
         {"<13>a", "<13>abcd (cut)", "e"},
         {},
         1},
        {"a frame that spans windows waits for the rest",
         smallNoOctetCounting,
         {{"<13>a\n<13>bc", success, true, 6}, {"d\n<13>e\n", success, true, 0}},
         {"<13>a", "<13>bcd", "<13>e"},
         {},
         0},
        {"limiter refusal goes to the discard callback",
         {100, true, {0, 10}},
         {{"<13>a\n<13>bcdefgh\n<13>c\n", success, true, 0}},
         {"<13>a", "<13>c"},
         {11},
         0},
        {"a refused truncated message still ends the session",
         {8, true, {0, 5}},
         {{"<13>abcdefgh\n", success, false, 0}},
         {"efgh"},
         {8},
         1},
    };
    // In the limiter cases, limit {0, 10} refuses the 11-octet "<13>bcdefgh", whose size reaches
    // the discard callback while "<13>a" and "<13>c" pass. Under {8, true, {0, 5}} the cut 8-octet
    // "<13>abcd" is refused, yet the session still stops and its last pass delivers "efgh".
    for (const auto& c : cases)
        runCase(c, truncationWarning);
}

// A message longer than the largest size is cut, the rest of its frame is skipped wherever the reads
// end, and what the client sent after it is framed as ever: nothing skipped is delivered.
TEST(StreamSessionTest, SkipsTheRestOfAnOversizedFrameAndGoesOn) {
    // In the first case, "14 <13>abcdefghij" announces 14 octets. The first 10, "<13>abcdef", are
    // delivered cut, "ghij" is skipped, and "5 <13>b" right after is framed as usual. In "the rest
    // looks like frames", the 17-octet body "<13>abcdef5 <13>x" hides "5 <13>x" inside the skipped
    // rest. fill stays 0 while skipping; the one fill of 5 is the undelimited "<13>b" kept for the
    // end of the stream.
    const Case cases[] = {
        {"counted: the next frame glued right after, in the same read",
         skipCounted,
         {{"5 <13>a14 <13>abcdefghij5 <13>b", success, true, 0}},
         {"<13>a", "<13>abcdef (cut)", "<13>b"},
         {},
         1},
        {"counted: the cut frame ends two reads later",
         skipCounted,
         {{"14 <13>abcdefg", success, true, 0}, {"hi", success, true, 0}, {"j5 <13>b", success, true, 0}},
         {"<13>abcdef (cut)", "<13>b"},
         {},
         1},
        {"counted: the rest looks like frames but is skipped",
         skipCounted,
         {{"17 <13>abcdef5 <13>x", success, true, 0}, {"5 <13>b", success, true, 0}},
         {"<13>abcdef (cut)", "<13>b"},
         {},
         1},
        {"counted: the connection closes while skipping",
         skipCounted,
         {{"14 <13>abcdefg", success, true, 0}, {"", endOfStream, false, 0}},
         {"<13>abcdef (cut)"},
         {},
         1},
        {"counted: a six-digit length is cut like any other",
         skipCounted,
         {{"100000 <13>abcdefghij", success, true, 0}, {"", endOfStream, false, 0}},
         {"<13>abcdef (cut)"},
         {},
         1},
        {"counted: an undelimited message is skipped to its delimiter",
         skipCounted,
         {{"<13>abcdefghijkl\n5 <13>b", success, true, 0}},
         {"<13>abcdef (cut)", "<13>b"},
         {},
         1},
        {"delimited: the next message right after the delimiter",
         skipDelimited,
         {{"<13>abcdefgh\n<13>b\n", success, true, 0}},
         {"<13>abcd (cut)", "<13>b"},
         {},
         1},
        {"delimited: the delimiter comes two reads later",
         skipDelimited,
         {{"<13>abcdefg", success, true, 0}, {"hij", success, true, 0}, {"k\r\n<13>b\n", success, true, 0}},
         {"<13>abcd (cut)", "<13>b"},
         {},
         1},
        {"delimited: the connection closes while skipping",
         skipDelimited,
         {{"<13>abcdefg", success, true, 0}, {"hij", success, true, 0}, {"", endOfStream, false, 0}},
         {"<13>abcd (cut)"},
         {},
         1},
        {"delimited: two oversized messages in a row",
         skipDelimited,
         {{"<13>abcdefgh\n<13>ijklmnop\n<13>b", success, true, 5}, {"", endOfStream, false, 0}},
         {"<13>abcd (cut)", "<13>ijkl (cut)", "<13>b"},
         {},
         2},
        {"a cut message refused by the limit is skipped all the same",
         {10, true, {0, 5}, syslog::OversizeAction::Skip},
         {{"<13>abcdefgh\n<13>c\n", success, true, 0}},
         {"<13>c"},
         {10},
         1},
    };
    // In "the delimiter comes two reads later", the skip runs through "efg", "hij" and "k" up to
    // the CR LF, so no piece of the oversized message comes out as a message of its own. In the
    // last case the 10-octet cut is refused, yet the skip still applies and "<13>c" follows.
    for (const auto& c : cases)
        runCase(c, skipWarning);
}

// Besides the warnings, one line names the option that lets longer messages through.
TEST(StreamSessionTest, SkippedRestIsExplainedWithTheMaximumSize) {
    LogCapture capture;
    boost::asio::io_context io;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> discarded;
    FramingSession session(io, makeConfig(skipDelimited), {}, delivered, discarded);
    // Drops what was logged while the session was set up, so the expected lines start with this
    // read.
    capture.clear();
    EXPECT_TRUE(session.receive("<13>abcdefgh\n"));
    // The 13 octets read, the 8-octet cut message, the two warnings, then a line naming the
    // maximum and the option that raises it.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   client + "13 octet(s) have been received.",
                                   client + "A message has been received (8 octet(s)).",
                                   skipWarning,
                                   recommendation,
                                   client + "Messages of up to 8 octets are accepted: raise --max-len (at most 65515) "
                                            "to receive longer ones.",
                               }));
}

// For a maximum of 100, delimited framing expects one octet beyond it, octet counting six, and
// Skip one more than counting.
TEST(StreamSessionTest, WindowHoldsOneLargestFrame) {
    boost::asio::io_context io;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> discarded;
    FramingSession counting(io, makeConfig({100, true, {}}), {}, delivered, discarded);
    FramingSession delimited(io, makeConfig({100, false, {}}), {}, delivered, discarded);
    FramingSession skipping(io, makeConfig({100, true, {}, syslog::OversizeAction::Skip}), {}, delivered, discarded);
    EXPECT_EQ(counting.window(), 106u);
    EXPECT_EQ(delimited.window(), 101u);
    EXPECT_EQ(skipping.window(), 107u); // room for a six-digit length field
}

// The warnings come after the cut message and before what the last pass delivers.
TEST(StreamSessionTest, TruncationIsReportedBeforeTheLastPass) {
    LogCapture capture;
    boost::asio::io_context io;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> discarded;
    FramingSession session(io, makeConfig(smallNoOctetCounting), {}, delivered, discarded);
    capture.clear();
    // "<13>abcde" is 9 octets over a maximum of 8. The 8-octet cut is logged first, then the two
    // warnings, then the 1-octet "e" from the last pass.
    EXPECT_FALSE(session.receive("<13>abcde"));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   client + "9 octet(s) have been received.",
                                   client + "A message has been received (8 octet(s)).",
                                   truncationWarning,
                                   recommendation,
                                   client + "A message has been received (1 octet(s)).",
                               }));
}

// End of stream and a cancelled wait log nothing, even at debug level; a reset logs the system
// error's code and text.
TEST(StreamSessionTest, ReportsReadErrorsButNotTheEndOfTheStream) {
    struct ErrorCase {
        boost::system::error_code error;
        std::vector<std::string> lines;
    };
    const ErrorCase cases[] = {
        {endOfStream, {}},
        {aborted, {}},
        {reset, {client + "Error (104) has occured: Connection reset by peer"}},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        std::vector<std::string> delivered;
        std::vector<std::uint64_t> discarded;
        FramingSession session(io, makeConfig(standard), {}, delivered, discarded);
        LogCapture capture(spdlog::level::debug);
        // Every one of these errors ends the session.
        EXPECT_FALSE(session.end(c.error));
        EXPECT_EQ(capture.texts(), c.lines);
    }
}

TEST(StreamSessionTest, MessageCarriesThePeerAndOneTimeForLimiterAndCallback) {
    boost::asio::io_context io;
    syslog::AddrPort seenPeer;
    syslog::TimePoint seenTime{};
    // The address given here, with port 999 from the endpoint, is what the callback must receive
    // as the peer.
    FramingSession session(
        io, syslog::TcpConfig{}, {},
        [&seenPeer, &seenTime](syslog::TimePoint at, const syslog::AddrPort& from,
                               std::span<const syslog::StreamMessage>) {
            seenPeer = from;
            seenTime = at;
        },
        [](std::uint64_t) {}, "192.0.2.7");
    session.receive("<13>a\n");
    const auto record = session.traffic();
    // The callback gets the peer as an address key, not as a boost address.
    EXPECT_EQ(seenPeer.address, syslog::makeAddressKey(boost::asio::ip::make_address("192.0.2.7")));
    EXPECT_EQ(seenPeer.port, 999);
    // One time serves both the callback and the record's lastAccepted; the inequality below shows
    // it was set.
    EXPECT_EQ(seenTime, record.lastAccepted);
    EXPECT_NE(seenTime, syslog::TimePoint{});
}
