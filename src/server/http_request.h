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

// Parses a request head as its bytes arrive. Empty lines before the request
// line are skipped; lines end with CR LF or a bare LF. Each call goes on from
// the byte where the last one stopped, so a head cut into many reads is still
// examined once, byte by byte, and a byte that the head cannot go on with
// fails the parse at the call that brings it: after every call the status is
// the one that a parse of the whole buffer from its start would give.
class RequestParser {
 public:
  // `buffer` holds every byte so far: those of the last call, then the new
  // ones. Once the status is other than kPartial it stays.
  ParseStatus resume(std::string_view buffer);

  // REQUIRES: resume() gave kComplete for `buffer`. Fills `request` (its
  // header list is reused) with views into `buffer`.
  void take_request(std::string_view buffer, HttpRequest& request) const;

  // Bytes examined so far over every call, counted per call from where it
  // began: at most the size of the buffer while no call goes back over
  // bytes an earlier one took (for tests).
  std::size_t bytes_examined() const { return examined_; }

 private:
  enum class State {
    kLeading,    // at an empty line before the request line, or its start
    kLeadingCr,  // a CR of such a line: its LF must follow
    kMethod,
    kTarget,
    kVersion,  // "HTTP/1.", matched_ bytes of it so far
    kVersionDigit,
    kLineEnd,    // CR LF or LF must end the line here
    kLineCr,     // its LF must follow
    kLineStart,  // a header line, or the empty line that ends the head
    kFinalCr,    // the CR of that empty line
    kName,
    kValueLeading,
    kValue,
  };
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  struct FieldSpans {
    Span name;
    Span value;
  };

  void skip_run(std::string_view buffer);
  ParseStatus step(unsigned char c);

  State state_ = State::kLeading;
  ParseStatus status_ = ParseStatus::kPartial;
  std::size_t pos_ = 0;        // the next byte to examine
  std::size_t examined_ = 0;   // bytes the calls so far went over
  std::size_t mark_ = 0;       // where the method, target, name or value began
  std::size_t matched_ = 0;    // bytes of "HTTP/1." matched
  std::size_t value_end_ = 0;  // after the value's last byte other than a blank
  Span method_;
  Span target_;
  Span name_;
  int minor_version_ = 1;
  std::vector<FieldSpans> fields_;
};

// Parses `buffer` from its start in one piece, as RequestParser does. Fills
// `request` (its header list is reused) when the result is kComplete.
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
