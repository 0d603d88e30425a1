#include "syslog/utils/kestrun/NonBlockingLogSink.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace kestrun {

std::shared_ptr<NonBlockingLogSink> NonBlockingLogSink::forStandardError() {
    struct stat target {};
    if (::fstat(STDERR_FILENO, &target) != 0) return nullptr;
    if (S_ISFIFO(target.st_mode)) {
        // Opened anew, the pipe gets a file description of its own: O_NONBLOCK on it leaves the one that
        // standard error shares with standard output, and with the processes around us, as it is.
        const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::shared_ptr<NonBlockingLogSink>(new NonBlockingLogSink(fd, Kind::Pipe));
    }
    if (S_ISSOCK(target.st_mode)) {
        // A socket is written with MSG_DONTWAIT, which needs no flag on the shared description.
        const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return nullptr;
        return std::shared_ptr<NonBlockingLogSink>(new NonBlockingLogSink(fd, Kind::Socket));
    }
    return nullptr;
}

NonBlockingLogSink::NonBlockingLogSink(int fd, Kind kind)
    : fd(fd)
    , kind(kind) {}

NonBlockingLogSink::~NonBlockingLogSink() {
    ::close(fd);
}

std::uint64_t NonBlockingLogSink::droppedLines() {
    std::lock_guard lock(mutex_);
    return dropped;
}

void NonBlockingLogSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    if (!reportDropped() || !writeWhole({line.data(), line.size()})) ++dropped;
}

bool NonBlockingLogSink::reportDropped() {
    if (dropped == 0) return true;
    const auto text =
        fmt::format("[Utility] {} log line(s) have been dropped: standard error was not being read.", dropped);
    spdlog::details::log_msg notice("", spdlog::level::warn, text);
    spdlog::memory_buf_t line;
    formatter_->format(notice, line);
    if (!writeWhole({line.data(), line.size()})) return false;
    dropped = 0;
    return true;
}

bool NonBlockingLogSink::writeWhole(std::string_view text) {
    // A pipe takes up to PIPE_BUF octets whole or not at all; a longer line may go in part, and what
    // would not go at once is given up rather than waited for.
    while (!text.empty()) {
        const auto written = kind == Kind::Socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                                  : ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace kestrun
