/*
 * Parses client frames incrementally: header bytes are gathered until the two fixed bytes and then
 * the full header are in, and the payload is counted off, unmasked and kept only for control
 * frames. finish_frame turns each completed frame into an event in event_; feed stops once event_
 * is set and takes nothing more until next() clears it. A Close or a violation sets finished_,
 * after which all input is swallowed. in_message_ and message_size_ follow the fragments of one
 * data message against CLIENT_MESSAGE_MAX_BYTES.
 */
#include "server/frame_reader.h"

#include <algorithm>

#include "server/frame.h"

namespace ps {
namespace {

// Close, Ping and Pong all have bit 3 set; the other opcodes with it are rejected by is_known.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_known(std::uint8_t opcode) {
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

// Status codes a peer may put into a Close; the others are reserved for
// local use or unassigned, and echoing them would be wrong.
bool is_sendable_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

// Header length once the second byte is known: 2, the extended length, the mask.
std::size_t header_length(unsigned char second) {
  // Client frames always carry a 4-byte mask, hence 2 + 4; for example, a second byte of 0xFE
  // (mask bit set, length 126) gives 8.
  std::size_t length = 2 + 4;
  unsigned char size7 = second & 0x7F;
  if (size7 == 126) length += 2;
  if (size7 == 127) length += 8;
  return length;
}

}  // namespace

std::size_t FrameReader::feed(const char* data, std::size_t size) {
  // A pending event blocks parsing: no byte is taken until next() clears it.
  if (event_) return 0;
  if (finished_) return size;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::size_t pos = 0;
  while (!event_ && pos < size) {
    if (stage_ == Stage::kHeader) {
      // The full header length is unknown until two bytes are in, so the fixed part is gathered
      // first.
      std::size_t needed = header_size_ < 2 ? 2 : header_length(header_[1]);
      std::size_t take = std::min(needed - header_size_, size - pos);
      std::copy_n(bytes + pos, take, header_.begin() + header_size_);
      header_size_ += take;
      pos += take;
      // The fixed part alone can already break a rule (no mask, bad bits).
      if (header_size_ == 2 || header_size_ == needed) parse_header();
      continue;
    }
    std::uint64_t left = payload_size_ - payload_read_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, size - pos));
    if (is_control(opcode_)) {
      for (std::size_t i = 0; i < take; ++i) {
        control_payload_.push_back(
            static_cast<char>(bytes[pos + i] ^ mask_[(payload_read_ + i) % 4]));
      }
    }
    payload_read_ += take;
    pos += take;
    if (payload_read_ == payload_size_) finish_frame();
  }
  // After a Close or a violation the whole chunk counts as taken, so the caller keeps nothing.
  return finished_ ? size : pos;
}

void FrameReader::parse_header() {
  const unsigned char first = header_[0];
  const unsigned char second = header_[1];
  // parse_header runs twice per frame: the checks on the fixed part run when exactly two bytes are
  // in, and the rest runs once the full header is in.
  if (header_size_ == 2) {
    fin_ = (first & 0x80) != 0;
    opcode_ = first & 0x0F;
    // The reserved bits must be clear, the opcode known and the mask bit set.
    if ((first & 0x70) != 0 || !is_known(opcode_) || (second & 0x80) == 0) {
      emit(ClientEvent::kViolation, kCloseProtocolError);
      return;
    }
    if (is_control(opcode_)) {
      if (!fin_ || (second & 0x7F) > kMaxControlPayload) {
        emit(ClientEvent::kViolation, kCloseProtocolError);
        return;
      }
    } else if ((opcode_ == 0) != in_message_) {
      // A continuation outside a message, or a new message inside one.
      emit(ClientEvent::kViolation, kCloseProtocolError);
      return;
    }
    // More header bytes are needed first; the length and the mask are read on the next call.
    if (header_size_ < header_length(second)) return;
  }

  std::size_t pos = 2;
  std::uint64_t size = second & 0x7F;
  if (size == 126 || size == 127) {
    std::size_t width = size == 126 ? 2 : 8;
    size = 0;
    // Extended lengths are big-endian; for example, 0x01 0x00 after 126 gives 256.
    for (std::size_t i = 0; i < width; ++i) size = (size << 8) | header_[pos + i];
    pos += width;
  }
  std::copy_n(header_.begin() + pos, 4, mask_.begin());
  if (!is_control(opcode_)) {
    // Written as a subtraction so that it cannot overflow: message_size_ never exceeds the limit.
    if (size > CLIENT_MESSAGE_MAX_BYTES - message_size_) {
      emit(ClientEvent::kViolation, kCloseMessageTooBig);
      return;
    }
    message_size_ += size;
    // Only data frames touch the message state, so a control frame may come between fragments.
    in_message_ = !fin_;
  }
  payload_size_ = size;
  payload_read_ = 0;
  control_payload_.clear();
  stage_ = Stage::kPayload;
  // An empty payload completes here, so an empty Ping is reported without waiting for another
  // byte.
  if (payload_size_ == 0) finish_frame();
}

void FrameReader::finish_frame() {
  stage_ = Stage::kHeader;
  header_size_ = 0;
  switch (static_cast<Opcode>(opcode_)) {
    case Opcode::kPing:
      emit(ClientEvent::kPing);
      break;
    case Opcode::kPong:
      break;  // unsolicited or late: nothing to answer
    case Opcode::kClose: {
      std::uint16_t code = 0;
      // A one-byte Close payload cannot hold a status code.
      if (control_payload_.size() == 1) {
        emit(ClientEvent::kViolation, kCloseProtocolError);
        break;
      }
      if (control_payload_.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_payload_[0]) << 8) |
                                          static_cast<unsigned char>(control_payload_[1]));
        if (!is_sendable_close_code(code)) {
          emit(ClientEvent::kViolation, kCloseProtocolError);
          break;
        }
      }
      emit(ClientEvent::kClose, code);
      break;
    }
    default:  // a data frame: skipped
      // The message's byte count resets only on its final fragment.
      if (fin_) message_size_ = 0;
      break;
  }
}

void FrameReader::emit(ClientEvent kind, std::uint16_t code) {
  ClientFrame event;
  event.kind = kind;
  event.code = code;
  if (kind == ClientEvent::kPing || kind == ClientEvent::kClose) {
    event.payload = std::move(control_payload_);
    // A moved-from string is valid but unspecified, so it is cleared before it is reused.
    control_payload_.clear();
  }
  if (kind == ClientEvent::kClose || kind == ClientEvent::kViolation) finished_ = true;
  event_ = std::move(event);
}

std::optional<ClientFrame> FrameReader::next() {
  std::optional<ClientFrame> event;
  // Swapping leaves event_ empty, which lets feed parse again.
  event.swap(event_);
  return event;
}

}  // namespace ps
