/*
 * Turns a snapshot of figures into Prometheus text by appending to one string, family after
 * family. Interface families come from a static table. Each entry gives a family's name, type and
 * help, a predicate that picks the interfaces it covers, and the parts that read one counter each.
 * FamilyWriter writes a family's HELP and TYPE lines only when its first sample arrives, so a
 * family that no interface qualifies for leaves no lines. formatExposition fixes the order:
 * interface families, peers, output and sink, severity and size mix, then the standard process
 * families.
 */
#include "syslog/utils/kestrun/metrics/Exposition.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "syslog/core/AddrPort.hpp"
#include "syslog/core/InterfaceKind.hpp"

namespace kestrun {
namespace {

using syslog::InterfaceKind;

// Predicates for InterfaceFamily::applies: an interface gets series of a family only where this
// holds, so datagram drops appear only for UDP and handshake failures only for TLS.
bool anyInterface(const InterfaceFigures&) {
    return true;
}
bool udpOnly(const InterfaceFigures& figures) {
    return figures.kind == InterfaceKind::Udp;
}
bool streamsOnly(const InterfaceFigures& figures) {
    return figures.isStream();
}
bool tlsOnly(const InterfaceFigures& figures) {
    return figures.kind == InterfaceKind::Tls;
}
bool behindBalancers(const InterfaceFigures& figures) {
    return figures.proxy;
}
// The hidden count is set only for interfaces whose run has display filters, so the hidden family
// is absent otherwise rather than shown as zero.
bool filtered(const InterfaceFigures& figures) {
    return figures.hidden.has_value();
}

using Reading = std::uint64_t (*)(const InterfaceFigures&);

// One series of a family per interface; `reason`, when set, is the value of a label of that name.
struct Part {
    // Empty: the sample carries only the interface labels; otherwise a reason label with this
    // value is added.
    std::string_view reason;
    // A plain function pointer; the table's captureless lambdas convert to it.
    Reading read;
};

// One metric family over interfaces: `applies` chooses the interfaces, and each interface gets one
// sample per part.
struct InterfaceFamily {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    bool (*applies)(const InterfaceFigures&);
    std::vector<Part> parts;
};

// Built once on first use; the table's order is the order the families appear in the text.
const std::vector<InterfaceFamily>& interfaceFamilies() {
    using F = InterfaceFigures;
    static const std::vector<InterfaceFamily> families = {
        {"kestrun_messages_received_total",
         "counter",
         "Messages accepted and handed to the output.",
         anyInterface,
         {{"", [](const F& f) { return f.messagesAccepted; }}}},
        {"kestrun_octets_received_total",
         "counter",
         "Octets of the messages accepted.",
         anyInterface,
         {{"", [](const F& f) { return f.octetsAccepted; }}}},
        {"kestrun_messages_refused_total",
         "counter",
         "Messages refused, by the access rules (access_rules) or by the per-peer limit (peer_limit).",
         anyInterface,
         {{"access_rules", [](const F& f) { return f.messagesRefused[Refusal::AccessRules]; }},
          {"peer_limit", [](const F& f) { return f.messagesRefused[Refusal::PeerLimit]; }}}},
        {"kestrun_octets_refused_total",
         "counter",
         "Octets of the messages refused, by reason as for messages.",
         anyInterface,
         {{"access_rules", [](const F& f) { return f.octetsRefused[Refusal::AccessRules]; }},
          {"peer_limit", [](const F& f) { return f.octetsRefused[Refusal::PeerLimit]; }}}},
        {"kestrun_messages_cut_total",
         "counter",
         "Messages cut to the maximum message size.",
         anyInterface,
         {{"", [](const F& f) { return f.cut; }}}},
        {"kestrun_datagrams_dropped_total",
         "counter",
         "Datagrams the system dropped because the socket's receive buffer was full.",
         udpOnly,
         {{"", [](const F& f) { return f.datagramsDroppedBySystem; }}}},
        {"kestrun_connections_accepted_total",
         "counter",
         "Connections accepted.",
         streamsOnly,
         {{"", [](const F& f) { return f.connectionsAccepted; }}}},
        {"kestrun_connections_current",
         "gauge",
         "Connections open now.",
         streamsOnly,
         {{"", [](const F& f) { return f.connectionsOpen; }}}},
        {"kestrun_connections_refused_total",
         "counter",
         "Connections refused at the client limit.",
         streamsOnly,
         {{"", [](const F& f) { return f.connectionsRefused; }}}},
        {"kestrun_connections_evicted_total",
         "counter",
         "Connections ended to make room for a new one.",
         streamsOnly,
         {{"", [](const F& f) { return f.connectionsEvicted; }}}},
        {"kestrun_idle_timeouts_total",
         "counter",
         "Connections ended by the idle timeout.",
         streamsOnly,
         {{"", [](const F& f) { return f.idleTimeouts; }}}},
        {"kestrun_tls_handshake_failures_total",
         "counter",
         "Failed TLS handshakes: without a client certificate (no_certificate), with a refused certificate "
         "(certificate_refused), otherwise (other: protocol, timeout).",
         tlsOnly,
         {{"no_certificate", [](const F& f) { return f.failedHandshakes[HandshakeFailure::NoCertificate]; }},
          {"certificate_refused", [](const F& f) { return f.failedHandshakes[HandshakeFailure::CertificateRefused]; }},
          {"other", [](const F& f) { return f.failedHandshakes[HandshakeFailure::Other]; }}}},
        {"kestrun_proxy_refusals_total",
         "counter",
         "Connections behind a load balancer refused: not from a trusted balancer (not_from_balancer), or ended "
         "without a valid PROXY protocol header (bad_header).",
         behindBalancers,
         {{"not_from_balancer", [](const F& f) { return f.proxyRefusals[ProxyRefusal::NotFromBalancer]; }},
          {"bad_header", [](const F& f) { return f.proxyRefusals[ProxyRefusal::BadHeader]; }}}},
        {"kestrun_messages_hidden_total",
         "counter",
         "Messages accepted that the display filters kept from the output.",
         filtered,
         {{"", [](const F& f) { return f.hidden.value_or(0); }}}},
    };
    return families;
}

// Writes the HELP and TYPE lines of a family before its first sample, so that a family without
// samples leaves no trace.
class FamilyWriter {
public:
    // Keeps a reference to `text` and views of the strings, so the writer must not outlive them.
    FamilyWriter(std::string& text, std::string_view name, std::string_view type, std::string_view help)
        : text(text)
        , name(name)
        , type(type)
        , help(help) {}

