#include "syslog/utils/kestrun/StopSignal.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

namespace kestrun {
namespace {

// Ctrl+C, Ctrl+\ (the terminal's break), the terminal going away, and a polite kill.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        sigaddset(&signals, signal);
    return signals;
}

// Runs until the program ends: every stop signal raises the stop again, as a second Ctrl+C would.
// Waiting with sigwait in a thread of our own keeps the handler's work out of signal context.
void watchStopSignals(StopSignal* stop) {
    const auto signals = stopSignals();
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (stop->closing) return;
        requestStop(*stop);
    }
}

} // namespace

void blockStopSignals() {
    const auto signals = stopSignals();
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
