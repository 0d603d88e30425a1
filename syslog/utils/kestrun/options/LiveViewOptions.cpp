/*
 * Declares the --top switch of the live view group. It takes no value, so only its presence in the
 * map counts, and its help text lists the keys the view answers to.
 */
#include "syslog/utils/kestrun/options/LiveViewOptions.hpp"

namespace kestrun {

boost::program_options::options_description makeLiveViewOptions(unsigned lineLength, unsigned minDescriptionLength) {
    boost::program_options::options_description group("Live view options", lineLength, minDescriptionLength);
    group.add_options() //
        ("top", "Show a live view of the interfaces and peers on the terminal, redrawn every second; keys: s sort, "
                "p pause, arrows and PgUp/PgDn scroll, q quit. Messages are printed only when standard output is "
                "not the terminal");
    return group;
}

} // namespace kestrun
