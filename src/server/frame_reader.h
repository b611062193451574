// An incremental parser of the frames a client sends once the connection is
// a WebSocket. The service needs nothing from clients, so data frames are
// skipped without being stored; what it reports is what a session must
// answer: a Ping (echo its payload in a Pong), a Close (answer with a Close
// and end), or a protocol violation (end the session).
//
// Feed it the bytes as they are read, then take the events with next().
// After a Close or a violation every further byte is ignored. One reader per
// session, used by that session's reader coroutine only; not thread-safe.
//
// Memory: a few counters and at most one control payload (125 bytes) while
// a control frame is being read, plus the events not yet taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ps {

// Largest data message a client may send, all its fragments together.
inline constexpr std::uint64_t CLIENT_MESSAGE_MAX_BYTES = 65536;

enum class ClientEvent {
  kData,       // one complete data frame (text, binary or continuation), skipped
  kPing,       // payload: the unmasked Ping payload
  kPong,       // an unsolicited or late Pong; nothing to answer
  kClose,      // payload: the unmasked Close payload; code: its status or 0
  kViolation,  // code: the status to close with (1002 or 1009)
};

struct ClientFrame {
  ClientEvent kind = ClientEvent::kData;
  std::string payload;
  std::uint16_t code = 0;
};

class FrameReader {
 public:
  // Parses `size` more bytes of the stream. Bytes after a Close or a
  // violation are dropped.
  void feed(const char* data, std::size_t size);

  // The oldest event not yet taken, or nullopt until more bytes arrive.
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
  std::vector<ClientFrame> events_;
  std::size_t next_event_ = 0;
};

}  // namespace ps
