// UTF-8 as the Unicode standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF): the one check every reader of
// outside text applies, and the decoding that replaces what is ill-formed.
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace ps {

// True when the bytes form well-formed UTF-8 (ASCII included).
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` to `out` with one U+FFFD in place of each maximal subpart
// of an ill-formed sequence (a sequence cut off by the end included).
void append_utf8_replacing_ill_formed(std::string_view bytes, std::string& out);

}  // namespace ps
