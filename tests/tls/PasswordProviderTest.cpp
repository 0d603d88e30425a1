/*
 * Tests PasswordProvider when called with a buffer size and a Boost.Asio SSL password purpose. It
 * gives the password only for reading, and only when the password and a terminating NUL fit the
 * size. It reads the password string at the time of each call.
 */
#include "syslog/tls/PasswordProvider.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using boost::asio::ssl::context;
using syslog::PasswordProvider;

TEST(PasswordProvider, HandsOverThePasswordOnlyForReadingAndOnlyWhenItFits) {
    struct Case {
        std::string name;
        std::string password;
        std::size_t bufferSize;
        context::password_purpose purpose;
        std::string expected;
    };
    // "secret" has 6 characters, so it needs a size of 7; a size of 6 or less gives an empty
    // string.
    const Case cases[] = {
        {"fits with room for the NUL", "secret", 7, context::for_reading, "secret"},
        {"as long as the buffer: no room for the NUL", "secret", 6, context::for_reading, ""},
        {"longer than the buffer", "secret", 3, context::for_reading, ""},
        {"asked for writing", "secret", 1024, context::for_writing, ""},
        {"no password", "", 1024, context::for_reading, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PasswordProvider provider(c.password);
        EXPECT_EQ(provider(c.bufferSize, c.purpose), c.expected);
    }
}

TEST(PasswordProvider, ReadsThePasswordAtTheTimeOfTheCall) {
    // The interface's settings may be assigned anew (with the same password) after registration.
    std::string password = "first";
    const PasswordProvider provider(password);
    // The provider was built before this assignment, yet the call must return the new value.
    password = "second";
    EXPECT_EQ(provider(1024, context::for_reading), "second");
}

} // namespace
