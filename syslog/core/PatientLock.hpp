#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace syslog {

// A lock on `mutex` taken before `deadline`, or none (owns_lock() is false). For the few readers that
// must not wait for a lock that a thread blocked elsewhere may hold for ever: the reception report,
// asked for on the signal thread while a writer waits for output that nobody reads.
template <typename Mutex>
std::unique_lock<Mutex> lockBefore(Mutex& mutex, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex, std::try_to_lock);
    // Polled, since a plain mutex has no timed lock; the holders of these locks keep them briefly.
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.try_lock();
    }
    return lock;
}

} // namespace syslog
