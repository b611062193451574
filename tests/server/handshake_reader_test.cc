// The handshake reader fed a large request head in many small reads, as a
// client that dribbles it does, against the same bytes in full reads: the
// same verdict, at the read that holds the byte deciding it, with each byte
// of the request examined once however it was cut.
#include "server/handshake_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "server/handshake.h"
#include "server/http_request.h"
#include "support/upgrade_request.h"

namespace ps {
namespace {

using test::kSampleAnswer;
using test::kTestEntryCode;
using test::kUpgradeHeaders;
using test::upgrade_request;
using test::with_code;
using Step = HandshakeReader::Step;

// 470 reads of 132 bytes: many reads, none breaking the average rule.
constexpr std::size_t kDribbleRead = 132;
constexpr std::size_t kHeadSize = 470 * kDribbleRead;

// A valid head of kHeadSize bytes: the upgrade headers, `pad_lines` lines
// that share the padding (one long value when 1), and `extra` header lines
// in the middle of them.
std::string large_head(std::size_t pad_lines, const std::string& extra = "") {
  const std::string bare = upgrade_request(with_code("/?"), kUpgradeHeaders + extra);
  const std::size_t per_line = (kHeadSize - bare.size()) / pad_lines;
  std::string pads;
  for (std::size_t i = 0; i < pad_lines; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    pads += name + std::string(per_line - name.size() - 2, 'p') + "\r\n";
    if (i == pad_lines / 2) pads += extra;
  }
  std::string head = upgrade_request(with_code("/?"), kUpgradeHeaders + pads);
  head.insert(head.size() - 4, kHeadSize - head.size(), 'p');  // into the last value
  return head;
}

struct Fed {
  Step step = Step::kNeedMore;
  std::size_t verdict_read = 0;  // the index of the read that gave the step
  std::size_t bytes_parsed = 0;
  std::string answer;
};

Fed feed(std::string_view bytes, std::size_t read_size) {
  HandshakeReader reader(kTestEntryCode);
  Fed fed;
  for (std::size_t at = 0; at < bytes.size() && fed.step == Step::kNeedMore; at += read_size) {
    fed.step = reader.on_read(bytes.substr(at, read_size));
    fed.verdict_read = at / read_size;
  }
  fed.bytes_parsed = reader.bytes_parsed();
  if (fed.step == Step::kAccepted) fed.answer = reader.answer();
  return fed;
}

TEST(HandshakeReaderTest, DribbledHeadGetsTheVerdictOfAWholeOneExaminingEachByteOnce) {
  struct Row {
    const char* name;
    std::string bytes;
    Step step;
    std::size_t deciding_byte;  // the offset of the byte that decides it
  };
  const std::string long_value = large_head(1);
  const std::string lines = large_head(REQUEST_MAX_HEADERS - 5);
  const std::string spaced = large_head(40, "X-Bad : v\r\n");
  const std::string too_many = large_head(REQUEST_MAX_HEADERS - 4);
  const std::string control = large_head(40, "X-Bad: v\x01\r\n");
  const Row rows[] = {
      {"one long value", long_value, Step::kAccepted, kHeadSize - 1},
      {"124 header lines", lines, Step::kAccepted, kHeadSize - 1},
      // Malformed in the middle: fails at the read that brings the space.
      {"space before a colon", spaced, Step::kFailed, spaced.find("X-Bad ") + 5},
      // The 125th line fails at its first byte.
      {"125 header lines", too_many, Step::kFailed, too_many.find("X-Pad-119: ")},
      // A control byte is a valid beginning; the checks refuse the whole head.
      {"control byte in a value", control, Step::kFailed, kHeadSize - 1},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.bytes.size(), kHeadSize) << row.name;
    const Fed dribbled = feed(row.bytes, kDribbleRead);
    const Fed whole = feed(row.bytes, HANDSHAKE_READ_BYTES);
    EXPECT_EQ(dribbled.step, row.step) << row.name;
    EXPECT_EQ(whole.step, row.step) << row.name;
    EXPECT_EQ(dribbled.verdict_read, row.deciding_byte / kDribbleRead) << row.name;
    EXPECT_EQ(whole.verdict_read, row.deciding_byte / HANDSHAKE_READ_BYTES) << row.name;
    // However the bytes were cut, the parser went over each at most once.
    EXPECT_LE(dribbled.bytes_parsed, row.bytes.size()) << row.name;
    EXPECT_EQ(dribbled.bytes_parsed, whole.bytes_parsed) << row.name;
    if (row.step == Step::kAccepted) {
      EXPECT_EQ(dribbled.answer, kSampleAnswer) << row.name;
      EXPECT_EQ(whole.answer, kSampleAnswer) << row.name;
    }
  }
}

}  // namespace
}  // namespace ps
