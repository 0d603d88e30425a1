#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrun {

// What the stop handler and the waiting main thread share. The signal thread keeps raising the stop
// until the teardown is complete, so that a second stop during the teardown still finds it.
struct StopSignal {
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> closing{false}; // the program is ending: the signal thread returns
    std::thread watcher;              // the signal thread, once started
};

// Blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling thread and in every thread it creates
// later. Called first thing in main, so that only our own signal thread ever receives them.
void blockStopSignals();

// Starts the thread that turns those signals into a stop, then waits until a stop is requested.
// Returns false at once, after an error line, when that thread cannot be started.
bool waitForStop(StopSignal& stop);

// Ends the signal thread, if it was started, and waits for it: called last, before the objects that
// it logs through go away.
void stopWatching(StopSignal& stop);

// The stop itself: the info line, the flag under the mutex, and the wake-up of the main thread.
void requestStop(StopSignal& stop);

} // namespace kestrun
