#include "syslog/utils/kestrun/ProcessSetup.hpp"

#include <sys/resource.h>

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

void raiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace kestrun
