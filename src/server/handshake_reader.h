// The socket-free half of the opening handshake: takes the bytes of each
// successful read, applies the read limits before parsing, and once the
// request is complete runs every check, prepares the 101 answer and asks
// check_access_code. The socket half (handshake.cc) only moves bytes.
//
// One reader per handshake; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_request.h"

namespace ps {

class HandshakeReader {
 public:
  enum class Step {
    kNeedMore,  // a valid beginning: read again
    kFailed,    // close the connection without writing a byte
    kAccepted,  // write answer(), then the connection is a WebSocket
  };

  // REQUIRES: entry_code is not empty and outlives the reader.
  explicit HandshakeReader(std::string_view entry_code);

  // The bytes of one successful read (not empty, at most
  // HANDSHAKE_READ_BYTES). REQUIRES: the last step was kNeedMore.
  Step on_read(std::string_view bytes);

  // REQUIRES: the last step was kAccepted.
  const std::string& answer() const { return answer_; }

  std::uint64_t reads() const { return reads_; }
  std::uint64_t bytes_read() const { return total_; }
  // Bytes the request parser has examined over every read: each byte of the
  // request at most once, however it was cut (for tests).
  std::size_t bytes_parsed() const { return parser_.bytes_examined(); }
  // The parsed request; valid after kAccepted while the reader lives.
  const HttpRequest& request() const { return request_; }

 private:
  Step finish();

  std::string_view entry_code_;
  std::string buffer_;
  std::uint64_t reads_ = 0;
  std::uint64_t total_ = 0;
  RequestParser parser_;
  HttpRequest request_;
  std::string answer_;
};

}  // namespace ps
