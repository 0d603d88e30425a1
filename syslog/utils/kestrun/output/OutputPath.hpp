#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syslog/utils/kestrun/output/PreparedMessage.hpp"

namespace kestrun {

// The path of the file each message goes to (--output), made from a pattern with fields:
//   {peer}   the sender's address (192.0.2.7, 2001:db8::7)
//   {host}   the host name in the message's syslog header; the sender's address when it names none
//   {date}   the day of reception in UTC, YYYY-MM-DD
//   {proto}  udp, tcp or tls
// The pattern is read once at start; expanding it costs no allocation once the caller's string has grown.
//
// Only {host} carries text chosen by the sender, and it is reduced to a plain file name (see
// appendSafeHostName): no sender can make the path climb out of, or reach below, the folder the pattern
// names for it.
class OutputPath {
public:
    // Throws std::invalid_argument for an empty pattern, an unknown field or a "{" that is not closed.
    explicit OutputPath(std::string_view pattern);

    // True when the pattern has {host}: only then must the message's header be decoded.
    bool needsHeader() const { return hostNeeded; }

    // Writes the path of `message`'s file into `path`, replacing what it held.
    void expand(const PreparedMessage& message, std::string& path) const;

    // What a thread's last path was made of. Messages come in runs from one sender: one whose fields
    // are those of the message before has the same path, which need not be put together again.
    struct LastPath {
        std::uint64_t pattern = 0; // the id of the OutputPath that made `path`; 0: nothing written yet
        syslog::AddressKey peer{};
        syslog::InterfaceKind kind{};
        std::int64_t day = 0;
        std::string host; // with {host} only
        std::string path;
        std::uint64_t expansions = 0; // times `path` was put together: while it stays, so does the path
    };
    // The path of `message`'s file: `last.path`, expanded again only when a field of the pattern differs.
    std::string_view pathOf(const PreparedMessage& message, LastPath& last) const;

private:
    enum class Field { Literal, Peer, Host, Date, Proto };
    struct Piece {
        Field field;
        std::string text; // the literal text, for Field::Literal
    };

    void addLiteral(std::string_view text);
    // Whether the fields that the pattern uses are those `last` was made of.
    bool sameFields(const PreparedMessage& message, const LastPath& last) const;
    // The host name that {host} takes (before cleaning): empty without {host} or a header.
    std::string_view hostOf(const PreparedMessage& message) const;

    // Unique in the process, unlike an address, which a pattern made later may be given again: a thread's
    // last path then must not pass for the new pattern's.
    std::uint64_t id;
    std::vector<Piece> pieces; // the pattern in order: literal text and fields
    bool peerNeeded = false;   // {peer}, or {host}, which falls back to the peer
    bool hostNeeded = false;
    bool dateNeeded = false;
    bool protoNeeded = false;
};

// Appends to `out` the letters, digits, ".", "-" and "_" (ASCII only) of `host`, at most 64 of them, and
// returns true; or appends nothing and returns false when that leaves no usable file name: nothing, ".",
// "..", or "-" (a nil host name). Whatever `host` holds, what is appended contains no "/" and is neither
// "." nor "..".
bool appendSafeHostName(std::string_view host, std::string& out);

} // namespace kestrun
