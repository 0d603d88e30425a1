#include "syslog/stream/UnframedOctets.hpp"

#include <cassert>
#include <cstring>
#include <vector>

namespace syslog {
namespace {

// One window per thread for all its sessions: a turn runs from open() to close() on one thread under
// the session's lock, and turns do not nest, so no two sessions use it at once. It grows to the largest
// window any session on the thread has asked for.
std::span<char> threadWindow(std::size_t size) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

} // namespace

UnframedOctets::UnframedOctets(Window where, std::size_t frameWindow, std::size_t readSize)
    : where(where)
    , frameWindow(frameWindow)
    , readSize(readSize) {}

void UnframedOctets::open() {
    if (window != nullptr) return;
    if (where == Window::Owned) {
        capacity = frameWindow + readSize;
        owned.reset(new char[capacity]);
        window = owned.get();
        fill = 0;
        return;
    }
    const auto lent = threadWindow(frameWindow + readSize);
    window = lent.data();
    capacity = lent.size();
    fill = parked.size();
    std::memcpy(window, parked.data(), fill);
}

void UnframedOctets::close() {
    if (where == Window::Owned || window == nullptr) return;
    // The storage goes with the octets, so that an idle client costs little more than its record.
    if (fill == 0)
        std::string().swap(parked);
    else
        parked.assign(window, fill);
    window = nullptr;
    capacity = 0;
    fill = 0;
}

std::string_view UnframedOctets::arrived(std::size_t octets) {
    assert(window != nullptr && fill + octets <= capacity);
    return {window, fill + octets};
}

void UnframedOctets::keep(std::string_view rest) {
    assert(window != nullptr && rest.size() < frameWindow);
    // The rest lies at the end of what arrived(): the two may overlap.
    std::memmove(window, rest.data(), rest.size());
    fill = rest.size();
}

std::string_view UnframedOctets::held() const {
    if (window != nullptr) return {window, fill};
    return parked;
}

void UnframedOctets::clear() {
    fill = 0;
    std::string().swap(parked);
}

} // namespace syslog
