/*
 * Tests kestrun::makeFigures, which turns the receivers' per-interface reports, plus optional
 * counts of messages hidden by display filters, into figures. The reception report, the metrics
 * exposition and the live view all read these figures. The helpers build reports and session
 * records at fixed times. The first tests check each derived count and the typed reasons. The last
 * lays out all three outputs from one snapshot and reads the same five numbers back from each with
 * regular expressions, so a change to one output's wording or to a figure's source must keep them
 * in step.
 */
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "syslog/utils/kestrun/Figures.hpp"
#include "syslog/utils/kestrun/ReceptionReport.hpp"
#include "syslog/utils/kestrun/metrics/Exposition.hpp"
#include "syslog/utils/kestrun/output/HiddenCounts.hpp"
#include "syslog/utils/kestrun/output/TextNormalizer.hpp"
#include "syslog/utils/kestrun/view/LiveLayout.hpp"
#include "syslog/utils/kestrun/view/LiveModel.hpp"

namespace {

using kestrun::Availability;
using kestrun::HandshakeFailure;
using kestrun::ProxyRefusal;
using kestrun::Refusal;
using syslog::InterfaceId;
using syslog::InterfaceKind;
using syslog::InterfaceReport;
using syslog::TimePoint;

// Whole seconds are scaled by ticksPerSecond into wall-clock ticks; at(10) is the moment every
// report here is taken.
TimePoint at(int seconds) {
    return TimePoint{syslog::WallClock::duration(seconds * syslog::ticksPerSecond)};
}

syslog::AddressKey address(unsigned last) {
    return syslog::AddressKey::fromIPv4(0x0A000000u + last); // 10.0.0.last
}

enum class Session { Handshake, Established, Ended };

// Handshake leaves started and ended unset, Established sets only started, and Ended sets both;
// the cases rely on these three shapes to tell open sessions from closed ones. Every record uses
// port 40000, so sessions differ only by address and state.
syslog::HistoryRecord session(unsigned last, Session state, std::uint64_t refused = 0) {
    syslog::HistoryRecord record;
    record.peer = {address(last), 40000};
    if (state != Session::Handshake) record.started = at(1);
    if (state == Session::Ended) record.ended = at(2);
    record.messagesRefused = refused;
    return record;
}

// The label is the kind's name, a slash and the endpoint. The figures are expected to give back
// the endpoint alone while keeping the whole label.
InterfaceReport interfaceReport(InterfaceKind kind, std::uint32_t id, const std::string& endpoint) {
    InterfaceReport report;
    report.status.kind = kind;
    report.status.id = InterfaceId{id};
    report.status.label = std::string(syslog::kindName(kind)) + "/" + endpoint;
    report.status.created = at(0);
    report.taken = at(10);
    return report;
}

// Each derived count from the counters and records that define it, once.
TEST(Figures, DerivedCounts) {
    struct Case {
        std::string_view name;
        InterfaceReport report;
        std::uint64_t open = 0;
        std::uint64_t cut = 0;
        std::vector<std::pair<unsigned, std::uint64_t>> peerRefusals; // address, refused; busiest first
    };
    // The UDP cut count must come from datagramsCut and the TCP one from truncations. Each report
    // sets the other counter to 99, so reading the wrong one fails.
    auto udp = interfaceReport(InterfaceKind::Udp, 1, "0.0.0.0:514");
    udp.status.datagramsCut = 4;
    udp.status.truncations = 99; // not a UDP count
    udp.peers = {session(1, Session::Established, 2)};
    udp.totals = {{address(1), 5, 50, 0, 0, 0}};
    // Refusals per address add up from two places. Address 1 has 2 in its session and 1 in the
    // refused list, 3 in all; address 2 has 3 from the list alone. Both therefore show 3, listed
    // as address 1 then 2.
    udp.refused = {{address(2), 3, at(1)}, {address(1), 1, at(1)}};

    auto tcp = interfaceReport(InterfaceKind::Tcp, 2, "0.0.0.0:601");
    tcp.status.truncations = 6;
    tcp.status.datagramsCut = 99; // not a stream count
    // Address 1 has one ended and one established session and address 2 one established, so 2
    // connections are open. Address 1's refusals sum to 1 from the ended session. Both addresses
    // have 9 messages in their totals and come out in address order.
    tcp.peers = {session(1, Session::Ended, 1), session(1, Session::Established), session(2, Session::Established)};
    tcp.totals = {{address(2), 9, 90, 0, 0, 0}, {address(1), 9, 90, 0, 0, 0}};

    // A client in its handshake holds a connection and a place within the client limit.
    auto tls = interfaceReport(InterfaceKind::Tls, 3, "[::1]:6514");
    // The handshake and the established session count as open, 2 in all. The ended session does
    // not, though its address still appears among the peers with 0 refused.
    tls.peers = {session(3, Session::Handshake), session(4, Session::Established), session(5, Session::Ended)};

    const Case cases[] = {
        {"UDP: datagrams cut, no connections; refusals of the limit and the rules per address",
         udp,
         0,
         4,
         {{1, 3}, {2, 3}}},
        {"TCP: frames cut; ended sessions are not open; ties by address", tcp, 2, 6, {{1, 1}, {2, 0}}},
        {"TLS: handshakes in progress are open", tls, 2, 0, {{3, 0}, {4, 0}, {5, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null hidden-count pointer means no display filters, so hidden must be empty rather
        // than 0.
        const auto figures = kestrun::makeFigures({c.report}, nullptr).interfaces.at(0);
        EXPECT_EQ(figures.connectionsOpen, c.open);
        EXPECT_EQ(figures.cut, c.cut);
        std::vector<std::pair<unsigned, std::uint64_t>> refusals;
        // The last octet passed to address() is read back as the low byte of the key's low field,
        // which identifies each peer in the expected list.
        for (const auto& peer : figures.peers)
            refusals.emplace_back(static_cast<unsigned>(peer.address.low & 0xFF), peer.refused);
        EXPECT_EQ(refusals, c.peerRefusals);
        EXPECT_FALSE(figures.hidden) << "no display filters";
    }
    EXPECT_EQ(kestrun::makeFigures({udp}, nullptr).interfaces[0].busiestPeers(5).size(), 1u)
        << "an address refused by the rules alone is no busy peer";
}

// The counters that have a reason carry it as a type, and the hidden count is joined by id, not by label.
TEST(Figures, ReasonsAndHiddenCountsByInterfaceId) {
    // Each reason counter gets its own value, so a swap of two reasons shows. Denied maps to
    // AccessRules and dropped to PeerLimit, and the three handshake failures sum to 3+4+5 = 12.
    auto tls = interfaceReport(InterfaceKind::Tls, 7, "127.0.0.1:6514");
    tls.status.messagesDenied = 1;
    tls.status.messagesDropped = 2;
    tls.status.octetsDenied = 10;
    tls.status.octetsDropped = 20;
    tls.status.handshakesWithoutCertificate = 3;
    tls.status.handshakesCertificateRefused = 4;
    tls.status.handshakesFailedOtherwise = 5;
    tls.status.proxy = true;
    tls.status.connectionsNotFromBalancer = 6;
    tls.status.proxyHeadersRefused = 8;
    auto twin = tls; // the same label, another interface (the first one was replaced)
    twin.status.id = InterfaceId{8};
    // The unavailable report must come out as Blocked, with messagesAccepted shown as 0 although
    // its status says 5.
    auto blocked = interfaceReport(InterfaceKind::Udp, 9, "0.0.0.0:514");
    blocked.available = false;
    blocked.status.messagesAccepted = 5; // not to be trusted: the copy was not taken

    kestrun::HiddenCounts hidden;
    // Two messages are hidden for interface 7 and none for 8, which shares its label; 8 must
    // therefore show 0, not 2.
    hidden.count(InterfaceId{7});
    hidden.count(InterfaceId{7});
    const auto figures = kestrun::makeFigures({tls, twin, blocked}, &hidden).interfaces;
    ASSERT_EQ(figures.size(), 3u);
    const auto& f = figures[0];
    EXPECT_EQ(f.messagesRefused[Refusal::AccessRules], 1u);
    EXPECT_EQ(f.messagesRefused[Refusal::PeerLimit], 2u);
    EXPECT_EQ(f.octetsRefused[Refusal::AccessRules], 10u);
    EXPECT_EQ(f.octetsRefused[Refusal::PeerLimit], 20u);
    EXPECT_EQ(f.failedHandshakes[HandshakeFailure::NoCertificate], 3u);
    EXPECT_EQ(f.failedHandshakes[HandshakeFailure::CertificateRefused], 4u);
    EXPECT_EQ(f.failedHandshakes[HandshakeFailure::Other], 5u);
    EXPECT_EQ(f.failedHandshakes.total(), 12u);
    EXPECT_EQ(f.proxyRefusals[ProxyRefusal::NotFromBalancer], 6u);
    EXPECT_EQ(f.proxyRefusals[ProxyRefusal::BadHeader], 8u);
    EXPECT_EQ(f.endpoint, "127.0.0.1:6514");
    EXPECT_EQ(f.hidden, std::optional<std::uint64_t>(2));
    EXPECT_EQ(figures[1].hidden, std::optional<std::uint64_t>(0)) << "same label, other interface";
    EXPECT_EQ(figures[2].availability, Availability::Blocked);
    EXPECT_EQ(figures[2].messagesAccepted, 0u);
    EXPECT_EQ(figures[2].label, "UDP/0.0.0.0:514");
}

// What one interface's line of each output says: open connections, cut, refused by the rules and by the
// per-peer limit, hidden. Nothing set: the output does not show it.
struct Shown {
    std::optional<std::uint64_t> open, cut, byRules, byPeerLimit, hidden;
    bool operator==(const Shown&) const = default;
};

// gtest uses this overload to print a Shown in failure messages; an unset value prints as "-".
void PrintTo(const Shown& shown, std::ostream* out) {
    const auto text = [](const std::optional<std::uint64_t>& value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    *out << "open " << text(shown.open) << ", cut " << text(shown.cut) << ", by rules " << text(shown.byRules)
         << ", by peer limit " << text(shown.byPeerLimit) << ", hidden " << text(shown.hidden);
}

// Returns group 1 of the first match as an integer, or nothing when the pattern does not match.
// Every pattern here captures only digits in that group.
std::optional<std::uint64_t> number(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
    return std::stoull(match[1].str());
}

// Joins every report line that mentions the label, so figures spread over several lines for one
// interface are searched together. The report has no wording for open connections, so open stays
// unset.
Shown fromReport(const std::vector<std::string>& lines, const std::string& label) {
    std::string text;
    for (const auto& line : lines)
        if (line.find(label) != std::string::npos) text += line + "\n";
    Shown shown;
    // The cut wording may or may not include "message(s)"; the pattern reads either form.
    shown.cut = number(text, R"((\d+) (?:message\(s\) )?cut to the maximum message size)");
    shown.byRules = number(text, R"(refused: (\d+) by the access rules)");
    shown.byPeerLimit = number(text, R"((\d+) by the per-peer limit)");
    shown.hidden = number(text, R"((\d+) message\(s\) hidden by the display filters)");
    return shown;
}

// The labels text begins with "{" and the endpoints hold brackets and dots, so these are escaped
// before the text goes into a regex. The leading newline ties the name to the start of a line.
// Since the pattern closes the label set right after the labels or the reason, a series with other
// labels does not match.
Shown fromMetrics(const std::string& text, const std::string& labels) {
    const auto sample = [&](const std::string& name, const std::string& reason = "") {
        auto pattern = name + std::regex_replace(labels, std::regex(R"([\[\]\.{}])"), R"(\$&)");
        if (!reason.empty()) pattern += ",reason=\"" + reason + "\"";
        return number(text, "\n" + pattern + R"(\} (\d+)\n)");
    };
    Shown shown;
    shown.open = sample("kestrun_connections_current");
    shown.cut = sample("kestrun_messages_cut_total");
    shown.byRules = sample("kestrun_messages_refused_total", "access_rules");
    shown.byPeerLimit = sample("kestrun_messages_refused_total", "peer_limit");
    shown.hidden = sample("kestrun_messages_hidden_total");
    return shown;
}

// Only the first screen line that starts with the label and two spaces is read, so a label that is
// a prefix of another cannot match that other's line.
Shown fromView(const std::vector<std::string>& lines, const std::string& label) {
    for (const auto& line : lines) {
        if (line.rfind(label + "  ", 0) != 0) continue;
        Shown shown;
        shown.open = number(line, R"(  (\d+) conn)");
        shown.cut = number(line, R"(  cut (\d+))");
        shown.byRules = number(line, R"(refused: (\d+) by rules)");
        shown.byPeerLimit = number(line, R"((\d+) by peer limit)");
        shown.hidden = number(line, R"(  hidden (\d+))");
        return shown;
    }
    ADD_FAILURE() << "no line for " << label;
    return {};
}

// The report, the metrics and the view, laid out from one snapshot, say the same of every interface.
TEST(Figures, ReportMetricsAndViewAgreeOnOneSnapshot) {
    // Each counter gets a distinct value. The counter that does not apply to the kind (truncations
    // for UDP, datagramsCut for TCP) is ten times the right one, so reading the wrong source
    // shows.
    auto udp = interfaceReport(InterfaceKind::Udp, 1, "0.0.0.0:514");
    udp.status.messagesDenied = 3;
    udp.status.messagesDropped = 4;
    udp.status.datagramsCut = 5;
    udp.status.truncations = 50;
    auto tcp = interfaceReport(InterfaceKind::Tcp, 2, "127.0.0.1:601");
    tcp.status.proxy = true;
    tcp.status.proxyHeadersRefused = 2;
    tcp.status.messagesDropped = 6;
    tcp.status.truncations = 7;
    tcp.status.datagramsCut = 70;
    tcp.peers = {session(1, Session::Established), session(2, Session::Ended)};
    auto tls = interfaceReport(InterfaceKind::Tls, 3, "[::1]:6514");
    tls.status.messagesDenied = 8;
    tls.peers = {session(3, Session::Handshake), session(4, Session::Established), session(5, Session::Handshake)};
    kestrun::HiddenCounts hidden;
    // Nine hidden messages go to interface 2 and one to 3. Interface 1 has none and must show 0,
    // not nothing, because counts are supplied.
    for (int i = 0; i < 9; ++i)
        hidden.count(InterfaceId{2});
    hidden.count(InterfaceId{3});

    const auto figures = kestrun::makeFigures({udp, tcp, tls}, &hidden);

    // Captures the info-level lines that logReceptionReport writes, for fromReport to search.
    testing_support::LogCapture log(spdlog::level::info);
    kestrun::logReceptionReport(figures);
    const auto reportLines = log.texts();

    kestrun::MetricsFigures metrics;
    metrics.interfaces = figures.interfaces;
    const auto exposition = formatExposition(metrics);

    kestrun::TextNormalizer normalizer;
    kestrun::LiveModel model(normalizer);
    model.update(figures, {}, at(10));
    const auto screen = kestrun::layOutView(model, {}, {200, 30});

    struct Expected {
        const InterfaceReport& report;
        std::string metricLabels;
        Shown shown;
    };
    // UDP has no open-connection figure in any output. TCP shows 1 open, from one established and
    // one ended session, and TLS shows 3, from two handshakes and one established session.
    // Refusals by the rules come from messagesDenied and by the peer limit from messagesDropped.
    const Expected interfaces[] = {
        {udp, "{interface=\"0.0.0.0:514\",proto=\"udp\"", {std::nullopt, 5, 3, 4, 0}},
        {tcp, "{interface=\"127.0.0.1:601\",proto=\"tcp\"", {1, 7, 0, 6, 9}},
        {tls, "{interface=\"[::1]:6514\",proto=\"tls\"", {3, 0, 8, 0, 1}},
    };
    for (const auto& interface : interfaces) {
        const auto& label = interface.report.status.label;
        SCOPED_TRACE(label);
        auto inReport = fromReport(reportLines, label);
        EXPECT_FALSE(inReport.open) << "the report has no line for open connections";
        // The report cannot give open, so the expected value is copied in before the rest is
        // compared in one step.
        inReport.open = interface.shown.open;
        EXPECT_EQ(inReport, interface.shown);
        EXPECT_EQ(fromMetrics(exposition, interface.metricLabels), interface.shown) << exposition;
        EXPECT_EQ(fromView(screen, label), interface.shown);
    }
    // PROXY refusals reach the metrics as they reach the report.
    EXPECT_NE(exposition.find("kestrun_proxy_refusals_total{interface=\"127.0.0.1:601\",proto=\"tcp\",reason=\"bad_"
                              "header\"} 2\n"),
              std::string::npos)
        << exposition;
    // The PROXY line is matched in full, including the zero count of connections not from a
    // trusted balancer.
    EXPECT_NE(std::find(reportLines.begin(), reportLines.end(),
                        "[Utility] (TCP/127.0.0.1:601) Load balancers: 0 connection(s) refused, not from a trusted "
                        "balancer; 2 ended without a valid PROXY protocol header."),
              reportLines.end());
}

} // namespace
