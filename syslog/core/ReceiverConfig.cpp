/*
 * Turns the parsed command line into a ReceiverConfig in two stages. First it makes the interface
 * records: one per listen URL placed at its address, or else a single one of the kind proto names.
 * Then every record of each kind takes the receiver options, read for UDP, extended for TCP and
 * again for TLS. The listen path refuses proto, intf, port or accept-proxy given beside it, and
 * two listeners on one socket. Problems are thrown as program_options errors.
 */
#include "syslog/core/ReceiverConfig.hpp"

#include <optional>
#include <string>

#include "syslog/core/ListenUrl.hpp"
#include "syslog/core/OptionReading.hpp"

namespace po = boost::program_options;

namespace syslog {
namespace {

// One interface of the kind that `proto` names, where intf and port say.
void addProtoInterface(const po::variables_map& options, ReceiverConfig& config) {
    const auto protocol = upperCaseOption(options, "proto");
    const bool proxy = options.count("accept-proxy") != 0;
    if (proxy && protocol == "UDP")
        throw po::error("option 'accept-proxy' applies to --proto TCP or TLS only: UDP has no header to carry it");
    if (protocol == "UDP") {
        UdpConfig record;
        record.readOptions(options);
        config.udpConfigs.push_back(std::move(record));
    } else if (protocol == "TCP") {
        TcpConfig record;
        record.readOptions(options);
        record.proxy = proxy;
        config.tcpConfigs.push_back(std::move(record));
    } else if (protocol == "TLS") {
        config.tlsConfigs.push_back(makeTlsConfig(options));
        config.tlsConfigs.back().proxy = proxy;
    } else {
        // The match is made after upper-casing, so "udp" and "Udp" both select UDP; any other name
        // is an invalid proto value.
        throw invalidValue("proto");
    }
}

void rejectBesideListeners(const po::variables_map& options, const std::string& option) {
    // Only an explicitly given value conflicts; a default the parser filled in does not.
    if (options.count(option) && !options[option].defaulted())
        throw po::error("option 'listen' cannot be specified together with option '" + option + "'");
}

// TCP and TLS listeners are both TCP sockets: one address and port can have only one of them.
bool sameSocket(const ListenUrl& a, const ListenUrl& b) {
    // Only whether each side is UDP is compared, so TCP and TLS on one address and port collide,
    // while UDP beside TCP on that port does not.
    return a.address == b.address && a.port == b.port &&
           (a.protocol == ListenProtocol::Udp) == (b.protocol == ListenProtocol::Udp);
}

void rejectSharedSockets(const std::vector<ListenUrl>& urls) {
    // Each pair is checked once and the later URL is the one reported; with three URLs the pairs
    // are (1,0), (2,0) and (2,1).
    for (std::size_t i = 1; i < urls.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (sameSocket(urls[i], urls[k]))
                throw invalidValue("listen", urls[i].text(), "another listener has the same address and port");
}

// The record is taken by value, so the one shared TLS record can be copied to many addresses.
template <typename Record> Record placedAt(Record record, const ListenUrl& url) {
    record.localAddress = url.address;
    record.port = url.port;
    return record;
}

// One interface per listener URL, each with the options every interface of its kind shares. The
// default intf and port pass the common checks, and the URL then replaces them.
void addListeners(const po::variables_map& options, ReceiverConfig& config) {
    for (const auto* option : {"proto", "intf", "port", "accept-proxy"})
        rejectBesideListeners(options, option);
    const auto& urls = options["listen"].as<std::vector<ListenUrl>>();
    rejectSharedSockets(urls);
    std::optional<TlsConfig> tlsRecord; // read once: it resolves the certificate and key paths
    for (const auto& url : urls) {
        switch (url.protocol) {
        case ListenProtocol::Udp: {
            UdpConfig record;
            record.readOptions(options);
            config.udpConfigs.push_back(placedAt(std::move(record), url));
            break;
        }
        case ListenProtocol::Tcp: {
            TcpConfig record;
            record.readOptions(options);
            record.proxy = url.proxy;
            config.tcpConfigs.push_back(placedAt(std::move(record), url));
            break;
        }
        case ListenProtocol::Tls:
            // This record is made at the first TLS URL only, so certificate and key paths are not
            // resolved when no listener is TLS.
            if (!tlsRecord) tlsRecord = makeTlsConfig(options);
            config.tlsConfigs.push_back(placedAt(*tlsRecord, url));
            // The proxy flag is set on the pushed copy, not on the shared record, so each TLS
            // listener keeps its own URL's flag.
            config.tlsConfigs.back().proxy = url.proxy;
            break;
        }
    }
}

void addReceiverOptions(const po::variables_map& options, UdpConfig& record) {
    if (options.count("history")) record.historySize = options["history"].as<std::uint16_t>();
    if (options.count("rcvbuf")) record.socketBufferSize = options["rcvbuf"].as<std::uint32_t>();
    if (options.count(accessRulesEntry)) record.aclRules = options[accessRulesEntry].as<std::vector<AclRule>>();
    // Without peer records no peer's messages are counted, on any kind of interface: no limit applies.
    if (record.historySize == 0)
        for (auto& rule : record.aclRules)
            rule.limit = {};
    record.warnOnAclDeny = options.count("quiet-deny") == 0;
}

void addReceiverOptions(const po::variables_map& options, TcpConfig& record) {
    // A TcpConfig is also a UdpConfig, so the shared options are read first and the stream-only
    // ones after.
    addReceiverOptions(options, static_cast<UdpConfig&>(record));
    record.evictOldestClient = options.count("evict-oldest") != 0;
    if (options.count("trusted-proxy")) {
        // A given trusted-proxy replaces the default list; the occurrences are flattened in order,
        // so [[A,B],[C]] gives A, B, C.
        record.trustedBalancers.clear();
        for (const auto& ranges : options["trusted-proxy"].as<std::vector<std::vector<AddressRange>>>())
            record.trustedBalancers.insert(record.trustedBalancers.end(), ranges.begin(), ranges.end());
    }
    if (options.count("oversize")) {
        const auto action = upperCaseOption(options, "oversize");
        if (action == "SKIP")
            record.oversizeAction = OversizeAction::Skip;
        else if (action == "DISCONNECT")
            record.oversizeAction = OversizeAction::Disconnect;
        else
            throw invalidValue("oversize");
    }
}

void addReceiverOptions(const po::variables_map& options, TlsConfig& record) {
    addReceiverOptions(options, static_cast<TcpConfig&>(record));
    if (options.count("refresh")) record.tlsSettings.dataFileRefreshSeconds = options["refresh"].as<std::uint32_t>();
}

} // namespace

ReceiverConfig makeReceiverConfig(const po::variables_map& options) {
    ReceiverConfig config;
    // When listen is present it decides alone and proto is never read.
    if (options.count("listen"))
        addListeners(options, config);
    else
        addProtoInterface(options, config);
    // The receiver options are added only after every record exists, so both ways of building
    // records share them.
    for (auto& record : config.udpConfigs)
        addReceiverOptions(options, record);
    for (auto& record : config.tcpConfigs)
        addReceiverOptions(options, record);
    for (auto& record : config.tlsConfigs)
        addReceiverOptions(options, record);
    return config;
}

} // namespace syslog
