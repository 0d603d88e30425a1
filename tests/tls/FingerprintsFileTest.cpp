/*
 * Tests FingerprintsFile, which loads lines of an address and a sha1 fingerprint from a file,
 * answers contains for an address and fingerprint, and counts the lines it took. The fixture gives
 * each test its own temporary directory and writes the file with distinct modification times. The
 * tests check which line forms are taken and how IPv4-mapped and IPv4-compatible addresses match.
 * They check that a changed or removed file is followed on later calls, with one failure message.
 * They check that an empty path loads and logs nothing.
 */
#include "syslog/tls/FingerprintsFile.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"

namespace {

using syslog::Fingerprint;
using syslog::FingerprintsFile;
using testing_support::LogCapture;
using Ticks = FingerprintsFile::Ticks;
namespace fs = std::filesystem;

// The label appears in parentheses in every expected log message.
const std::string label = "TLS/0.0.0.0:6514";
// upper and lower are one fingerprint written in the two letter cases; other is a different one.
const std::string upper = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:01:23:45:67";
const std::string lower = "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:01:23:45:67";
const std::string other = "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:01:02:03:04";

// make_address throws on text that is no address, so only valid addresses are passed here.
syslog::AddressKey key(const std::string& address) {
    return syslog::makeAddressKey(boost::asio::ip::make_address(address));
}

// value() throws when the text does not parse, so only well-formed fingerprints are passed.
Fingerprint fingerprint(const std::string& text) {
    return Fingerprint::parse(text).value();
}

// A directory of its own for each test, removed with everything in it at the end.
class FingerprintsFileTest : public ::testing::Test {
protected:
    // The process id and the test name make the directory unique across parallel test processes
    // and between tests.
    FingerprintsFileTest()
        : directory(fs::temp_directory_path() / ("kestrun-fingerprints-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        , path(directory / "fingerprints.txt") {
        // Clears whatever an earlier run left behind if it stopped before its destructor.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    ~FingerprintsFileTest() override { fs::remove_all(directory); }

    // Each version gets a modification time of its own, so a rewrite is always seen as a change.
    void write(std::string_view content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // Counting seconds up from an hour ago keeps every time in the past and distinct, even
        // when two writes fall within one tick of the clock.
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(++version));
    }

    const fs::path directory;
    const fs::path path;
    int version = 0;
};

TEST_F(FingerprintsFileTest, OnlyExactLinesAreTaken) {
    struct Case {
        std::string_view name;
        std::string line;
        bool taken;
    };
    // The sha1 prefix must be lower case and follow the address after a space; blanks around the
    // fields are allowed, but nothing may follow the last pair. "One pair short" keeps 56
    // characters (19 pairs and 18 colons). "No prefix, same length" adds five digits, so its 64
    // characters match the 5 of "sha1:" plus the 59 of a fingerprint.
    const Case cases[] = {
        {"upper-case digits", "192.0.2.1 sha1:" + upper, true},
        {"lower-case digits", "192.0.2.1 sha1:" + lower, true},
        {"blanks around and between the fields", "  192.0.2.1   sha1:" + upper + " \t", true},
        {"IPv6 address", "2001:db8::7 sha1:" + upper, true},
        {"upper-case prefix", "192.0.2.1 SHA1:" + upper, false},
        {"space and text after the last pair", "192.0.2.1 sha1:" + upper + " trusted", false},
        {"text right after the last pair", "192.0.2.1 sha1:" + upper + "x", false},
        {"dashes between pairs", "192.0.2.1 sha1:0A-1B-2C-3D-4E-5F-60-71-82-93-A4-B5-C6-D7-E8-F9-01-23-45-67", false},
        {"one pair short", "192.0.2.1 sha1:" + upper.substr(0, 56), false},
        {"not a hex digit", "192.0.2.1 sha1:" + upper.substr(0, 58) + "G", false},
        {"tab in place of the space", "192.0.2.1\tsha1:" + upper, false},
        {"no prefix, same length", "192.0.2.1 " + upper + "ABCDE", false},
        {"first word no address", "client sha1:" + upper, false},
        {"address alone", "192.0.2.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.line + "\n");
        // A new object for each case, so no earlier case's entries remain.
        FingerprintsFile fingerprints(label);
        fingerprints.open(path, Ticks(0));
        EXPECT_EQ(fingerprints.count(), c.taken ? 1u : 0u);
        if (c.taken) {
            // Skips leading spaces and takes the first word as the address; every taken line holds
            // upper's bytes, whatever its letter case.
            const auto address = c.line.substr(c.line.find_first_not_of(' '));
            EXPECT_TRUE(fingerprints.contains(key(address.substr(0, address.find(' '))), fingerprint(upper)));
        }
    }
}

TEST_F(FingerprintsFileTest, FingerprintIsKnownOnlyForTheAddressThatListsIt) {
    write("192.0.2.1 sha1:" + upper + "\n" +      //
          "192.0.2.1 sha1:" + lower + "\n" +      // the same pair again
          "192.0.2.1 sha1:" + other + "\n" +      // a second certificate for the same address
          "::198.51.100.7 sha1:" + upper + "\n" + // IPv4-compatible form of 198.51.100.7
          "::ffff:203.0.113.5 sha1:" + other + "\n");
    LogCapture log;
    FingerprintsFile fingerprints(label);
    fingerprints.open(path, Ticks(0));
    // The repeated pair is counted too, so count gives the lines taken, not distinct pairs.
    EXPECT_EQ(fingerprints.count(), 5u);
    EXPECT_TRUE(
        log.contains("[Receiver] (" + label + ") 5 certificate fingerprint(s) have been loaded from " + path.string()));

    EXPECT_TRUE(fingerprints.contains(key("192.0.2.1"), fingerprint(upper)));
    EXPECT_TRUE(fingerprints.contains(key("192.0.2.1"), fingerprint(other)));
    EXPECT_TRUE(fingerprints.contains(key("198.51.100.7"), fingerprint(upper)));
    EXPECT_FALSE(fingerprints.contains(key("198.51.100.7"), fingerprint(other)));
    EXPECT_FALSE(fingerprints.contains(key("192.0.2.2"), fingerprint(upper)));
    // A mapped address is the IPv4 address it maps, in the file and at the client alike.
    EXPECT_TRUE(fingerprints.contains(key("::ffff:192.0.2.1"), fingerprint(upper)));
    EXPECT_TRUE(fingerprints.contains(key("203.0.113.5"), fingerprint(other)));
    EXPECT_TRUE(fingerprints.contains(key("::ffff:203.0.113.5"), fingerprint(other)));
}

TEST_F(FingerprintsFileTest, ContainsFollowsTheFileOnDisk) {
    const auto address = key("192.0.2.1");
    write("192.0.2.1 sha1:" + upper + "\n");
    FingerprintsFile fingerprints(label);
    fingerprints.open(path, Ticks(1)); // every check is past the interval
    ASSERT_TRUE(fingerprints.contains(address, fingerprint(upper)));

    write("192.0.2.1 sha1:" + other + "\n");
    EXPECT_FALSE(fingerprints.contains(address, fingerprint(upper)));
    EXPECT_TRUE(fingerprints.contains(address, fingerprint(other)));

    LogCapture log;
    fs::remove(path);
    EXPECT_FALSE(fingerprints.contains(address, fingerprint(other)));
    EXPECT_FALSE(fingerprints.contains(address, fingerprint(other)));
    // Two checks against the missing file log the failure just once.
    EXPECT_EQ(log.count("[Receiver] (" + label + ") Failed to load certificate fingerprint(s) from " + path.string() +
                        ". Error 2: No such file or directory"),
              1u);

    write("192.0.2.1 sha1:" + upper + "\n");
    // Once the file exists again, the next check loads it.
    EXPECT_TRUE(fingerprints.contains(address, fingerprint(upper)));
}

TEST_F(FingerprintsFileTest, EmptyPathKnowsNothingAndLogsNothing) {
    LogCapture log;
    FingerprintsFile fingerprints(label);
    fingerprints.open({}, Ticks(1));
    EXPECT_FALSE(fingerprints.contains(key("192.0.2.1"), fingerprint(upper)));
    EXPECT_EQ(fingerprints.count(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
