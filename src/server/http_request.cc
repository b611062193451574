/*
 * Parses an HTTP/1.x request head as it arrives and checks the result. RequestParser::resume
 * alternates skip_run, which runs through bytes that merely continue a method, target, name or
 * value, with step, a state machine that decides each byte ending such a run; both advance pos_.
 * The parser keeps only offsets, so its spans stay valid when the caller's buffer grows and moves
 * between calls, and take_request turns them into views of the final buffer. check_request then
 * holds the parsed head to stricter rules than the parser applies.
 */
#include "server/http_request.h"

#include <cstdint>

#include "core/ascii_case.h"

namespace ps {
namespace {

// The token bytes of HTTP: letters, digits and the fifteen listed marks; a method, and in
// check_request a header name, may hold only these.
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

// Any visible ASCII byte and every byte from 0x80 up; the target's UTF-8 is checked later by
// is_valid_request_target.
bool is_target_byte(unsigned char c) { return c >= 0x21 && c != 0x7F; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (equals_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

ParseStatus RequestParser::resume(std::string_view buffer) {
  const std::size_t from = pos_;
  // Once status_ leaves kPartial this loop never runs again, so a later call returns the same
  // status and examines nothing.
  while (status_ == ParseStatus::kPartial && pos_ < buffer.size()) {
    skip_run(buffer);
    if (pos_ == buffer.size()) break;
    status_ = step(static_cast<unsigned char>(buffer[pos_]));
  }
  // Counts only the bytes this call moved over, so the total stays within the buffer size however
  // the head was cut.
  examined_ += pos_ - from;
  return status_;
}

// A fast path through the bytes that only continue a method, target, name
// or value, as step() would take them one by one; it stops at the byte
// that ends the run, which step() then decides on.
void RequestParser::skip_run(std::string_view buffer) {
  const std::size_t end = buffer.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
  switch (state_) {
    case State::kMethod:
      while (pos_ < end && is_token_char(at(pos_))) ++pos_;
      return;
    case State::kTarget:
      while (pos_ < end && is_target_byte(at(pos_))) ++pos_;
      return;
    case State::kName:
      while (pos_ < end && at(pos_) != ':' && !is_blank(buffer[pos_]) && at(pos_) != '\r' &&
             at(pos_) != '\n') {
        ++pos_;
      }
      return;
    case State::kValue: {
      // For a value the run goes to the end of the line; value_end_ moves only if the run holds a
      // non-blank byte, so for "ab  " cut after "ab", the second run "  " leaves value_end_ just
      // after "b".
      std::size_t stop = pos_;
      while (stop < end && at(stop) != '\r' && at(stop) != '\n') ++stop;
      std::size_t last = stop;  // after the run's last byte other than a blank
      while (last > pos_ && is_blank(buffer[last - 1])) --last;
      if (last > pos_) value_end_ = last;
      pos_ = stop;
      return;
    }
    default:
      return;
  }
}

// Examines the byte at pos_: moves past it, or hands it to the next state
// without moving (each such hand-over leads to a state that moves or fails).
ParseStatus RequestParser::step(unsigned char c) {
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  switch (state_) {
    case State::kLeading:
      if (c == '\n') {
        ++pos_;
      } else if (c == '\r') {
        ++pos_;
        state_ = State::kLeadingCr;
      } else {
        // Nothing is consumed: the byte is handed to kMethod, which takes it as the first method
        // byte or fails.
        mark_ = pos_;
        state_ = State::kMethod;
      }
      return ParseStatus::kPartial;
    case State::kLeadingCr:
      if (c != '\n') return ParseStatus::kMalformed;
      ++pos_;
      state_ = State::kLeading;
      return ParseStatus::kPartial;
    case State::kMethod:
      if (is_token_char(c)) {
        ++pos_;
        return ParseStatus::kPartial;
      }
      // An empty method, or one ended by any byte but a space, is malformed.
      if (c != ' ' || pos_ == mark_) return ParseStatus::kMalformed;
      method_ = {mark_, pos_ - mark_};
      mark_ = ++pos_;
      state_ = State::kTarget;
      return ParseStatus::kPartial;
    case State::kTarget:
      if (is_target_byte(c)) {
        ++pos_;
        return ParseStatus::kPartial;
      }
      if (c != ' ' || pos_ == mark_) return ParseStatus::kMalformed;
      target_ = {mark_, pos_ - mark_};
      ++pos_;
      matched_ = 0;
      state_ = State::kVersion;
      return ParseStatus::kPartial;
    case State::kVersion:
      // Matched one byte at a time so that "HTTP/1." may arrive cut across reads.
      if (c != static_cast<unsigned char>(kVersionPrefix[matched_])) return ParseStatus::kMalformed;
      ++pos_;
      if (++matched_ == kVersionPrefix.size()) state_ = State::kVersionDigit;
      return ParseStatus::kPartial;
    case State::kVersionDigit:
      // HTTP/1.0 and HTTP/1.1 both parse; check_request later refuses 1.0.
      if (c != '0' && c != '1') return ParseStatus::kMalformed;
      minor_version_ = c - '0';
      ++pos_;
      state_ = State::kLineEnd;
      return ParseStatus::kPartial;
    case State::kLineEnd:
      if (c != '\n' && c != '\r') return ParseStatus::kMalformed;
      ++pos_;
      state_ = c == '\n' ? State::kLineStart : State::kLineCr;
      return ParseStatus::kPartial;
    case State::kLineCr:
      if (c != '\n') return ParseStatus::kMalformed;
      ++pos_;
      state_ = State::kLineStart;
      return ParseStatus::kPartial;
    case State::kLineStart:
      if (c == '\n') {
        ++pos_;
        // A bare LF is taken as the empty line; pos_ then stands after it, which take_request
        // records as head_size.
        return ParseStatus::kComplete;
      }
      if (c == '\r') {
        ++pos_;
        state_ = State::kFinalCr;
        return ParseStatus::kPartial;
      }
      // A line that begins with whitespace would continue the one before.
      if (is_blank(static_cast<char>(c))) return ParseStatus::kMalformed;
      // Checked at the start of each header line, so with 124 fields already held the next line
      // fails before any of its bytes is read.
      if (fields_.size() == REQUEST_MAX_HEADERS) return ParseStatus::kTooManyHeaders;
      mark_ = pos_;
      state_ = State::kName;
      return ParseStatus::kPartial;
    case State::kFinalCr:
      if (c != '\n') return ParseStatus::kMalformed;
      ++pos_;
      return ParseStatus::kComplete;
    case State::kName:
      if (c == ':') {
        if (pos_ == mark_) return ParseStatus::kMalformed;
        name_ = {mark_, pos_ - mark_};
        ++pos_;
        state_ = State::kValueLeading;
        return ParseStatus::kPartial;
      }
      // Whitespace before the colon, or a line without one.
      if (is_blank(static_cast<char>(c)) || c == '\r' || c == '\n') return ParseStatus::kMalformed;
      ++pos_;
      return ParseStatus::kPartial;
    case State::kValueLeading:
      if (is_blank(static_cast<char>(c))) {
        ++pos_;
        return ParseStatus::kPartial;
      }
      // An empty value leaves value_end_ at mark_, giving a span of size zero.
      mark_ = value_end_ = pos_;
      state_ = State::kValue;
      return ParseStatus::kPartial;
    case State::kValue:
      if (c == '\r' || c == '\n') {
        // The CR or LF is not consumed here: kLineEnd takes it, so both line endings are handled
        // in one place.
        fields_.push_back({name_, {mark_, value_end_ - mark_}});
        state_ = State::kLineEnd;
        return ParseStatus::kPartial;
      }
      ++pos_;
      if (!is_blank(static_cast<char>(c))) value_end_ = pos_;
      return ParseStatus::kPartial;
  }
  return ParseStatus::kMalformed;  // not reached: every state is handled above
}

void RequestParser::take_request(std::string_view buffer, HttpRequest& request) const {
  const auto view = [buffer](Span span) { return buffer.substr(span.begin, span.size); };
  request.method = view(method_);
  request.target = view(target_);
  request.minor_version = minor_version_;
  request.headers.clear();
  for (const FieldSpans& field : fields_)
    request.headers.push_back({view(field.name), view(field.value)});
  // pos_ is one past the LF of the empty line that closed the head.
  request.head_size = pos_;
}

ParseStatus parse_request(std::string_view buffer, HttpRequest& request) {
  RequestParser parser;
  const ParseStatus status = parser.resume(buffer);
  if (status == ParseStatus::kComplete) parser.take_request(buffer, request);
  return status;
}

// The parser lets a name hold any byte but a colon, a blank, CR or LF; only token bytes pass here.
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
    // Control bytes other than tab, and DEL, fail; bytes from 0x80 up pass unexamined.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool check_request(const HttpRequest& request, std::size_t buffer_size) {
  // The parser accepts any token as method and HTTP/1.0 as version; only GET over HTTP/1.1 gets
  // past here.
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
