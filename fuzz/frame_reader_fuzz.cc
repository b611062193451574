// The client-frame reader on a stream of client bytes cut into reads at
// points the fuzzer chooses, against a plain model of the framing rules
// written here. Invariants:
// - the frames to act on do not depend on the cuts: the same fed whole,
//   cut, and one byte at a time;
// - they are the model's: a Ping carries exactly its frame's unmasked
//   payload (so does its Pong), a Close its payload and code, and nothing
//   over the limits is taken silently (a control frame is final with at
//   most 125 bytes, a data message holds at most 64 KiB, every frame is
//   masked and has no reserved bit), so every breach is a violation;
// - every byte is consumed or the session ends: a read is taken whole, or
//   up to the end of a Ping, the rest taken once it has been answered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/cut_input.h"
#include "fuzz/fuzz_check.h"
#include "server/frame.h"
#include "server/frame_reader.h"

namespace {

using ps::ClientEvent;
using ps::ClientFrame;
using ps::fuzz::check;

struct Run {
  std::vector<ClientFrame> events;
  std::vector<std::size_t> ping_ends;  // stream offset just after each Ping
  std::size_t consumed = 0;
  bool finished = false;
};

bool is_sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// What the rules make of `bytes`, frame by frame.
Run model(std::string_view bytes) {
  Run out;
  const auto violation = [&out](std::uint16_t code) {
    out.events.push_back({ClientEvent::kViolation, "", code});
    out.finished = true;
  };
  std::size_t at = 0;
  bool in_message = false;
  std::uint64_t message_bytes = 0;
  while (bytes.size() - at >= 2) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const bool fin = (first & 0x80) != 0;
    const unsigned opcode = first & 0x0F;
    const bool control = (opcode & 0x8) != 0;
    const bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
    const unsigned size7 = second & 0x7F;
    if ((first & 0x70) != 0 || !known || (second & 0x80) == 0 ||
        (control && (!fin || size7 > ps::kMaxControlPayload)) ||
        (!control && (opcode == 0) != in_message)) {
      violation(ps::kCloseProtocolError);
      break;
    }
    const std::size_t width = size7 == 126 ? 2 : size7 == 127 ? 8 : 0;
    const std::size_t header = 2 + width + 4;
    if (bytes.size() - at < header) break;
    std::uint64_t size = size7;
    if (width > 0) {
      size = 0;
      for (std::size_t i = 0; i < width; ++i) {
        size = (size << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
      }
    }
    if (!control) {
      if (size > ps::CLIENT_MESSAGE_MAX_BYTES - message_bytes) {
        violation(ps::kCloseMessageTooBig);
        break;
      }
      message_bytes += size;
      in_message = !fin;
    }
    if (bytes.size() - at - header < size) break;
    std::string payload(bytes.substr(at + header, static_cast<std::size_t>(size)));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= bytes[at + header - 4 + i % 4];
    at += header + static_cast<std::size_t>(size);
    if (!control) {
      if (fin) message_bytes = 0;
      continue;
    }
    if (opcode == 0xA) continue;  // a Pong: nothing to answer
    if (opcode == 0x9) {
      out.events.push_back({ClientEvent::kPing, payload, 0});
      out.ping_ends.push_back(at);
      continue;
    }
    std::uint16_t code = 0;
    if (payload.size() == 1) {
      violation(ps::kCloseProtocolError);
      break;
    }
    if (payload.size() >= 2) {
      code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                        static_cast<unsigned char>(payload[1]));
      if (!is_sendable_close_code(code)) {
        violation(ps::kCloseProtocolError);
        break;
      }
    }
    out.events.push_back({ClientEvent::kClose, payload, code});
    out.finished = true;
    break;
  }
  return out;
}

// Feeds `bytes` in reads of the given lengths in turn (0: the rest), as a
// session does: each read until it is taken, acting on each frame that
// stops it; no more reads once the reader has finished.
Run feed(std::string_view bytes, const std::vector<std::size_t>& lengths) {
  ps::FrameReader reader;
  Run run;
  for (std::size_t i = 0; run.consumed < bytes.size() && !reader.finished(); ++i) {
    std::size_t length = lengths[i % lengths.size()];
    if (length == 0 || length > bytes.size() - run.consumed) length = bytes.size() - run.consumed;
    std::string_view read = bytes.substr(run.consumed, length);
    while (!read.empty()) {
      const std::size_t taken = reader.feed(read.data(), read.size());
      check(taken <= read.size(), "no more taken than given");
      read.remove_prefix(taken);
      run.consumed += taken;
      auto event = reader.next();
      if (!event) {
        check(read.empty(), "a read stops short only at a frame to act on");
        break;
      }
      if (event->kind == ClientEvent::kPing) run.ping_ends.push_back(run.consumed);
      run.events.push_back(std::move(*event));
      if (reader.finished()) break;
    }
  }
  run.finished = reader.finished();
  check(!reader.next(), "nothing left to act on");
  return run;
}

bool same_frames(const Run& a, const Run& b) {
  if (a.finished != b.finished || a.events.size() != b.events.size()) return false;
  if (a.ping_ends != b.ping_ends) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const ClientFrame& x = a.events[i];
    const ClientFrame& y = b.events[i];
    if (x.kind != y.kind || x.payload != y.payload || x.code != y.code) return false;
  }
  return true;
}

}  // namespace

// Input: a count byte (1 to 16 read lengths follow, each 1 to 255 bytes, 0
// meaning the rest of the stream; they repeat in turn), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<ps::fuzz::CutInput> input = ps::fuzz::split_cut_input(data, size, 16);
  if (!input) return 0;
  const std::vector<std::size_t>& lengths = input->lengths;
  const std::string_view bytes = input->bytes;

  const Run whole = feed(bytes, {0});
  check(whole.finished || whole.consumed == bytes.size(), "every byte consumed or the end");
  check(same_frames(whole, feed(bytes, lengths)), "the same frames whatever the cuts");
  check(same_frames(whole, feed(bytes, {1})), "the same frames byte by byte");
  check(same_frames(whole, model(bytes)), "the frames the rules give");
  for (const ClientFrame& event : whole.events) {
    if (event.kind != ClientEvent::kPing) continue;
    check(event.payload.size() <= ps::kMaxControlPayload, "a Ping within 125 bytes");
    std::string pong{'\x8A', static_cast<char>(event.payload.size())};
    pong += event.payload;
    check(ps::pong_frame(event.payload) == pong, "the Pong carries exactly the Ping's payload");
  }
  return 0;
}
