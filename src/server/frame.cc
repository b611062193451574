/*
 * Builds outgoing WebSocket frames: a header with FIN set, the opcode, the shortest length form
 * and no mask, then the payload.
 */
#include "server/frame.h"

namespace ps {

void append_frame_header(Opcode opcode, std::uint64_t payload_size, std::string& out) {
  // 0x80 is the FIN bit; the opcode fills the low four bits.
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (payload_size <= 125) {
    out.push_back(static_cast<char>(payload_size));
  } else if (payload_size <= 0xFFFF) {
    // The 16-bit length is big-endian; for example, 300 bytes give 126, 0x01, 0x2C.
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload_size >> 8));
    out.push_back(static_cast<char>(payload_size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload_size >> shift) & 0xFF));
    }
  }
}

namespace {

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(kMaxFrameHeaderBytes + payload.size());
  append_frame_header(opcode, payload.size(), out);
  out.append(payload);
  return out;
}

}  // namespace

std::string text_frame(std::string_view payload) { return frame(Opcode::kText, payload); }

std::string pong_frame(std::string_view payload) { return frame(Opcode::kPong, payload); }

std::string close_frame(std::uint16_t code) {
  if (code == 0) return frame(Opcode::kClose, {});
  // The status goes out as two big-endian bytes; for example, 1000 gives 0x03, 0xE8.
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(Opcode::kClose, std::string_view(status, 2));
}

}  // namespace ps
