#include "server/http_request.h"

#include <cstdint>

#include "core/ascii_case.h"

namespace ps {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_target_byte(unsigned char c) { return c >= 0x21 && c != 0x7F; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

enum class LineEnd { kPartial, kMalformed, kDone };

// At `pos` a line must end: CR LF or LF. Moves `pos` past it.
LineEnd take_line_end(std::string_view buffer, std::size_t& pos) {
  if (pos == buffer.size()) return LineEnd::kPartial;
  if (buffer[pos] == '\n') {
    ++pos;
    return LineEnd::kDone;
  }
  if (buffer[pos] != '\r') return LineEnd::kMalformed;
  if (pos + 1 == buffer.size()) return LineEnd::kPartial;
  if (buffer[pos + 1] != '\n') return LineEnd::kMalformed;
  pos += 2;
  return LineEnd::kDone;
}

ParseStatus to_status(LineEnd end) {
  return end == LineEnd::kPartial ? ParseStatus::kPartial : ParseStatus::kMalformed;
}

// One header line at `pos`, which is neither a line end nor blank.
ParseStatus take_header(std::string_view buffer, std::size_t& pos, HeaderField& field) {
  const std::size_t start = pos;
  for (; pos < buffer.size() && buffer[pos] != ':'; ++pos) {
    char c = buffer[pos];
    if (is_blank(c) || c == '\r' || c == '\n') return ParseStatus::kMalformed;
  }
  if (pos == buffer.size()) return ParseStatus::kPartial;
  if (pos == start) return ParseStatus::kMalformed;
  field.name = buffer.substr(start, pos - start);
  ++pos;
  while (pos < buffer.size() && is_blank(buffer[pos])) ++pos;
  const std::size_t value_start = pos;
  while (pos < buffer.size() && buffer[pos] != '\r' && buffer[pos] != '\n') ++pos;
  if (pos == buffer.size()) return ParseStatus::kPartial;
  std::size_t value_end = pos;
  while (value_end > value_start && is_blank(buffer[value_end - 1])) --value_end;
  field.value = buffer.substr(value_start, value_end - value_start);
  LineEnd end = take_line_end(buffer, pos);
  return end == LineEnd::kDone ? ParseStatus::kComplete : to_status(end);
}

ParseStatus take_request_line(std::string_view buffer, std::size_t& pos, HttpRequest& request) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
  std::size_t start = pos;
  while (pos < buffer.size() && is_token_char(at(pos))) ++pos;
  if (pos == buffer.size()) return ParseStatus::kPartial;
  if (buffer[pos] != ' ' || pos == start) return ParseStatus::kMalformed;
  request.method = buffer.substr(start, pos - start);

  start = ++pos;
  while (pos < buffer.size() && is_target_byte(at(pos))) ++pos;
  if (pos == buffer.size()) return ParseStatus::kPartial;
  if (buffer[pos] != ' ' || pos == start) return ParseStatus::kMalformed;
  request.target = buffer.substr(start, pos - start);

  ++pos;
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  for (char expected : kVersionPrefix) {
    if (pos == buffer.size()) return ParseStatus::kPartial;
    if (buffer[pos++] != expected) return ParseStatus::kMalformed;
  }
  if (pos == buffer.size()) return ParseStatus::kPartial;
  if (buffer[pos] != '0' && buffer[pos] != '1') return ParseStatus::kMalformed;
  request.minor_version = buffer[pos++] - '0';
  LineEnd end = take_line_end(buffer, pos);
  return end == LineEnd::kDone ? ParseStatus::kComplete : to_status(end);
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

ParseStatus parse_request(std::string_view buffer, HttpRequest& request) {
  request.headers.clear();
  std::size_t pos = 0;
  while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n')) {
    LineEnd end = take_line_end(buffer, pos);
    if (end != LineEnd::kDone) return to_status(end);
  }
  if (pos == buffer.size()) return ParseStatus::kPartial;

  ParseStatus status = take_request_line(buffer, pos, request);
  if (status != ParseStatus::kComplete) return status;

  for (;;) {
    if (pos == buffer.size()) return ParseStatus::kPartial;
    const char c = buffer[pos];
    if (c == '\r' || c == '\n') {
      LineEnd end = take_line_end(buffer, pos);
      if (end != LineEnd::kDone) return to_status(end);
      request.head_size = pos;
      return ParseStatus::kComplete;
    }
    // A line that begins with whitespace would continue the one before.
    if (is_blank(c)) return ParseStatus::kMalformed;
    if (request.headers.size() == REQUEST_MAX_HEADERS) return ParseStatus::kTooManyHeaders;
    HeaderField field;
    status = take_header(buffer, pos, field);
    if (status != ParseStatus::kComplete) return status;
    request.headers.push_back(field);
  }
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool check_request(const HttpRequest& request, std::size_t buffer_size) {
  if (request.method != "GET") return false;
  if (request.minor_version != 1) return false;
  for (const HeaderField& field : request.headers) {
    if (!is_valid_header_name(field.name) || !is_valid_header_value(field.value)) return false;
  }
  if (!is_valid_request_target(request.target)) return false;
  // A byte after the head (a frame sent too early) must not be lost or
  // taken for WebSocket data.
  return request.head_size == buffer_size;
}

}  // namespace ps
