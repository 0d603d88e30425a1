#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "syslog/utils/kestrun/options/CommandLine.hpp"

namespace kestrun::testing {

// Owns a mutable argument vector, as main receives it: the program's name, then `words`.
struct Arguments {
    explicit Arguments(std::vector<std::string> words)
        : storage(std::move(words)) {
        storage.insert(storage.begin(), "kestrun");
        for (auto& word : storage)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// Parses `words` with every option group, as main does.
inline boost::program_options::variables_map parseWords(std::vector<std::string> words) {
    Arguments arguments(std::move(words));
    auto description = makeOptionsDescription();
    return parseCommandLine(arguments.argc(), arguments.argv(), description);
}

// The text of --help: every group, once parsing has added the groups that follow the original ones.
inline std::string helpText() {
    Arguments arguments({"--log-lvl=6"});
    auto description = makeOptionsDescription();
    parseCommandLine(arguments.argc(), arguments.argv(), description);
    std::ostringstream printed;
    printed << description;
    return printed.str();
}

} // namespace kestrun::testing
