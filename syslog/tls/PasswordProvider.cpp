#include "syslog/tls/PasswordProvider.hpp"

namespace syslog {

std::string PasswordProvider::operator()(std::size_t bufferSize,
                                         boost::asio::ssl::context::password_purpose purpose) const {
    if (purpose == boost::asio::ssl::context::for_reading && password->size() < bufferSize) return *password;
    return {};
}

} // namespace syslog
