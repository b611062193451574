#include "core/utf8.h"

#include <cstddef>

namespace ps {
namespace {

// The sequence that starts `bytes` (not empty): a well-formed one whole, or
// the maximal subpart of an ill-formed one, which ends before the first byte
// that cannot continue it (at least one byte).
struct Sequence {
  std::size_t length = 0;
  bool well_formed = false;
};

Sequence next_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, true};
  // Continuation bytes needed, and the range the first of them must fall
  // in: the narrow ranges exclude overlong forms, surrogates and values
  // beyond U+10FFFF.
  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead == 0xE0) {
    needed = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    needed = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    needed = 2;
  } else if (lead == 0xF0) {
    needed = 3;
    low = 0x90;
  } else if (lead == 0xF4) {
    needed = 3;
    high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    needed = 3;
  } else {
    return {1, false};  // 0x80..0xC1, 0xF5..0xFF never start a sequence
  }
  std::size_t next = 1;
  for (; next <= needed; ++next) {
    if (next == bytes.size()) return {next, false};
    const auto c = static_cast<unsigned char>(bytes[next]);
    if (c < low || c > high) return {next, false};  // that byte starts anew
    low = 0x80;
    high = 0xBF;
  }
  return {next, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence sequence = next_sequence(bytes);
    if (!sequence.well_formed) return false;
    bytes.remove_prefix(sequence.length);
  }
  return true;
}

void append_utf8_replacing_ill_formed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    const Sequence sequence = next_sequence(bytes);
    if (sequence.well_formed) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    bytes.remove_prefix(sequence.length);
  }
}

}  // namespace ps
