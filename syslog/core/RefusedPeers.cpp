#include "syslog/core/RefusedPeers.hpp"

#include <algorithm>

namespace syslog {

void RefusedPeers::add(const AddressKey& address, TimePoint now) {
    // A linear search: the table is small, and it is walked only for refused traffic.
    auto found =
        std::find_if(peers.begin(), peers.end(), [&](const RefusedPeer& peer) { return peer.address == address; });
    if (found == peers.end()) {
        if (peers.size() < capacity) {
            found = peers.insert(peers.end(), RefusedPeer{address, 0, now});
        } else {
            found = std::min_element(peers.begin(), peers.end(),
                                     [](const RefusedPeer& a, const RefusedPeer& b) { return a.last < b.last; });
            *found = RefusedPeer{address, 0, now};
        }
    }
    ++found->refusals;
    found->last = now;
}

} // namespace syslog
