#pragma once

#include <boost/program_options/options_description.hpp>

namespace kestrun {

// The live view on the terminal (--top), after every other group.
boost::program_options::options_description makeLiveViewOptions(unsigned lineLength, unsigned minDescriptionLength);

} // namespace kestrun
