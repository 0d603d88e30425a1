/*
 * Tests HostsFile, which loads lines of an address and a host name from a file and answers lookup
 * with the name for an address, or an empty string. Each case writes the file in the fixture's own
 * temporary directory, opens a new HostsFile, and checks the count, the log messages and the
 * lookups. The other tests cover an empty path and following the file as it changes, disappears
 * and comes back.
 */
#include "syslog/tls/HostsFile.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

namespace {

using syslog::HostsFile;
using testing_support::LogCapture;
using Ticks = HostsFile::Ticks;
namespace fs = std::filesystem;

const std::string label = "TLS/0.0.0.0:6514";

syslog::AddressKey key(const std::string& address) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(address));
}

// A directory of its own for each test, removed with everything in it at the end.
class HostsFileTest : public ::testing::Test {
protected:
    HostsFileTest()
        : directory(fs::temp_directory_path() / ("kestrun-hosts-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        , path(directory / "hosts.txt") {
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    ~HostsFileTest() override { fs::remove_all(directory); }

    // Each version gets a modification time of its own, so a rewrite is always seen as a change.
    void write(std::string_view content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++version));
    }

    // Expected summary once a load finishes, with the number of addresses kept.
    std::string loadedLine(std::size_t count) const {
        return "[Receiver] (" + label + ") " + std::to_string(count) + " hostname(s) have been loaded from " +
               path.string();
    }
    // Expected message for a load that discarded lines; with none discarded it is not logged.
    std::string invalidLine(std::size_t invalid) const {
        return "[Receiver] (" + label + ") " + std::to_string(invalid) +
               " invalid lines have been discarded while loading hostname(s) from " + path.string();
    }

    const fs::path directory;
    const fs::path path;
    int version = 0;
};

TEST_F(HostsFileTest, LinesGiveOneHostNamePerAddress) {
    struct Case {
        std::string_view name;
        std::string_view content;
        std::size_t count;
        std::size_t invalid;
        std::vector<std::pair<std::string, std::string>> lookups; // address, expected host name
    };
    const Case cases[] = {
        {"address and name", "192.0.2.1 host.example\n", 1, 0, {{"192.0.2.1", "host.example"}, {"192.0.2.2", ""}}},
        {"words after the name ignored", "192.0.2.1 host.example two more\n", 1, 0, {{"192.0.2.1", "host.example"}}},
        {"several spaces and outer blanks", "  192.0.2.1    host.example  \n", 1, 0, {{"192.0.2.1", "host.example"}}},
        {"tab in place of the space", "192.0.2.1\thost.example\n", 0, 1, {{"192.0.2.1", ""}}},
        {"space then tab", "192.0.2.1 \thost.example\n", 1, 0, {{"192.0.2.1", "host.example"}}},
        {"address alone", "192.0.2.1\n", 0, 1, {{"192.0.2.1", ""}}},
        {"first word no address", "gateway host.example\n192.0.2 short.example\n", 0, 2, {}},
        {"NUL inside the address", std::string_view("192.0.2.1\0junk host.example\n", 28), 0, 1, {{"192.0.2.1", ""}}},
        {"last line for an address wins",
         "192.0.2.1 first.example\n192.0.2.3 other.example\n192.0.2.1 second.example\n",
         2,
         0,
         {{"192.0.2.1", "second.example"}, {"192.0.2.3", "other.example"}}},
        {"IPv6, name kept as written", "2001:db8::1 Host.Example\n", 1, 0, {{"2001:db8::1", "Host.Example"}}},
        {"IPv4-compatible IPv6 is the IPv4 address",
         "::192.0.2.9 legacy.example\n",
         1,
         0,
         {{"192.0.2.9", "legacy.example"}}},
        {"IPv4-mapped IPv6 is the IPv4 address",
         "::ffff:192.0.2.9 mapped.example\n",
         1,
         0,
         {{"192.0.2.9", "mapped.example"}, {"::ffff:192.0.2.9", "mapped.example"}}},
        {"IPv4 and its mapped form are one address: the last line wins",
         "192.0.2.9 first.example\n::ffff:192.0.2.9 second.example\n",
         1,
         0,
         {{"192.0.2.9", "second.example"}}},
        {"0.0.0.1 is not ::1",
         "0.0.0.1 four.example\n::1 six.example\n",
         2,
         0,
         {{"0.0.0.1", "four.example"}, {"::1", "six.example"}}},
        {"zone index not part of the key", "fe80::1%1 link.example\n", 1, 0, {{"fe80::1", "link.example"}}},
        {"comments and blank lines",
         "# hosts\n\n \t \n# 192.0.2.1 hidden.example\n192.0.2.4 shown.example\n",
         1,
         0,
         {{"192.0.2.1", ""}, {"192.0.2.4", "shown.example"}}},
        {"invalid lines do not stop the reading",
         "192.0.2.1\n192.0.2.5 after.example\n",
         1,
         1,
         {{"192.0.2.5", "after.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        LogCapture log;
        // A fresh log capture and object per case keep counts and messages from carrying over.
        HostsFile hosts(label);
        hosts.open(path, Ticks(0));
        EXPECT_EQ(hosts.count(), c.count);
        // The summary is logged even when nothing was kept, for example with a count of 0.
        EXPECT_EQ(log.count(loadedLine(c.count)), 1u);
        if (c.invalid > 0)
            EXPECT_EQ(log.count(invalidLine(c.invalid)), 1u);
        else
            EXPECT_EQ(log.lines().size(), 2u); // loading and loaded only
        // An address with no line looks up as an empty string.
        for (const auto& [address, host] : c.lookups)
            EXPECT_EQ(hosts.lookup(key(address)), host) << address;
    }
}

// With an empty path no file is read, so even the unspecified address :: finds nothing.
TEST_F(HostsFileTest, EmptyPathFindsNothingAndLogsNothing) {
    LogCapture log;
    HostsFile hosts(label);
    hosts.open({}, Ticks(1));
    EXPECT_EQ(hosts.lookup(key("192.0.2.1")), "");
    EXPECT_EQ(hosts.lookup(key("::")), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HostsFileTest, LookupFollowsTheFileOnDisk) {
    write("192.0.2.1 first.example\n");
    HostsFile hosts(label);
    hosts.open(path, Ticks(1)); // every lookup is past the interval
    ASSERT_EQ(hosts.lookup(key("192.0.2.1")), "first.example");

    write("192.0.2.1 second.example\n");
    // The rewrite, with its later modification time, is read on the next lookup.
    EXPECT_EQ(hosts.lookup(key("192.0.2.1")), "second.example");

    LogCapture log;
    fs::remove(path);
    EXPECT_EQ(hosts.lookup(key("192.0.2.1")), "");
    EXPECT_EQ(hosts.lookup(key("192.0.2.1")), "");
    // Two lookups after the removal log the failure just once.
    EXPECT_EQ(log.count("[Receiver] (" + label + ") Failed to load hostname(s) from " + path.string() +
                        ". Error 2: No such file or directory"),
              1u);

    write("192.0.2.1 third.example\n");
    EXPECT_EQ(hosts.lookup(key("192.0.2.1")), "third.example");
    // The count reflects the last load, from the third version only.
    EXPECT_EQ(hosts.count(), 1u);
}

} // namespace
