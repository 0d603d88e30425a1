#include "syslog/utils/kestrun/ProcessSetup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <locale>
#include <stdexcept>

namespace kestrun {

void useEnvironmentCharacterEncoding() {
    try {
        std::locale::global(std::locale(std::locale::classic(), std::locale(""), std::locale::ctype));
    } catch (const std::runtime_error&) {
        // The environment names a locale that is not installed: stay with the classic one.
    }
}

bool reopenClosedStandardStreams() {
    bool outputWasClosed = false;
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // Descriptors below this one are open by now, so open() gives this very number.
        const int opened = ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != descriptor) {
            ::dup2(opened, descriptor);
            ::close(opened);
        }
        if (descriptor == STDOUT_FILENO) outputWasClosed = true;
    }
    return outputWasClosed;
}

void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace kestrun
