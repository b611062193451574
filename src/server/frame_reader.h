// An incremental parser of the frames a client sends once the connection is
// a WebSocket. The service needs nothing from clients, so data frames and
// Pongs are skipped as they are parsed, without being stored; what it
// reports is what a session must act on: a Ping (echo its payload in a
// Pong), a Close (answer with a Close and end), or a protocol violation (end
// the session).
//
// Feed it the bytes as they are read; it stops after each frame that must
// be acted on, which next() then gives, and takes the rest once that frame
// is taken. After a Close or a violation every further byte is ignored. One
// reader per session, inside its ClientInput; not thread-safe.
//
// Memory: a few counters and at most one control payload (125 bytes), the
// one being read or the one waiting to be taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ps {

// Largest data message a client may send, all its fragments together.
inline constexpr std::uint64_t CLIENT_MESSAGE_MAX_BYTES = 65536;

enum class ClientEvent {
  kPing,       // payload: the unmasked Ping payload
  kClose,      // payload: the unmasked Close payload; code: its status or 0
  kViolation,  // code: RFC 6455's status for it (1002 or 1009); the session
               // ends without sending a Close
};

struct ClientFrame {
  ClientEvent kind = ClientEvent::kViolation;
  std::string payload;
  std::uint16_t code = 0;
};

class FrameReader {
 public:
  // Parses up to `size` more bytes of the stream and gives how many it took:
  // all of them, unless a frame to act on was parsed before their end (or
  // one waits to be taken: then none). Bytes after a Close or a violation
  // are taken and dropped.
  std::size_t feed(const char* data, std::size_t size);

  // The frame to act on that was parsed last, or nullopt; taking it lets
  // feed() go on.
  std::optional<ClientFrame> next();

  // True once a Close or a violation has been parsed: the stream is over.
  bool finished() const { return finished_; }

 private:
  enum class Stage { kHeader, kPayload };

  // Header bytes collected so far: 2 fixed, up to 8 of length, 4 of mask.
  static constexpr std::size_t kMaxHeaderBytes = 14;

  void parse_header();
  void finish_frame();
  void emit(ClientEvent kind, std::uint16_t code = 0);

  Stage stage_ = Stage::kHeader;
  std::array<unsigned char, kMaxHeaderBytes> header_{};
  std::size_t header_size_ = 0;

  // The frame being read.
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t payload_size_ = 0;
  std::uint64_t payload_read_ = 0;
  std::string control_payload_;

  // Bytes of the data message in progress, across its fragments.
  bool in_message_ = false;
  std::uint64_t message_size_ = 0;

  bool finished_ = false;
  std::optional<ClientFrame> event_;  // not taken yet
};

}  // namespace ps
