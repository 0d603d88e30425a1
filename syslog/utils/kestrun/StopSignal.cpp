#include "syslog/utils/kestrun/StopSignal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

namespace kestrun {
namespace {

// Ctrl+C, Ctrl+\ (the terminal's break), the terminal going away, and a polite kill; and SIGUSR1,
// which asks for the reception report without stopping.
sigset_t watchedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1})
        sigaddset(&signals, signal);
    return signals;
}

timespec timeLeftUntil(std::chrono::steady_clock::time_point end) {
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

// The next stop signal.
int nextSignal(const sigset_t& signals) {
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) == 0) return received;
    }
}

// The next stop signal, or 0 when `end` has passed first.
int nextSignalBefore(const sigset_t& signals, std::chrono::steady_clock::time_point end) {
    for (;;) {
        const auto timeout = timeLeftUntil(end);
        const int received = sigtimedwait(&signals, nullptr, &timeout);
        if (received > 0) return received;
        if (errno == EAGAIN) return 0;
    }
}

void endGrace(StopSignal& stop) {
    if (stop.onGraceEnd) stop.onGraceEnd();
}

// Runs until the program ends: every stop signal raises the stop again, as a second Ctrl+C would.
// Waiting with sigwait in a thread of our own keeps the handler's work out of signal context.
void watchStopSignals(StopSignal* stop) {
    const auto signals = watchedSignals();
    // The grace period starts with the first stop signal and is over when it runs out or another one comes.
    enum class Grace { NotStarted, Running, Over } grace = Grace::NotStarted;
    std::chrono::steady_clock::time_point graceEnd{}; // while the grace period runs
    for (;;) {
        const int received = grace == Grace::Running ? nextSignalBefore(signals, graceEnd) : nextSignal(signals);
        if (stop->closing) return;
        if (received == SIGUSR1) {
            if (stop->onReport) stop->onReport();
            continue;
        }
        // Files written for a log rotation are reopened on SIGHUP, as daemons that write logs do.
        if (received == SIGHUP && stop->onReopen) {
            stop->onReopen();
            continue;
        }
        if (received != 0) {
            // requestQuit() sends SIGTERM; a user's Ctrl+C that comes first is still the user's, with its line.
            if (received == SIGTERM && stop->quitting.exchange(false))
                requestExit(*stop, 0);
            else
                requestStop(*stop);
        }
        if (grace == Grace::NotStarted) {
            graceEnd = std::chrono::steady_clock::now() + StopSignal::gracePeriod;
            grace = Grace::Running;
        } else {
            // Run out, or cut short by another stop signal; each later one releases the output again.
            grace = Grace::Over;
            endGrace(*stop);
        }
    }
}

} // namespace

void blockStopSignals() {
    const auto signals = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void requestStop(StopSignal& stop) {
    spdlog::info("[Utility] Stop signal (Ctrl+C) has been detected. Stoppping...");
    {
        std::lock_guard lock(stop.mutex);
        stop.stopRequested = true;
    }
    stop.condition.notify_one();
}

void requestExit(StopSignal& stop, int exitStatus) {
    {
        std::lock_guard lock(stop.mutex);
        if (exitStatus > stop.exitStatus) stop.exitStatus = exitStatus;
        stop.stopRequested = true;
    }
    stop.condition.notify_one();
}

void requestQuit(StopSignal& stop, int exitStatus) {
    {
        std::lock_guard lock(stop.mutex);
        if (exitStatus > stop.exitStatus) stop.exitStatus = exitStatus;
    }
    stop.quitting = true;
    // To the process, not to the signal thread: every thread blocks it, so it waits for the signal
    // thread's sigwait even if that thread has not started yet.
    ::kill(::getpid(), SIGTERM);
}

void stopWatching(StopSignal& stop) {
    if (!stop.watcher.joinable()) return;
    stop.closing = true;
    // Aimed at the signal thread itself, which takes it with sigwait and sees that it is to return.
    pthread_kill(stop.watcher.native_handle(), SIGTERM);
    stop.watcher.join();
}

bool waitForStop(StopSignal& stop) {
    try {
        stop.watcher = std::thread(watchStopSignals, &stop);
    } catch (const std::system_error&) {
        spdlog::error("[Utility] Failed to set control handler to catch Ctrl+C.");
        return false;
    }
    std::unique_lock lock(stop.mutex);
    stop.condition.wait(lock, [&] { return stop.stopRequested.load(); });
    return true;
}

} // namespace kestrun
