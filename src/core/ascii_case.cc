/*
 * Implements the ASCII-only comparisons by passing each byte through lower(), which shifts only
 * A-Z and leaves every other byte, including those above 0x7F, as it is.
 */
#include "core/ascii_case.h"

#include <cstddef>

namespace ps {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size test runs first, so substr never gets a prefix longer than the text.
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace ps
