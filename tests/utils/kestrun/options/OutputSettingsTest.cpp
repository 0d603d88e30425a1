#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syslog/utils/kestrun/options/OutputSettings.hpp"
#include "utils/kestrun/options/CommandLineWords.hpp"

namespace {

// --output and --output-files as the command line gives them: the limit is a number of files from 1 on.
TEST(OutputSettings, FilesOfTheOutputOption) {
    struct Case {
        std::vector<std::string> words;
        bool files;                         // --output given
        std::size_t maxOpenFiles;           // when `files`
        std::optional<std::string> problem; // part of the error: refused
    };
    const Case cases[] = {
        {{}, false, 0, {}},
        {{"--output", "/var/log/k/{host}.log"}, true, 512, {}},
        {{"--output", "x", "--output-files", "1"}, true, 1, {}},
        {{"--output", "x", "--output-files", "4096"}, true, 4096, {}},
        {{"--output", "x", "--output-files", "0"}, false, 0, "a number of files from 1 to 1000000"},
        {{"--output", "x", "--output-files", "-3"}, false, 0, "a number of files from 1 to 1000000"},
        {{"--output", "x", "--output-files", "ten"}, false, 0, "a number of files from 1 to 1000000"},
    };
    for (const auto& c : cases) {
        auto words = c.words;
        words.push_back("--log-lvl=6");
        SCOPED_TRACE(testing::PrintToString(words));
        if (c.problem) {
            try {
                kestrun::testing::parseWords(words);
                ADD_FAILURE() << "accepted";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(*c.problem), std::string::npos) << error.what();
            }
            continue;
        }
        const auto settings = kestrun::outputSettings(kestrun::testing::parseWords(words), true);
        ASSERT_EQ(settings.files.has_value(), c.files);
        if (c.files) {
            EXPECT_EQ(settings.files->pathPattern, words[1]);
            EXPECT_EQ(settings.files->maxOpenFiles, c.maxOpenFiles);
        }
        // Control octets are shown in visible form on a terminal only, and files are none.
        EXPECT_EQ(settings.format.escapeControls, !c.files);
    }
}

} // namespace
