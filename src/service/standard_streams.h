// The process's standard streams: made safe to use before anything else
// runs, and the only two things the service ever writes to them (the
// start-up line on standard output, the start-up error line on standard
// error). Everything here is called from the main thread only.
#pragma once

#include <string_view>

namespace ps {

// The one line the service prints: U+1F525, a space, the title, a line
// feed; 71 bytes of UTF-8.
inline constexpr std::string_view STARTUP_LINE =
    "\xF0\x9F\x94\xA5 Starting TALVO ORVANTINE PRICE SOCKET v5 (Independent M1/M5 Sync)\n";
static_assert(STARTUP_LINE.size() == 71);

// Ignores SIGPIPE, so that a write to a departed peer fails instead of
// ending the process, and opens any of descriptors 0, 1 and 2 that is closed
// on /dev/null, so that no file or socket opened later takes its number.
// Must run first in main. Ends the process with a fault when /dev/null
// cannot be opened.
void prepare_process();

// Writes STARTUP_LINE to standard output, unbuffered. A failure (a pipe
// whose reader has gone, for instance) is an unrecoverable fault.
void write_startup_line();

// Writes "Error: ", the diagnostic and a line feed to standard error.
void write_error_line(std::string_view diagnostic);

}  // namespace ps
