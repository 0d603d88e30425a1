/*
 * Declares the receiver group and turns its access options into one ordered rule list. --allow and
 * --deny each land in the map as a vector of rule groups, one per occurrence, which loses how the
 * two interleave. storeAccessRules recovers that order from the parsed options, so it must run
 * after those options are stored in the map. --peer-limit then appends a final catch-all rule.
 * receiverThreadCount bounds the thread count to 1-64 when it is read.
 */
#include "syslog/utils/kestrun/options/ReceiverOptions.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "syslog/core/AclRuleText.hpp"
#include "syslog/core/ListenUrl.hpp"
#include "syslog/core/OptionReading.hpp"
#include "syslog/core/ReceiverConfig.hpp"
#include "syslog/utils/kestrun/options/ParsedValue.hpp"
#include "syslog/utils/kestrun/options/UnsignedValue.hpp"

namespace po = boost::program_options;

namespace kestrun {
namespace {

using RuleGroups = std::vector<std::vector<syslog::AclRule>>; // one element per occurrence of allow or deny

// The highest --threads value accepted by receiverThreadCount.
constexpr std::uint32_t maxThreads = 64;

// One text can yield several rules, since parseAclRules returns a vector. The flag passed here is
// what separates --allow from --deny.
std::vector<syslog::AclRule> allowRules(std::string_view text) {
    return syslog::parseAclRules(text, true);
}

std::vector<syslog::AclRule> denyRules(std::string_view text) {
    return syslog::parseAclRules(text, false);
}

// Returns a static empty list when the option is absent, so the caller can bind a reference in
// both cases.
const RuleGroups& groupsOf(const po::variables_map& options, const char* option) {
    static const RuleGroups none;
    return options.count(option) ? options[option].as<RuleGroups>() : none;
}

} // namespace

po::options_description makeReceiverOptions(unsigned lineLength, unsigned minDescriptionLength) {
    po::options_description group("Receiver options", lineLength, minDescriptionLength);
    group.add_options() //
        ("listen", parsedValues(&syslog::parseListenUrl, "url"),
         "Listen on udp://addr:port, tcp://addr:port or tls://addr:port (an IPv6 address in brackets); "
         "repeatable, in place of --proto, --intf and --port") //
        ("allow", parsedValues(&allowRules, "range[=limit]"),
         "Allow the peers of a range: any, any4, any6, addr, addr/prefix or addr-addr; the limit per peer is m, "
         "m,o or ,o for m messages and o octets per second (0: no limit). Repeatable with --deny: the first rule "
         "that matches decides, and a peer that none matches is denied")         //
        ("deny", parsedValues(&denyRules, "range"), "Deny the peers of a range") //
        ("peer-limit", parsedValue(&syslog::parseTrafficLimit, "m[,o]"),
         "Limit every peer that no rule matched before to m messages (and o octets) per second: a last "
         "--allow any=m,o")                                                                    //
        ("quiet-deny", "Log peers refused by the rules at trace level instead of as warnings") //
        ("evict-oldest", "At --max-conn, disconnect the oldest client to accept a new one")    //
        ("oversize", po::value<std::string>()->default_value("skip"),
         "What a stream message longer than --max-len becomes: skip (its first --max-len octets are delivered, "
         "the rest of it is skipped) or disconnect (the client is disconnected)") //
        ("history", unsignedValue<std::uint16_t>()->default_value(1000)->value_name("n"),
         "Peer records kept per interface; 0 keeps none and turns the per-peer limits off") //
        ("rcvbuf", unsignedValue<std::uint32_t>()->default_value(1048576)->value_name("n"),
         "Socket receive buffer to ask for, in octets (0: the system's default)") //
        ("refresh", unsignedValue<std::uint32_t>()->default_value(1)->value_name("s"),
         "Check the hosts and fingerprints files for changes at most every s seconds (0: never)") //
        ("threads", unsignedValue<std::uint32_t>()->default_value(1)->value_name("n"),
         "Receiver worker threads (1-64); the messages of one connection or UDP interface keep their order, "
         "the order between connections is not kept") //
        ("version", "Display the version and exit");
    return group;
}

// It must get the same parsed options that filled the map, so that the allow and deny occurrences
// it walks match the stored groups one for one.
void storeAccessRules(const po::parsed_options& parsed, po::variables_map& options) {
    // The map holds the allow and the deny rules apart, each in the order given; the parsed options
    // tell how the two interleave.
    const auto& allowed = groupsOf(options, "allow");
    const auto& denied = groupsOf(options, "deny");
    std::size_t nextAllowed = 0, nextDenied = 0;
    std::vector<syslog::AclRule> rules;
    // The walk follows command-line order, and each allow or deny occurrence takes the next group
    // of its own vector. For --allow A --deny B --allow C, the list is A, B, C.
    for (const auto& option : parsed.options) {
        const RuleGroups::value_type* group = nullptr;
        // The index checks skip an occurrence that has no stored group, rather than read past the
        // vector.
        if (option.string_key == "allow" && nextAllowed < allowed.size()) group = &allowed[nextAllowed++];
        if (option.string_key == "deny" && nextDenied < denied.size()) group = &denied[nextDenied++];
        if (group) rules.insert(rules.end(), group->begin(), group->end());
    }
    // The catch-all goes last, so its limit applies only to peers no earlier rule matched. Because
    // it allows any peer, with --peer-limit no peer falls through to the denial of unmatched
    // peers.
    if (options.count("peer-limit")) {
        // The any rule comes from the same parser as --allow any, and then gets the limit.
        syslog::AclRule everyone = syslog::parseAclRules("any", true).front();
        everyone.limit = options["peer-limit"].as<syslog::TrafficLimit>();
        rules.push_back(everyone);
    }
    // Nothing is stored when there are no rules. std::map::insert leaves an entry that is already
    // there unchanged.
    if (!rules.empty()) options.insert({syslog::accessRulesEntry, po::variable_value(boost::any(rules), false)});
}

std::size_t receiverThreadCount(const po::variables_map& options) {
    // Returns 1 when the map holds no threads entry.
    if (!options.count("threads")) return 1;
    const auto threads = options["threads"].as<std::uint32_t>();
    // Both 0 and 65 throw, while 64 is kept.
    if (threads < 1 || threads > maxThreads) throw syslog::invalidValue("threads");
    return threads;
}

} // namespace kestrun
