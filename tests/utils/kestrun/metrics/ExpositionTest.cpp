/*
 * Tests formatExposition, which writes a MetricsFigures snapshot as Prometheus text: for each
 * family, HELP and TYPE lines, then samples labelled with the interface endpoint and protocol.
 * Each test builds InterfaceReports and passes them through makeFigures, so the series read the
 * same derived figures as the other outputs. Process, output and sink figures are filled in
 * directly. The tests then check whole lines or runs of lines, fixing family order, the families
 * shown for each interface kind, label escaping, the busiest-peer limit, severities, the size
 * histogram, and the sink and broker families.
 */
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "syslog/core/AddressKey.hpp"
#include "syslog/utils/kestrun/metrics/Exposition.hpp"

namespace {

using kestrun::formatExposition;
using kestrun::MetricsFigures;
using syslog::InterfaceKind;
using syslog::InterfaceReport;

// Scales seconds by 10^7 ticks per second. For example, 1700000000.5 becomes 17000000005000000
// ticks, which the exposition must print back as 1700000000.5.
syslog::TimePoint secondsAfterEpoch(double seconds) {
    return syslog::TimePoint(syslog::WallClock::duration(static_cast<syslog::WallClock::rep>(seconds * 1e7)));
}

// Only kind and label are set. The expected texts show the "KIND/" part of the label dropped from
// each sample's interface label, with the protocol given in lower case.
InterfaceReport interfaceReport(InterfaceKind kind, const std::string& label) {
    InterfaceReport report;
    report.status.kind = kind;
    report.status.label = label;
    return report;
}

// A session from port 40000 starts at 100 s and, unless ended is false, ends at 200 s. An unended
// record counts as an open connection.
syslog::HistoryRecord peerRecord(const std::string& address, std::uint64_t messages, std::uint64_t octets,
                                 bool ended = true) {
    syslog::HistoryRecord record;
    record.peer.address = syslog::makeAddressKey(boost::asio::ip::make_address(address));
    record.peer.port = 40000;
    record.messagesAccepted = messages;
    record.octetsAccepted = octets;
    record.started = secondsAfterEpoch(100);
    if (ended) record.ended = secondsAfterEpoch(200);
    return record;
}

// One running total per address; the peer series are built from these, not from the session
// records.
syslog::AddressTotal addressTotal(const std::string& address, std::uint64_t messages, std::uint64_t octets) {
    syslog::AddressTotal total;
    total.address = syslog::makeAddressKey(boost::asio::ip::make_address(address));
    total.messages = messages;
    total.octets = octets;
    return total;
}

// The whole text for one UDP interface: family order, HELP and TYPE before the samples, the stream and
// TLS families left out, peers from the running totals per address, not from the records that are left.
TEST(Exposition, UdpInterfaceGivesItsFamiliesOnly) {
    MetricsFigures figures;
    auto udp = interfaceReport(InterfaceKind::Udp, "UDP/0.0.0.0:514");
    udp.status.messagesAccepted = 7;
    udp.status.octetsAccepted = 700;
    udp.status.messagesDenied = 2;
    udp.status.octetsDenied = 20;
    udp.status.messagesDropped = 3;
    udp.status.octetsDropped = 30;
    udp.status.datagramsCut = 1;
    udp.status.datagramsDroppedBySystem = 5;
    udp.peers = {peerRecord("10.0.0.1", 1, 100), peerRecord("10.0.0.2", 2, 200)};
    udp.totals = {addressTotal("10.0.0.2", 2, 200), addressTotal("10.0.0.1", 5, 500)};
    figures.interfaces = kestrun::makeFigures({udp}, nullptr).interfaces;
    // Octets written and waits, as the two output samples below show them: 1234 and 2.
    figures.output = {1234, 2};
    figures.processStart = secondsAfterEpoch(1700000000.5);
    figures.version = "0.9.0";

    // The expected text fixes the family order: received, refused by reason, cut, datagrams
    // dropped, peers, output, process start, build info, then severities and the size histogram.
    // Every severity and bucket appears even at 0. Bucket bounds double from 64 to 65536 and end
    // with +Inf. Access rules always come before the peer limit.
    EXPECT_EQ(
        formatExposition(figures),
        "# HELP kestrun_messages_received_total Messages accepted and handed to the output.\n"
        "# TYPE kestrun_messages_received_total counter\n"
        "kestrun_messages_received_total{interface=\"0.0.0.0:514\",proto=\"udp\"} 7\n"
        "# HELP kestrun_octets_received_total Octets of the messages accepted.\n"
        "# TYPE kestrun_octets_received_total counter\n"
        "kestrun_octets_received_total{interface=\"0.0.0.0:514\",proto=\"udp\"} 700\n"
        "# HELP kestrun_messages_refused_total Messages refused, by the access rules (access_rules) or by the "
        "per-peer limit (peer_limit).\n"
        "# TYPE kestrun_messages_refused_total counter\n"
        "kestrun_messages_refused_total{interface=\"0.0.0.0:514\",proto=\"udp\",reason=\"access_rules\"} 2\n"
        "kestrun_messages_refused_total{interface=\"0.0.0.0:514\",proto=\"udp\",reason=\"peer_limit\"} 3\n"
        "# HELP kestrun_octets_refused_total Octets of the messages refused, by reason as for messages.\n"
        "# TYPE kestrun_octets_refused_total counter\n"
        "kestrun_octets_refused_total{interface=\"0.0.0.0:514\",proto=\"udp\",reason=\"access_rules\"} 20\n"
        "kestrun_octets_refused_total{interface=\"0.0.0.0:514\",proto=\"udp\",reason=\"peer_limit\"} 30\n"
        "# HELP kestrun_messages_cut_total Messages cut to the maximum message size.\n"
        "# TYPE kestrun_messages_cut_total counter\n"
        "kestrun_messages_cut_total{interface=\"0.0.0.0:514\",proto=\"udp\"} 1\n"
        "# HELP kestrun_datagrams_dropped_total Datagrams the system dropped because the socket's receive "
        "buffer was full.\n"
        "# TYPE kestrun_datagrams_dropped_total counter\n"
        "kestrun_datagrams_dropped_total{interface=\"0.0.0.0:514\",proto=\"udp\"} 5\n"
        "# HELP kestrun_peer_messages_total Messages accepted from a peer address, for the busiest peers of "
        "each interface.\n"
        "# TYPE kestrun_peer_messages_total counter\n"
        "kestrun_peer_messages_total{interface=\"0.0.0.0:514\",proto=\"udp\",peer=\"10.0.0.1\"} 5\n"
        "kestrun_peer_messages_total{interface=\"0.0.0.0:514\",proto=\"udp\",peer=\"10.0.0.2\"} 2\n"
        "# HELP kestrun_peer_octets_total Octets accepted from a peer address, for the busiest peers of each "
        "interface.\n"
        "# TYPE kestrun_peer_octets_total counter\n"
        "kestrun_peer_octets_total{interface=\"0.0.0.0:514\",proto=\"udp\",peer=\"10.0.0.1\"} 500\n"
        "kestrun_peer_octets_total{interface=\"0.0.0.0:514\",proto=\"udp\",peer=\"10.0.0.2\"} 200\n"
        "# HELP kestrun_output_octets_total Octets written to standard output.\n"
        "# TYPE kestrun_output_octets_total counter\n"
        "kestrun_output_octets_total 1234\n"
        "# HELP kestrun_output_waits_total Times a write found standard output, non-blocking, full and waited "
        "for its reader.\n"
        "# TYPE kestrun_output_waits_total counter\n"
        "kestrun_output_waits_total 2\n"
        "# HELP kestrun_process_start_time_seconds Start time of the process since the Unix epoch, in "
        "seconds.\n"
        "# TYPE kestrun_process_start_time_seconds gauge\n"
        "kestrun_process_start_time_seconds 1700000000.5\n"
        "# HELP kestrun_build_info The version of kestrun, as a label; the value is 1.\n"
        "# TYPE kestrun_build_info gauge\n"
        "kestrun_build_info{version=\"0.9.0\"} 1\n"
        "# HELP kestrun_messages_by_severity_total Messages accepted, by the severity of their PRI (none: without a "
        "valid PRI).\n"
        "# TYPE kestrun_messages_by_severity_total counter\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"emerg\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"alert\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"crit\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"err\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"warning\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"notice\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"info\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"debug\"} 0\n"
        "kestrun_messages_by_severity_total{interface=\"0.0.0.0:514\",proto=\"udp\",severity=\"none\"} 0\n"
        "# HELP kestrun_message_size_octets Sizes of the messages accepted, in octets.\n"
        "# TYPE kestrun_message_size_octets histogram\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"64\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"128\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"256\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"512\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"1024\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"2048\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"4096\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"8192\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"16384\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"32768\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"65536\"} 0\n"
        "kestrun_message_size_octets_bucket{interface=\"0.0.0.0:514\",proto=\"udp\",le=\"+Inf\"} 0\n"
        "kestrun_message_size_octets_sum{interface=\"0.0.0.0:514\",proto=\"udp\"} 0\n"
        "kestrun_message_size_octets_count{interface=\"0.0.0.0:514\",proto=\"udp\"} 0\n");
}

// The stream and TLS families, read from the right counters, one block per family across interfaces.
TEST(Exposition, StreamAndTlsSeriesReadTheirCounters) {
    MetricsFigures figures;
    auto tcp = interfaceReport(InterfaceKind::Tcp, "TCP/127.0.0.1:601");
    tcp.status.connectionsAccepted = 5;
    tcp.status.connectionsRefused = 4;
    tcp.status.connectionsEvicted = 3;
    tcp.status.idleTimeouts = 2;
    tcp.status.truncations = 6;
    // Two sessions established, one ended, and one whose handshake is under way: it holds a connection,
    // and a place within the client limit, as much as the established ones.
    tcp.peers = {peerRecord("127.0.0.1", 1, 10, false), peerRecord("127.0.0.2", 1, 10, false),
                 peerRecord("127.0.0.3", 1, 10, true), syslog::HistoryRecord{}};
    auto tls = interfaceReport(InterfaceKind::Tls, "TLS/[::1]:6514");
    tls.status.handshakesWithoutCertificate = 11;
    tls.status.handshakesCertificateRefused = 12;
    tls.status.handshakesFailedOtherwise = 13;
    // TLS has no peers, yet its open-connection sample must still appear, with 0.
    figures.interfaces = kestrun::makeFigures({tcp, tls}, nullptr).interfaces;
    const auto text = formatExposition(figures);

    const std::string tcpLabels = "{interface=\"127.0.0.1:601\",proto=\"tcp\"";
    const std::string tlsLabels = "{interface=\"[::1]:6514\",proto=\"tls\"";
    for (const auto& line : std::vector<std::string>{
             "kestrun_connections_accepted_total" + tcpLabels + "} 5\n",
             "kestrun_connections_refused_total" + tcpLabels + "} 4\n",
             "kestrun_connections_evicted_total" + tcpLabels + "} 3\n",
             "kestrun_idle_timeouts_total" + tcpLabels + "} 2\n",
             "kestrun_messages_cut_total" + tcpLabels + "} 6\n",
             "kestrun_connections_current" + tcpLabels + "} 3\n",
             "kestrun_connections_current" + tlsLabels + "} 0\n",
             "# TYPE kestrun_connections_current gauge\n",
             "kestrun_tls_handshake_failures_total" + tlsLabels + ",reason=\"no_certificate\"} 11\n",
             "kestrun_tls_handshake_failures_total" + tlsLabels + ",reason=\"certificate_refused\"} 12\n",
             "kestrun_tls_handshake_failures_total" + tlsLabels + ",reason=\"other\"} 13\n",
         }) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // Families of other kinds are absent, and a family's samples follow one another.
    EXPECT_EQ(text.find("kestrun_datagrams_dropped_total"), std::string::npos);
    EXPECT_EQ(text.find("kestrun_tls_handshake_failures_total" + tcpLabels), std::string::npos);
    // The two interfaces' samples of one family sit on adjacent lines, TCP before TLS in the order
    // passed in.
    EXPECT_NE(text.find("kestrun_messages_received_total" + tcpLabels +
                        "} 0\n"
                        "kestrun_messages_received_total" +
                        tlsLabels + "} 0\n"),
              std::string::npos)
        << text;
}

// Severities by name, every one shown; the size buckets cumulative, +Inf equal to the count, the sum in octets.
TEST(Exposition, MessageMixGivesSeveritiesAndACumulativeSizeHistogramPerInterface) {
    MetricsFigures figures;
    auto udp = interfaceReport(InterfaceKind::Udp, "UDP/0.0.0.0:514");
    // Severity is the syslog PRI modulo 8: <11> is err (3), <14> is info (6), <0> is emerg, and
    // <191> is debug (7). The run of x has no PRI and counts as none. The sizes are 5, 5, 100,
    // 3004 and 65536 octets.
    for (const auto& message : {std::string("<11>a"), std::string("<11>b"), std::string(100, 'x'),
                                "<14>" + std::string(3000, 'y'), "<0>" + std::string(65533, 'z')})
        udp.status.mix.count(message);
    auto tcp = interfaceReport(InterfaceKind::Tcp, "TCP/[::1]:601");
    tcp.status.mix.count("<191>x");
    figures.interfaces = kestrun::makeFigures({udp, tcp}, nullptr).interfaces;
    const auto text = formatExposition(figures);

    const std::string udpLabels = "{interface=\"0.0.0.0:514\",proto=\"udp\"";
    const std::string tcpLabels = "{interface=\"[::1]:601\",proto=\"tcp\"";
    // Builds one bucket line; the doubled brace in the format writes the brace that closes the
    // label set.
    const auto bucket = [](const std::string& labels, std::string_view le, int count) {
        return fmt::format("kestrun_message_size_octets_bucket{},le=\"{}\"}} {}\n", labels, le, count);
    };
    // Buckets are cumulative. At most 64 holds the two 5-octet messages, 128 adds the 100, 4096
    // adds the 3004, and 65536 adds the last. The sum is 5+5+100+3004+65536 = 68650, and +Inf
    // equals the count of 5. TCP's one 6-octet message falls in every bucket from 64 up. Joined
    // lines also check that UDP's last severity or sum line is followed directly by TCP's first.
    for (const auto& line : std::vector<std::string>{
             "# TYPE kestrun_messages_by_severity_total counter\n"
             "kestrun_messages_by_severity_total" +
                 udpLabels + ",severity=\"emerg\"} 1\n",
             "kestrun_messages_by_severity_total" + udpLabels +
                 ",severity=\"err\"} 2\n"
                 "kestrun_messages_by_severity_total" +
                 udpLabels + ",severity=\"warning\"} 0\n",
             "kestrun_messages_by_severity_total" + udpLabels + ",severity=\"info\"} 1\n",
             "kestrun_messages_by_severity_total" + udpLabels +
                 ",severity=\"none\"} 1\n"
                 "kestrun_messages_by_severity_total" +
                 tcpLabels + ",severity=\"emerg\"} 0\n",
             "kestrun_messages_by_severity_total" + tcpLabels + ",severity=\"debug\"} 1\n",
             "# TYPE kestrun_message_size_octets histogram\n" + bucket(udpLabels, "64", 2) +
                 bucket(udpLabels, "128", 3),
             bucket(udpLabels, "2048", 3) + bucket(udpLabels, "4096", 4),
             bucket(udpLabels, "32768", 4) + bucket(udpLabels, "65536", 5) + bucket(udpLabels, "+Inf", 5) +
                 "kestrun_message_size_octets_sum" + udpLabels + "} " + std::to_string(5 + 5 + 100 + 3004 + 65536) +
                 "\nkestrun_message_size_octets_count" + udpLabels + "} 5\n" + bucket(tcpLabels, "64", 1),
             bucket(tcpLabels, "+Inf", 1) + "kestrun_message_size_octets_sum" + tcpLabels +
                 "} 6\nkestrun_message_size_octets_count" + tcpLabels + "} 1\n",
         }) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// The standard process families, under the names and help texts of the client libraries; none when the
// system's figures could not be read.
TEST(Exposition, ProcessFiguresUseTheStandardNames) {
    // Without process figures no process_ family is written. The values are then given in the
    // order CPU seconds, resident memory, virtual memory, open descriptors, maximum descriptors
    // and start time, as the expected lines confirm.
    MetricsFigures figures;
    EXPECT_EQ(formatExposition(figures).find("# HELP process_"), std::string::npos);
    figures.process = kestrun::ProcessFigures{12.5, 4096000, 81920000, 9, 1024, 1700000000.25};
    const auto text = formatExposition(figures);
    EXPECT_NE(text.find("# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
                        "# TYPE process_cpu_seconds_total counter\n"
                        "process_cpu_seconds_total 12.5\n"
                        "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
                        "# TYPE process_resident_memory_bytes gauge\n"
                        "process_resident_memory_bytes 4096000\n"
                        "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
                        "# TYPE process_virtual_memory_bytes gauge\n"
                        "process_virtual_memory_bytes 81920000\n"
                        "# HELP process_open_fds Number of open file descriptors.\n"
                        "# TYPE process_open_fds gauge\n"
                        "process_open_fds 9\n"
                        "# HELP process_max_fds Maximum number of open file descriptors.\n"
                        "# TYPE process_max_fds gauge\n"
                        "process_max_fds 1024\n"
                        "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
                        "# TYPE process_start_time_seconds gauge\n"
                        "process_start_time_seconds 1700000000.25\n"),
              std::string::npos)
        << text;
}

// Only the busiest peers of each interface get series, ranked by messages, ties by address.
TEST(Exposition, PeerSeriesAreTheBusiestOfEachInterface) {
    struct Case {
        std::string_view name;
        std::size_t limit;
        std::vector<std::string> peersShown; // in order
    };
    const Case cases[] = {
        {"none", 0, {}},
        {"the busiest two, the tie by address", 2, {"10.0.0.3", "10.0.0.1"}},
        {"more than there are", 10, {"10.0.0.3", "10.0.0.1", "10.0.0.2", "::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsFigures figures;
        figures.peerLimit = c.limit;
        auto udp = interfaceReport(InterfaceKind::Udp, "UDP/0.0.0.0:514");
        udp.totals = {addressTotal("10.0.0.2", 4, 1), addressTotal("::1", 1, 1), addressTotal("10.0.0.3", 9, 1),
                      addressTotal("10.0.0.1", 4, 1)};
        // The second interface has no totals, so it must have no peer series.
        figures.interfaces =
            kestrun::makeFigures({udp, interfaceReport(InterfaceKind::Udp, "UDP/0.0.0.0:515")}, nullptr).interfaces;
        const auto text = formatExposition(figures);
        std::vector<std::string> shown;
        const std::string prefix = "kestrun_peer_messages_total{interface=\"0.0.0.0:514\",proto=\"udp\",peer=\"";
        // Collects the peer label of each port-514 sample in text order; the search resumes one
        // character past each hit.
        for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            const auto start = at + prefix.size();
            shown.push_back(text.substr(start, text.find('"', start) - start));
        }
        EXPECT_EQ(shown, c.peersShown) << text;
        EXPECT_EQ(text.find("kestrun_peer_messages_total{interface=\"0.0.0.0:515\""), std::string::npos) << text;
        // With no peer sample at all, the family's TYPE line is left out too.
        EXPECT_EQ(text.find("# TYPE kestrun_peer_messages_total") == std::string::npos, c.peersShown.empty());
    }
}

// In label values, a backslash and a double quote are each preceded by a backslash, and a newline
// becomes backslash n. Tab and carriage return pass unchanged.
TEST(Exposition, LabelValuesAreEscaped) {
    struct Case {
        std::string_view input;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"plain 1.0", "plain 1.0"},    {"a\\b", "a\\\\b"},        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"}, {"\\\"\n", "\\\\\\\"\\n"}, {"tab\tand\rcr", "tab\tand\rcr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(kestrun::escapeLabelValue(c.input), c.escaped);
    }
    MetricsFigures figures;
    // The build version is a label value too, so its quotes come out escaped.
    figures.version = "1.0 \"beta\"";
    EXPECT_NE(formatExposition(figures).find("kestrun_build_info{version=\"1.0 \\\"beta\\\"\"} 1\n"),
              std::string::npos);
}

// The sink's counters, labelled with its name, right after the output's; none without a sink.
TEST(Exposition, SinkFamiliesCarryTheSinkName) {
    // No sink family appears until a sink is set. Once set, the sink families follow the output
    // waits sample and carry the sink's name as a label, and open files is a gauge.
    MetricsFigures figures;
    EXPECT_EQ(formatExposition(figures).find("kestrun_sink_"), std::string::npos);
    kestrun::SinkFigures sink;
    sink.messagesWritten = 7;
    sink.octetsWritten = 700;
    sink.writeErrors = 2;
    sink.unwrittenMessages = 1;
    sink.openFiles = 3;
    figures.sink = kestrun::SinkReport{"files", sink};
    const auto text = formatExposition(figures);
    const auto waits = text.find("kestrun_output_waits_total 0\n");
    const auto first = text.find("# HELP kestrun_sink_messages_total");
    ASSERT_NE(waits, std::string::npos);
    EXPECT_GT(first, waits);
    EXPECT_NE(text.find("# TYPE kestrun_sink_messages_total counter\nkestrun_sink_messages_total{sink=\"files\"} 7\n"),
              std::string::npos)
        << text;
    for (const auto* sample :
         {"kestrun_sink_octets_total{sink=\"files\"} 700\n", "kestrun_sink_write_errors_total{sink=\"files\"} 2\n",
          "kestrun_sink_unwritten_messages_total{sink=\"files\"} 1\n",
          "# TYPE kestrun_sink_open_files gauge\nkestrun_sink_open_files{sink=\"files\"} 3\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
}

} // namespace

namespace {

// The broker's figures come only with a sink that delivers to brokers: every reason has a sample, zero or
// not, so that a rate over it never starts from nothing; the file sink shows none of them.
TEST(Exposition, DeliveringSinkShowsFailuresByReasonQueueAndBrokerState) {
    // Failure counts are indexed by the DeliveryFailure value cast to an index. The expected lines
    // list timeout, too_large, topic and other in that order, with the two unset reasons at 0. A
    // broker that is down shows 0 in broker_up.
    kestrun::MetricsFigures figures;
    kestrun::SinkFigures sink;
    sink.messagesWritten = 5;
    kestrun::DeliveryFigures delivery;
    delivery.failed[static_cast<std::size_t>(kestrun::DeliveryFailure::Timeout)] = 3;
    delivery.failed[static_cast<std::size_t>(kestrun::DeliveryFailure::Other)] = 1;
    delivery.queued = 42;
    delivery.brokerUp = false;
    sink.delivery = delivery;
    figures.sink = kestrun::SinkReport{"kafka", sink};
    const auto text = formatExposition(figures);
    for (const auto* sample :
         {"# TYPE kestrun_sink_failed_messages_total counter\n"
          "kestrun_sink_failed_messages_total{sink=\"kafka\",reason=\"timeout\"} 3\n"
          "kestrun_sink_failed_messages_total{sink=\"kafka\",reason=\"too_large\"} 0\n"
          "kestrun_sink_failed_messages_total{sink=\"kafka\",reason=\"topic\"} 0\n"
          "kestrun_sink_failed_messages_total{sink=\"kafka\",reason=\"other\"} 1\n",
          "# TYPE kestrun_sink_queued_messages gauge\nkestrun_sink_queued_messages{sink=\"kafka\"} 42\n",
          "# TYPE kestrun_sink_broker_up gauge\nkestrun_sink_broker_up{sink=\"kafka\"} 0\n",
          "kestrun_sink_messages_total{sink=\"kafka\"} 5\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << text;

    // A sink whose figures have no delivery part, here the default SinkFigures, writes neither
    // broker_up nor the failure family.
    figures.sink = kestrun::SinkReport{"files", kestrun::SinkFigures{}};
    const auto files = formatExposition(figures);
    EXPECT_EQ(files.find("kestrun_sink_broker_up"), std::string::npos);
    EXPECT_EQ(files.find("kestrun_sink_failed_messages_total"), std::string::npos);
}

} // namespace
