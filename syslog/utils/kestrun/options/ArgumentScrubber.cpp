#include "syslog/utils/kestrun/options/ArgumentScrubber.hpp"

#include <cstring>
#include <string_view>

namespace kestrun {
namespace {

void blankFrom(char* argument, std::size_t offset) {
    for (char* c = argument + offset; *c != '\0'; ++c)
        *c = '*';
}

// Marks the value inside the tokens of one occurrence of the option. The value is either behind an
// equals sign in the option's own token (--pwd=secret) or the whole next token (--pwd secret).
void hideOccurrence(int argc, char** argv, const std::vector<std::string>& tokens) {
    if (tokens.empty()) return;
    for (int i = 1; i < argc; ++i) {
        if (tokens[0] != argv[i]) continue;
        if (tokens.size() == 1) {
            if (const char* equals = std::strchr(argv[i], '=')) blankFrom(argv[i], equals + 1 - argv[i]);
            return;
        }
        if (i + 1 < argc && tokens[1] == argv[i + 1]) {
            blankFrom(argv[i + 1], 0);
            return;
        }
    }
}

} // namespace

void hideOptionValue(int argc, char** argv, const boost::program_options::parsed_options& parsed,
                     const std::string& option) {
    for (const auto& occurrence : parsed.options) {
        if (occurrence.string_key == option) hideOccurrence(argc, argv, occurrence.original_tokens);
    }
}

} // namespace kestrun
