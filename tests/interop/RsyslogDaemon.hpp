#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/ChildProcess.hpp"
#include "e2e/StreamClient.hpp"

namespace interop {

// One rsyslogd of a test's own, run in the foreground (rsyslogd -n -f CONFIG -i PIDFILE) on a
// configuration written into `directory`, where its work folder, pid file, statistics and own messages
// stay too. Nothing of a system rsyslog is used or touched: no system input (imuxsock, imklog) is
// loaded, nothing is read from /etc, and only loopback ports the test chose are bound. The daemon is
// ended by its pid (SIGKILL) when the object goes, unless stop() ended it already.
//
// Every configuration starts with the same global part:
// - the work folder `directory`/work (disk queues), messages up to 64 KiB, control characters and
//   8-bit text left as received, so that %rawmsg% forwards exactly what the test fed in;
// - one main queue worker, so that messages leave in the order they came;
// - rsyslog's own messages into the default ruleset, written to `directory`/internal.log (the test's
//   rulesets take only their inputs' messages, so nothing of rsyslog's own is forwarded);
// - impstats every second into `directory`/stats.log (queue sizes, read by queueCounter()).
class RsyslogDaemon {
public:
    // Writes `directory`/rsyslog.conf (the global part, then `rules`: modules, templates, rulesets
    // and inputs) and starts rsyslogd on it.
    RsyslogDaemon(const std::filesystem::path& directory, const std::string& rules);
    RsyslogDaemon(const RsyslogDaemon&) = delete;
    RsyslogDaemon& operator=(const RsyslogDaemon&) = delete;

    static constexpr const char* program = "/usr/sbin/rsyslogd";

    std::filesystem::path workDirectory() const { return directory / "work"; }

    // Connects to a TCP input of this daemon on 127.0.0.1:`port`, trying again until the daemon listens
    // or `timeout` has passed; nothing when it never did (or the daemon ended).
    std::unique_ptr<e2e::StreamClient> connect(unsigned short port, std::chrono::milliseconds timeout);

    // The last value impstats reported of `counter` ("enqueued", "size") of the queue named `queue`;
    // nothing before its first report.
    std::optional<long> queueCounter(const std::string& queue, const std::string& counter) const;

    // Stops the daemon with SIGTERM, as a service manager does, so that it saves what its queues hold;
    // true when it exited with status 0 within `timeout`.
    bool stop(std::chrono::milliseconds timeout);

    // Its standard error and its own messages, to explain a failure.
    std::string diagnostics();

private:
    std::filesystem::path directory;
    std::unique_ptr<e2e::ChildProcess> process;
};

} // namespace interop
