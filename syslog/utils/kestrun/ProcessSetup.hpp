#pragma once

namespace kestrun {

// Takes the character encoding of the user's environment (LANG, LC_ALL, LC_CTYPE) as the process's
// local 8-bit encoding, leaving every other locale category classic so that numbers print plainly.
void useEnvironmentCharacterEncoding();

// Raises the soft limit of open files to the hard limit, so that large client limits can be reached.
void raiseOpenFilesLimit();

} // namespace kestrun
