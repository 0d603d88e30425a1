#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrun {

// What the stop handler and the waiting main thread share. The signal thread keeps raising the stop
// until the teardown is complete, so that a second stop during the teardown still finds it.
//
// The first stop signal also starts a grace period for the teardown: when it has run out, or when a
// second stop signal arrives first, `onGraceEnd` is called on the signal thread (it gives up on output
// that a reader does not take).
struct StopSignal {
    static constexpr std::chrono::seconds gracePeriod{5};

    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> exitStatus{0};    // of the program, once stopped
    std::atomic<bool> closing{false};  // the program is ending: the signal thread returns
    std::atomic<bool> quitting{false}; // the next stop signal is requestQuit()'s, not a user's
    std::function<void()> onGraceEnd;  // set before waitForStop()
    std::function<void()> onReport;    // SIGUSR1; set before waitForStop()
    std::function<void()> onReopen;    // SIGHUP in place of a stop when set; set before waitForStop()
    std::thread watcher;               // the signal thread, once started
};

// Blocks SIGINT, SIGQUIT, SIGHUP, SIGTERM and SIGUSR1 in the calling thread and in every thread it
// creates later. Called first thing in main, so that only our own signal thread ever receives them.
void blockStopSignals();

// Starts the thread that turns those signals into a stop, then waits until a stop is requested.
// Returns false at once, after an error line, when that thread cannot be started.
bool waitForStop(StopSignal& stop);

// Ends the signal thread, if it was started, and waits for it: called last, before the objects that
// it logs through go away.
void stopWatching(StopSignal& stop);

// The stop itself: the info line, the flag under the mutex, and the wake-up of the main thread.
void requestStop(StopSignal& stop);

// A stop that no signal asked for (standard output has gone), without the stop signal's line. The
// highest status asked for is the program's.
void requestExit(StopSignal& stop, int exitStatus);

// A stop asked for from within the program (the live view's q, or its failure) that goes exactly as a
// stop signal's, without its line: the signal thread takes it, so the grace period starts (or, when one
// runs, ends) just as a signal would make it. The highest status asked for is the program's. Safe from
// any thread once blockStopSignals() has run, even before waitForStop().
void requestQuit(StopSignal& stop, int exitStatus);

} // namespace kestrun
