#pragma once

namespace kestrun {

// Takes the character encoding of the user's environment (LANG, LC_ALL, LC_CTYPE) as the process's
// local 8-bit encoding, leaving every other locale category classic so that numbers print plainly.
void useEnvironmentCharacterEncoding();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor opened later
// (the event loop's own, a socket) takes its number and receives what is written to standard output
// or error. Called first thing in main. Returns true when standard output was closed.
bool reopenClosedStandardStreams();

// Raises the soft limit of open files to the hard limit, so that large client limits can be reached.
void raiseOpenFilesLimit();

} // namespace kestrun
