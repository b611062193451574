// Validity of a request target, as the handshake applies it.
#include "core/utf8.h"
#include "server/http_request.h"

namespace ps {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// userinfo@host:port with host a name, an IPv4 address or a bracketed IP
// literal: unreserved, sub-delims, percent escapes and ":" "@" "[" "]".
bool is_authority(std::string_view authority) {
  // Only which bytes appear is checked, not their order or the parts they form.
  if (authority.empty()) return false;
  for (char ch : authority) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case ':':
      case '@':
      case '[':
      case ']':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool is_host_and_port(std::string_view target) {
  // The port follows the last colon, so "[::1]:8080" splits into "[::1]" and "8080"; the port must
  // be non-empty digits and the host non-empty.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) return false;
  for (char c : target.substr(colon + 1)) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  }
  return is_authority(target.substr(0, colon));
}

// The path may not hold "<", ">" or "`", and the query after the first "?" may not hold a double
// quote, "<" or ">"; with no "?" the whole part is path.
bool path_and_query_are_valid(std::string_view part) {
  const std::size_t question = part.find('?');
  const std::string_view path = part.substr(0, question);
  if (path.find_first_of("<>`") != std::string_view::npos) return false;
  if (question == std::string_view::npos) return true;
  return part.substr(question + 1).find_first_of("\"<>") == std::string_view::npos;
}

}  // namespace

bool is_valid_request_target(std::string_view target) {
  if (target.empty()) return false;
  if (target == "*") return true;
  // The fragment is dropped unexamined.
  const std::string_view before_fragment = target.substr(0, target.find('#'));
  // Needed here because is_target_byte lets every byte from 0x80 up into the target.
  if (!is_valid_utf8(before_fragment)) return false;
  if (target[0] == '/') return path_and_query_are_valid(before_fragment);

  const std::size_t colon = before_fragment.find(':');
  if (colon != std::string_view::npos && is_scheme(before_fragment.substr(0, colon)) &&
      before_fragment.substr(colon + 1, 2) == "//") {
    const std::string_view rest = before_fragment.substr(colon + 3);
    const std::size_t authority_end = rest.find_first_of("/?");
    if (!is_authority(rest.substr(0, authority_end))) return false;
    if (authority_end == std::string_view::npos) return true;
    return path_and_query_are_valid(rest.substr(authority_end));
  }
  // host:port alone, which carries no query and no fragment.
  return before_fragment.size() == target.size() && is_host_and_port(target);
}

}  // namespace ps
