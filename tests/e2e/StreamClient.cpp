#include "StreamClient.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "ChildProcess.hpp"

namespace e2e {

StreamClient::StreamClient(const std::string& address, unsigned short port, Security security) {
    sockaddr_storage target;
    const socklen_t length = socketAddress(address, port, target);
    fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    if (!connected || security == Security::Plain) return;

    context = SSL_CTX_new(TLS_client_method());
    tls = context ? SSL_new(context) : nullptr;
    connected = tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_connect(tls) == 1;
}

StreamClient::~StreamClient() {
    close();
    SSL_free(tls);
    SSL_CTX_free(context);
}

bool StreamClient::send(const std::string& data) const {
    if (tls) {
        std::size_t written = 0;
        return data.empty() || (SSL_write_ex(tls, data.data(), data.size(), &written) == 1 && written == data.size());
    }
    for (std::size_t written = 0; written < data.size();) {
        const auto result = ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (result <= 0) return false;
        written += static_cast<std::size_t>(result);
    }
    return true;
}

void StreamClient::close() {
    if (fd < 0) return;
    if (tls && connected) SSL_shutdown(tls);
    ::close(fd);
    fd = -1;
}

void StreamClient::reset() {
    if (fd < 0) return;
    const linger immediately{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
    ::close(fd);
    fd = -1;
}

std::string StreamClient::protocol() const {
    return tls ? SSL_get_version(tls) : "";
}

} // namespace e2e
