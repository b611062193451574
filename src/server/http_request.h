// The opening request of a WebSocket client, as the handshake reads it: a
// parser of one HTTP/1.x request head and the checks it must pass before
// the upgrade headers are looked at.
//
// Views in an HttpRequest point into the buffer that was parsed; they are
// valid only while that buffer is neither changed nor released. Pure
// functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ps {

// Most header lines a request may carry; one more fails the handshake.
inline constexpr std::size_t REQUEST_MAX_HEADERS = 124;

struct HeaderField {
  std::string_view name;
  std::string_view value;  // leading and trailing spaces and tabs removed
};

struct HttpRequest {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<HeaderField> headers;
  std::size_t head_size = 0;  // bytes up to and including the closing empty line

  // The first value of the header `name`, compared without regard to ASCII
  // case; later repeats of the name are never looked at.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ParseStatus {
  kPartial,         // a valid beginning; more bytes are needed
  kComplete,        // the head ends with its empty line
  kMalformed,       // cannot become a request, whatever follows
  kTooManyHeaders,  // a header line beyond REQUEST_MAX_HEADERS
};

// Parses `buffer` from its start. Empty lines before the request line are
// skipped; lines end with CR LF or a bare LF. Fills `request` (its header
// list is reused) when the result is kComplete.
ParseStatus parse_request(std::string_view buffer, HttpRequest& request);

// The checks on a complete request, in order: method "GET", HTTP/1.1,
// valid header names and values, a valid request target, and nothing in
// `buffer_size` beyond the end of the head.
bool check_request(const HttpRequest& request, std::size_t buffer_size);

// A request target the handshake accepts: origin form, absolute form, or a
// form without a query ("*", host:port). Exposed for tests.
bool is_valid_request_target(std::string_view target);

bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace ps
