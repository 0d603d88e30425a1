#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "syslog/stream/StreamSplitter.hpp"

namespace syslog {

// What a stream client has sent that is not framed yet: the octets of an incomplete frame kept from
// earlier reads, the window that the next read lands in right behind them, and what is still to be
// skipped of a frame cut to the largest size. One session owns one and is the only one to touch it,
// under its own lock; only the transport's read writes into it, and only into room().
//
// The window is the running thread's (PerThread) or the session's own (Owned):
//  - PerThread, for reads made and framed within one turn of the event loop: the window is a buffer of
//    the running thread, lent from open() to close(). In between, an incomplete frame waits in a string
//    of the session's (written once per turn, not per read), and an idle client with nothing kept holds
//    no storage at all.
//  - Owned, for a read that is still outstanding when the turn ends: the window is made on the first
//    open() and lives as long as the session; the kept octets stay at its front.
//
// How the input advances: a read puts `octets` octets into room(); arrived(octets) gives the kept octets
// followed by those, to be framed from the front; keep(rest) takes back the unframed end of that view,
// shorter than one frame window, and moves it to the front, where the next read lands behind it.
class UnframedOctets {
public:
    enum class Window { PerThread, Owned };

    // `frameWindow`: the longest incomplete frame ever kept (exclusive); `readSize`: the room a read
    // gets behind it at least.
    UnframedOctets(Window where, std::size_t frameWindow, std::size_t readSize);

    // Makes the window ready for reads, with the kept octets at its front. Does nothing when it is
    // ready already.
    void open();
    // Ends a turn: a lent window goes back to its thread, the kept octets into their string.
    void close();

    // Where the next read is to land, behind the kept octets: never less than `readSize` octets. Open only.
    std::span<char> room() { return {window + fill, capacity - fill}; }
    // The kept octets and the `octets` octets that a read has just put into room(). Open only.
    std::string_view arrived(std::size_t octets);
    // Keeps `rest`, the unframed end of what arrived() gave, for the next read; it must be shorter than
    // `frameWindow`. Open only.
    void keep(std::string_view rest);
    // The kept octets, open or not.
    std::string_view held() const;
    // Forgets the kept octets.
    void clear();

    // The rest of a cut frame, still to be skipped across reads (see StreamSplitter::skip()).
    bool skipping() const { return !cutFrameRest.empty(); }
    void skipCutFrame(const StreamSplitter& splitter, std::string_view& input) { splitter.skip(input, cutFrameRest); }
    void startSkipping(const FrameRest& rest) { cutFrameRest = rest; }

private:
    Window where;
    std::size_t frameWindow;
    std::size_t readSize;
    char* window = nullptr;        // the open window; null while closed
    std::size_t capacity = 0;      // its size
    std::size_t fill = 0;          // kept octets at its front while open
    std::string parked;            // PerThread: the kept octets while closed
    std::unique_ptr<char[]> owned; // Owned: the window, made by the first open()
    FrameRest cutFrameRest;        // still to be skipped of a cut frame, across reads
};

} // namespace syslog
