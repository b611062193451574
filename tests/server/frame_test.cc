/*
 * Compares what text_frame, append_frame_header, pong_frame and close_frame write with headers
 * built byte by byte, then drives FrameReader with client-style frames made by client_frame.
 * feed_all is the loop the reader tests share: feed returns how many bytes it took and stops after
 * a Ping, Close or violation until next() hands that event over, so the loop alternates feed and
 * next until no event is pending. describe flattens each event to a string, so a stream's events
 * compare as one vector.
 */
#include "server/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/frame_reader.h"

namespace ps {
namespace {

// Each value is cast to char, so headers can be written as the numbers they hold, such as 0x81.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Sizes up to 125 fit in the second byte; 126 through 65535 take the marker 126 and a two-byte
// big-endian length; larger sizes take 127 and eight bytes. For 65536 the eight bytes are
// 0,0,0,0,0,1,0,0, since 65536 is 1 shifted left by 16.
TEST(FrameTest, TextFrameLengthForms) {
  struct Row {
    std::size_t size;
    std::string header;
  };
  const Row rows[] = {
      {0, bytes({0x81, 0})},
      {1, bytes({0x81, 1})},
      {125, bytes({0x81, 125})},
      {126, bytes({0x81, 126, 0, 126})},
      {65535, bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Row& row : rows) {
    const std::string payload(row.size, 'x');
    const std::string frame = text_frame(payload);
    // A wrong total size ends the test here, before substr is called at an offset past the end of
    // a short frame.
    ASSERT_EQ(frame.size(), row.header.size() + row.size) << row.size;
    EXPECT_EQ(frame.substr(0, row.header.size()), row.header) << row.size;
    EXPECT_EQ(frame.substr(row.header.size()), payload) << row.size;
  }
}

TEST(FrameTest, HeaderOfAVeryLargeFrame) {
  std::string header;
  // 0x82 is the FIN bit with the binary opcode; the 64-bit length goes out most significant byte
  // first, so 0x0102030405060708 gives bytes 1 to 8 in order.
  append_frame_header(Opcode::kBinary, 0x0102030405060708ull, header);
  EXPECT_EQ(header, bytes({0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(FrameTest, ControlFrames) {
  // close_frame(0) writes no status bytes, while any other code becomes a two-byte big-endian
  // status: 1000 is 0x03E8 and 1009 is 0x03F1.
  EXPECT_EQ(pong_frame(""), bytes({0x8A, 0}));
  EXPECT_EQ(pong_frame("abc"), bytes({0x8A, 3}) + "abc");
  EXPECT_EQ(close_frame(0), bytes({0x88, 0}));
  EXPECT_EQ(close_frame(kCloseNormal), bytes({0x88, 2, 0x03, 0xE8}));
  EXPECT_EQ(close_frame(kCloseMessageTooBig), bytes({0x88, 2, 0x03, 0xF1}));
}

// A frame as a client sends it: masked unless told otherwise.
std::string client_frame(int first, std::string_view payload, bool masked = true,
                         std::uint64_t declared = UINT64_MAX) {
  // UINT64_MAX means the payload's real size; any other value makes the header claim a length that
  // the bytes after it lack, so limit checks can fire on the header alone.
  const std::uint64_t size = declared == UINT64_MAX ? payload.size() : declared;
  std::string out(1, static_cast<char>(first));
  // The mask bit is the high bit of the second byte, shared with the 7-bit length or its 126/127
  // marker.
  const int mask_bit = masked ? 0x80 : 0;
  if (size <= 125) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Byte i is XORed with mask byte i mod 4; unmasked frames pass the payload through unchanged.
    out.push_back(static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0)));
  }
  return out;
}

// First bytes for client frames: the FIN bit or'ed with an opcode. A fragment that is not the last
// uses the bare opcode, and the continuation that ends a message is kFin alone.
constexpr int kFin = 0x80;
constexpr int kText = kFin | 0x1;
constexpr int kBinary = kFin | 0x2;
constexpr int kPing = kFin | 0x9;
constexpr int kPong = kFin | 0xA;
constexpr int kClose = kFin | 0x8;

// An event in a form easy to compare: "ping:<payload>", "close:<code>", ...
std::string describe(const ClientFrame& event) {
  switch (event.kind) {
    case ClientEvent::kPing:
      return "ping:" + event.payload;
    case ClientEvent::kClose:
      return "close:" + std::to_string(event.code);
    case ClientEvent::kViolation:
      return "violation:" + std::to_string(event.code);
  }
  return "?";
}

// Feeds all of `stream`, taking each frame to act on where the reader stops.
std::vector<std::string> feed_all(FrameReader& reader, std::string_view stream) {
  std::vector<std::string> out;
  for (;;) {
    // feed may take fewer bytes than offered when it stops at a frame to act on; the rest is
    // offered again once next() has cleared it.
    stream.remove_prefix(reader.feed(stream.data(), stream.size()));
    auto event = reader.next();
    if (!event) break;  // it took the whole stream
    out.push_back(describe(*event));
  }
  // Each test stream must be taken in full, so after a Close or a violation the reader still takes
  // the trailing bytes, raising no events for them.
  EXPECT_TRUE(stream.empty());
  return out;
}

std::vector<std::string> parse(const std::string& stream) {
  FrameReader reader;
  return feed_all(reader, stream);
}

using Events = std::vector<std::string>;

// Data frames and Pongs raise no event, a Ping carries its payload, a Close carries its status or
// 0 when empty, and the first violation ends the stream with 1002 or, for a message over 64 KiB,
// 1009. In the fragment rows 40000 + 20000 + 5536 is exactly 65536 and passes, while 40000 + 25537
// is 65537 and fails.
TEST(FrameReaderTest, EventsAndViolations) {
  const std::string close_bye = bytes({0x03, 0xE8}) + "bye";
  struct Row {
    const char* name;
    std::string stream;
    Events expected;
  };
  const Row rows[] = {
      {"text", client_frame(kText, "hello"), {}},
      {"binary", client_frame(kBinary, std::string(300, 'b')), {}},
      {"empty text", client_frame(kText, ""), {}},
      {"ping", client_frame(kPing, "are you there"), {"ping:are you there"}},
      {"empty ping", client_frame(kPing, ""), {"ping:"}},
      {"ping of 125",
       client_frame(kPing, std::string(125, 'p')),
       {"ping:" + std::string(125, 'p')}},
      {"pong", client_frame(kPong, "late"), {}},
      {"close with status", client_frame(kClose, close_bye), {"close:1000"}},
      {"close without status", client_frame(kClose, ""), {"close:0"}},
      {"close 4000", client_frame(kClose, bytes({0x0F, 0xA0})), {"close:4000"}},
      {"message of 64 KiB", client_frame(kBinary, std::string(65536, 'x')), {}},
      {"fragments of 64 KiB",
       client_frame(0x01, std::string(40000, 'x')) + client_frame(kPing, "mid") +
           client_frame(0x00, std::string(20000, 'y')) +
           client_frame(kFin, std::string(5536, 'z')) + client_frame(kText, "next"),
       {"ping:mid"}},
      {"several in one read",
       client_frame(kText, "a") + client_frame(kPing, "1") + client_frame(kPing, "2"),
       {"ping:1", "ping:2"}},
      {"nothing after close", client_frame(kClose, "") + client_frame(kPing, "x"), {"close:0"}},
      {"unmasked data", client_frame(kText, "hello", false), {"violation:1002"}},
      {"unmasked ping", client_frame(kPing, "x", false), {"violation:1002"}},
      {"ping over 125", client_frame(kPing, std::string(126, 'p')), {"violation:1002"}},
      {"close over 125", client_frame(kClose, std::string(200, 'c')), {"violation:1002"}},
      {"fragmented ping", client_frame(0x09, "x"), {"violation:1002"}},
      {"message over 64 KiB", client_frame(kBinary, std::string(65537, 'x')), {"violation:1009"}},
      {"declared over 64 KiB", client_frame(kBinary, "", true, 1ull << 40), {"violation:1009"}},
      {"fragments over 64 KiB",
       client_frame(0x01, std::string(40000, 'x')) + client_frame(kFin, std::string(25537, 'y')),
       {"violation:1009"}},
      {"continuation first", client_frame(kFin, "x"), {"violation:1002"}},
      {"new message inside one",
       client_frame(0x01, "x") + client_frame(kText, "y"),
       {"violation:1002"}},
      {"reserved bit", client_frame(kText | 0x40, "x"), {"violation:1002"}},
      {"unknown opcode", client_frame(kFin | 0x3, "x"), {"violation:1002"}},
      {"unknown control opcode", client_frame(kFin | 0xB, "x"), {"violation:1002"}},
      {"close of one byte", client_frame(kClose, "\x03"), {"violation:1002"}},
      {"close with reserved status", client_frame(kClose, bytes({0x03, 0xED})), {"violation:1002"}},
      {"nothing after violation",
       client_frame(kText, "x", false) + client_frame(kPing, "x"),
       {"violation:1002"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse(row.stream), row.expected) << row.name;
  }
}

// The same stream is cut at every offset, 0 and its full length included, and then fed one byte at
// a time, so the reader must keep partial headers, masks and payloads across feeds. It mixes the
// two-byte length form, a binary message fragmented around a Pong, and a Close whose status 0x03E9
// is 1001.
TEST(FrameReaderTest, AnySplitOfTheStreamGivesTheSameEvents) {
  const std::string stream = client_frame(kText, std::string(200, 't')) +
                             client_frame(kPing, "ping") + client_frame(0x02, "ab") +
                             client_frame(kPong, "") + client_frame(kFin, "cd") +
                             client_frame(kClose, bytes({0x03, 0xE9}));
  const Events expected = {"ping:ping", "close:1001"};
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameReader reader;
    // The first call may leave the reader mid-frame; the second continues on the same reader.
    Events events = feed_all(reader, std::string_view(stream).substr(0, split));
    for (auto& event : feed_all(reader, std::string_view(stream).substr(split))) {
      events.push_back(event);
    }
    ASSERT_EQ(events, expected) << split;
  }
  FrameReader bytewise;
  Events events;
  for (char c : stream) {
    for (auto& event : feed_all(bytewise, std::string_view(&c, 1))) events.push_back(event);
  }
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(bytewise.finished());
}

// A client that sends many frames at once makes the reader hold one frame
// to act on, never a queue of them.
TEST(FrameReaderTest, FeedStopsAtAFrameToActOnUntilItIsTaken) {
  const std::string first = client_frame(kText, "skipped") + client_frame(kPing, "1");
  const std::string second = client_frame(kPing, "2");
  const std::string last = client_frame(kBinary, "skipped") + client_frame(kPong, "");
  const std::string rest = second + last;
  const std::string stream = first + rest;
  FrameReader reader;
  // The reader skips the text frame and stops right after the Ping's last byte.
  EXPECT_EQ(reader.feed(stream.data(), stream.size()), first.size());
  EXPECT_EQ(reader.feed(rest.data(), rest.size()), 0u) << "took bytes while a Ping waits";
  ASSERT_EQ(describe(*reader.next()), "ping:1");
  EXPECT_EQ(reader.feed(rest.data(), rest.size()), second.size());
  ASSERT_EQ(describe(*reader.next()), "ping:2");
  // A binary frame and a Pong give nothing to act on, so all of `last` is taken.
  EXPECT_EQ(reader.feed(last.data(), last.size()), last.size());
  EXPECT_FALSE(reader.next());
}

// The 14 bytes are the first byte, the 127 marker, eight length bytes and four mask bytes, with
// none of the 70000 payload bytes sent. For the unmasked frame two bytes are enough, since the
// mask bit sits in the second byte.
TEST(FrameReaderTest, ViolationIsSeenBeforeThePayloadArrives) {
  FrameReader reader;
  const std::string header = client_frame(kText, "", true, 70000).substr(0, 14);
  EXPECT_EQ(feed_all(reader, header), Events{"violation:1009"});
  EXPECT_TRUE(reader.finished());

  FrameReader unmasked;
  const std::string two = client_frame(kText, "abc", false).substr(0, 2);
  EXPECT_EQ(feed_all(unmasked, two), Events{"violation:1002"});
}

TEST(FrameReaderTest, PingAnswerEchoesThePayload) {
  FrameReader reader;
  const std::string stream = client_frame(kPing, "\x01\x02zz");
  EXPECT_EQ(reader.feed(stream.data(), stream.size()), stream.size());
  auto event = reader.next();
  ASSERT_TRUE(event);
  ASSERT_EQ(event->kind, ClientEvent::kPing);
  // The reader has already unmasked the payload, so pong_frame echoes it unchanged; a Ping does
  // not finish the reader.
  EXPECT_EQ(pong_frame(event->payload), bytes({0x8A, 4, 1, 2}) + "zz");
  EXPECT_FALSE(reader.finished());
}

}  // namespace
}  // namespace ps
