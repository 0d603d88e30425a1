/*
 * Reads a whole file with POSIX calls, refusing anything that is not a regular file. The open is
 * non-blocking, and fstat then rejects directories with EISDIR and every other non-regular type
 * with EINVAL. Only a regular file reaches the read loop, which fills `content` in 8 KiB chunks.
 * isNotRegularFile recognises exactly those two refusal codes.
 */
#include "tolvar/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvar {
namespace {

std::error_code systemError(int value) {
    return {value, std::system_category()};
}

// Owns one open file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }

private:
    int fd; // -1 when the open failed
};

} // namespace

std::error_code readRegularFile(const std::filesystem::path& path, std::string& content) {
    // The Descriptor closes the file on every return below, early or not.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return systemError(errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return systemError(errno);
    if (S_ISDIR(status.st_mode)) return systemError(EISDIR);
    if (!S_ISREG(status.st_mode)) return systemError(EINVAL);

    // Cleared only once the file is accepted, so a refused or unopened file leaves `content` as it
    // was.
    content.clear();
    char buffer[8192];
    for (;;) {
        // A read interrupted by a signal is retried, 0 means end of file with no error, and any
        // other failure returns its errno.
        const auto octets = ::read(file.get(), buffer, sizeof buffer);
        if (octets > 0)
            content.append(buffer, static_cast<std::size_t>(octets));
        else if (octets == 0)
            return {};
        else if (errno != EINTR)
            return systemError(errno);
    }
}

bool isNotRegularFile(const std::error_code& error) {
    return error == std::errc::is_a_directory || error == std::errc::invalid_argument;
}

} // namespace tolvar