    // Appends one sample line; `value` can be any type fmt formats, which includes the double of
    // the start time.
    template <typename Value> void sample(std::string_view labels, const Value& value) {
        // The header goes out with the first sample only, so calling sample never leaves a family
        // without samples but with a header.
        if (!started) {
            fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
            started = true;
        }
        // Without labels the line is `name value`; with them `name{labels} value`, the doubled
        // braces giving literal braces in fmt.
        if (labels.empty())
            fmt::format_to(std::back_inserter(text), "{} {}\n", name, value);
        else
            fmt::format_to(std::back_inserter(text), "{}{{{}}} {}\n", name, labels, value);
    }

private:
    std::string& text;
    std::string_view name, type, help;
    bool started = false;
};

// interface="127.0.0.1:514",proto="udp".
std::string interfaceLabels(const InterfaceFigures& figures) {
    // Setting bit 0x20 lowers upper-case ASCII letters, so a kind name "TLS" would give
    // proto="tls".
    std::string proto(syslog::kindName(figures.kind));
    std::transform(proto.begin(), proto.end(), proto.begin(), [](char c) { return static_cast<char>(c | 0x20); });
    return fmt::format("interface=\"{}\",proto=\"{}\"", escapeLabelValue(figures.endpoint), proto);
}

// Only interfaces marked Available get interface or peer series.
bool shown(const InterfaceFigures& figures) {
    return figures.availability == Availability::Available;
}

// Families form the outer loop and interfaces the inner, so all samples of a family sit together
// under its single header, as the format requires.
void writeInterfaceFamilies(std::string& text, const std::vector<InterfaceFigures>& interfaces) {
    for (const auto& family : interfaceFamilies()) {
        FamilyWriter writer(text, family.name, family.type, family.help);
        for (const auto& interface : interfaces) {
            if (!shown(interface) || !family.applies(interface)) continue;
            const auto labels = interfaceLabels(interface);
            for (const auto& part : family.parts) {
                // For example, the refused-messages family gives each interface two lines, its
                // labels followed by reason="access_rules" and by reason="peer_limit".
                if (part.reason.empty())
                    writer.sample(labels, part.read(interface));
                else
                    writer.sample(fmt::format("{},reason=\"{}\"", labels, part.reason), part.read(interface));
            }
        }
    }
}

// Peer series for the busiest peers of each shown interface, at most peerLimit of them as
// busiestPeers chooses.
void writePeerFamilies(std::string& text, const MetricsFigures& figures) {
    // Each interface's busiest peers are taken once; both families read the same ones.
    std::vector<std::pair<std::string, std::vector<PeerFigures>>> ranked;
    for (const auto& interface : figures.interfaces)
        if (shown(interface))
            ranked.emplace_back(interfaceLabels(interface), interface.busiestPeers(figures.peerLimit));
    // The peer label is the address alone: the port is set to 0 and only addressText is used.
    const auto labelsOf = [](const std::string& interface, const PeerFigures& peer) {
        return fmt::format("{},peer=\"{}\"", interface,
                           escapeLabelValue(syslog::AddrPort{peer.address, 0}.addressText()));
    };
    // The messages family is written completely before the octets family starts, keeping each
    // family's samples contiguous.
    FamilyWriter messages(text, "kestrun_peer_messages_total", "counter",
                          "Messages accepted from a peer address, for the busiest peers of each interface.");
    for (const auto& [interface, peers] : ranked)
        for (const auto& peer : peers)
            messages.sample(labelsOf(interface, peer), peer.messages);
    FamilyWriter octets(text, "kestrun_peer_octets_total", "counter",
                        "Octets accepted from a peer address, for the busiest peers of each interface.");
    for (const auto& [interface, peers] : ranked)
        for (const auto& peer : peers)
            octets.sample(labelsOf(interface, peer), peer.octets);
}

// The figures of a sink that delivers to brokers: what they did not take and why, what waits, whether one answers.
void writeDeliveryFamilies(std::string& text, const std::string& label, const DeliveryFigures& delivery) {
    // Every failure kind is sampled, zeros included, so each reason has a series from the first
    // scrape.
    FamilyWriter failed(text, "kestrun_sink_failed_messages_total", "counter",
                        "Messages the brokers did not take, by reason: timeout, too_large, topic, other.");
    for (std::size_t kind = 0; kind < deliveryFailureKinds; ++kind)
        failed.sample(fmt::format("{},reason=\"{}\"", label, deliveryFailureName(static_cast<DeliveryFailure>(kind))),
                      delivery.failed[kind]);
    FamilyWriter queued(text, "kestrun_sink_queued_messages", "gauge",
                        "Messages handed to the client and not yet delivered or failed.");
    queued.sample(label, delivery.queued);
    FamilyWriter up(text, "kestrun_sink_broker_up", "gauge", "1 while a broker of the cluster answers, else 0.");
    // The flag is exposed as the gauge value 1 or 0.
    up.sample(label, delivery.brokerUp ? 1 : 0);
}

// Each sink family has exactly one sample labelled with the sink's escaped name; delivery families
// follow only for a sink that reports delivery figures.
void writeSinkFamilies(std::string& text, const SinkReport& sink) {
    const auto label = fmt::format("sink=\"{}\"", escapeLabelValue(sink.name));
    FamilyWriter messages(text, "kestrun_sink_messages_total", "counter", "Messages the sink has written.");
    messages.sample(label, sink.figures.messagesWritten);
    FamilyWriter octets(text, "kestrun_sink_octets_total", "counter", "Octets the sink has written.");
    octets.sample(label, sink.figures.octetsWritten);
    FamilyWriter errors(text, "kestrun_sink_write_errors_total", "counter",
                        "System calls of the sink that failed: opening a file, writing, making a folder.");
    errors.sample(label, sink.figures.writeErrors);
    FamilyWriter unwritten(text, "kestrun_sink_unwritten_messages_total", "counter",
                           "Messages the sink gave up on: at a stop, or after its destination failed for good.");
    unwritten.sample(label, sink.figures.unwrittenMessages);
    FamilyWriter open(text, "kestrun_sink_open_files", "gauge", "Files the sink holds open.");
    open.sample(label, sink.figures.openFiles);
    if (sink.figures.delivery) writeDeliveryFamilies(text, label, *sink.figures.delivery);
}

// Output figures are always written; the sink's families follow only when a sink is reported.
void writeProcessFamilies(std::string& text, const MetricsFigures& figures) {
    FamilyWriter written(text, "kestrun_output_octets_total", "counter", "Octets written to standard output.");
    written.sample("", figures.output.octetsWritten);
    FamilyWriter waits(text, "kestrun_output_waits_total", "counter",
                       "Times a write found standard output, non-blocking, full and waited for its reader.");
    waits.sample("", figures.output.waits);
    if (figures.sink) writeSinkFamilies(text, *figures.sink);
    FamilyWriter start(text, "kestrun_process_start_time_seconds", "gauge",
                       "Start time of the process since the Unix epoch, in seconds.");
    // The start time is converted to fractional seconds since the epoch of the time point.
    start.sample("", std::chrono::duration<double>(figures.processStart.time_since_epoch()).count());
    FamilyWriter build(text, "kestrun_build_info", "gauge", "The version of kestrun, as a label; the value is 1.");
    build.sample(fmt::format("version=\"{}\"", escapeLabelValue(figures.version)), 1);
}

// The accepted messages of each interface by severity, every severity shown from the start so that a
// rate has a series to begin with, and by size as a histogram of cumulative buckets.
void writeMessageMixFamilies(std::string& text, const std::vector<InterfaceFigures>& interfaces) {
    using syslog::MessageMix;
    // One name per severity value 0 to 7 plus a last slot, "none", for messages without a valid
    // PRI.
    static constexpr std::array<std::string_view, MessageMix::noSeverity + 1> severityNames = {
        "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", "none"};
    FamilyWriter severities(text, "kestrun_messages_by_severity_total", "counter",
                            "Messages accepted, by the severity of their PRI (none: without a valid PRI).");
    for (const auto& interface : interfaces) {
        const auto labels = interfaceLabels(interface);
        // Every severity is sampled for every interface, zeros included.
        for (std::size_t severity = 0; severity < severityNames.size(); ++severity)
            severities.sample(fmt::format("{},severity=\"{}\"", labels, severityNames[severity]),
                              interface.mix.severities[severity]);
    }
    // The histogram's lines are one family under one HELP and TYPE: the buckets, then the sum and the count
    // of each interface.
    if (interfaces.empty()) return;
    text += "# HELP kestrun_message_size_octets Sizes of the messages accepted, in octets.\n"
            "# TYPE kestrun_message_size_octets histogram\n";
    for (const auto& interface : interfaces) {
        const auto labels = interfaceLabels(interface);
        const auto& mix = interface.mix;
        std::uint64_t cumulative = 0;
        // Buckets are cumulative: with sizes {3, 5} in the first two buckets, le of the first
        // bound reads 3 and le of the second reads 8.
        for (std::size_t bucket = 0; bucket < MessageMix::sizeBounds; ++bucket) {
            cumulative += mix.sizes[bucket];
            fmt::format_to(std::back_inserter(text), "kestrun_message_size_octets_bucket{{{},le=\"{}\"}} {}\n", labels,
                           MessageMix::sizeBound(bucket), cumulative);
        }
        // The last slot holds sizes above every bound; adding it gives the +Inf bucket, which also
        // serves as the count, while the sum is the interface's accepted octets.
        cumulative += mix.sizes[MessageMix::sizeBounds];
        fmt::format_to(std::back_inserter(text),
                       "kestrun_message_size_octets_bucket{{{},le=\"+Inf\"}} {}\n"
                       "kestrun_message_size_octets_sum{{{}}} {}\n"
                       "kestrun_message_size_octets_count{{{}}} {}\n",
                       labels, cumulative, labels, mix.octets, labels, cumulative);
    }
}

// The families every client library exports for its process, with the names, types and help texts
// that stock dashboards and alerts expect.
void writeStandardProcessFamilies(std::string& text, const ProcessFigures& process) {
    // Each temporary writer emits its header and its single sample before it is destroyed.
    FamilyWriter(text, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
        .sample("", process.cpuSeconds);
    FamilyWriter(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
        .sample("", process.residentBytes);
    FamilyWriter(text, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
        .sample("", process.virtualBytes);
    FamilyWriter(text, "process_open_fds", "gauge", "Number of open file descriptors.").sample("", process.openFds);
    FamilyWriter(text, "process_max_fds", "gauge", "Maximum number of open file descriptors.")
        .sample("", process.maxFds);
    FamilyWriter(text, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
        .sample("", process.startTimeSeconds);
}

} // namespace

// Appends the families in a fixed order; the standard process families are left out when the
// process's figures could not be read.
std::string formatExposition(const MetricsFigures& figures) {
    std::string text;
    writeInterfaceFamilies(text, figures.interfaces);
    writePeerFamilies(text, figures);
    writeProcessFamilies(text, figures);
    writeMessageMixFamilies(text, figures.interfaces);
    if (figures.process) writeStandardProcessFamilies(text, *figures.process);
    return text;
}

// Each character is handled separately, so the input `a"b\` becomes `a\"b\\`, and any other octet,
// non-ASCII ones included, is copied unchanged.
std::string escapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace kestrun
