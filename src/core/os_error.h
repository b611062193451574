// The one place where errno values become text.
#pragma once

#include <string>

namespace ps {

// The debug form of an operating-system error, as start-up errors show it:
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string os_error_debug_form(int error_number);

// The kind name used in that form ("NotFound", "PermissionDenied", ...).
std::string_view os_error_kind(int error_number);

// `text` as a quoted string with backslash escapes, as debug forms show texts.
std::string debug_quoted(std::string_view text);

}  // namespace ps
