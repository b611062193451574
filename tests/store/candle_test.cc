/*
 * Pins down the 48-byte candle record and its key layout. A record is six little-endian 8-byte
 * fields back to back: time, open, high, low, close and volume. A key is the symbol, then ':',
 * then the big-endian time, so one instrument's keys sort by time.
 */
#include "store/candle.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ps {
namespace {

// Building from unsigned char lets byte values above 0x7F be written without casts.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

TEST(CandleTest, FieldsAreLittleEndianBackToBack) {
  // Each byte of the time differs, so little-endian order shows up as the reversed sequence 08
  // down to 01.
  Candle c = Candle::from_fields(0x0102030405060708ULL, 1.0, 2.0, 3.0, 4.0, 5.0);
  const std::string_view v = c.view();
  ASSERT_EQ(v.size(), 48u);
  EXPECT_EQ(v.substr(0, 8), bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  // 1.0 is 0x3FF0000000000000; 4.0 (the close, at 32) is 0x4010000000000000.
  EXPECT_EQ(v.substr(8, 8), bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(v.substr(32, 8), bytes({0, 0, 0, 0, 0, 0, 0x10, 0x40}));
  EXPECT_EQ(c.time(), 0x0102030405060708ULL);
  EXPECT_EQ(c.open(), 1.0);
  EXPECT_EQ(c.high(), 2.0);
  EXPECT_EQ(c.low(), 3.0);
  EXPECT_EQ(c.close(), 4.0);
  EXPECT_EQ(c.volume(), 5.0);
}

TEST(CandleTest, FromBytesKeepsEveryByteIncludingNanPayloads) {
  std::string raw(48, '\0');
  // Every byte differs, so any reordering or rewrite of the record would show.
  for (int i = 0; i < 48; ++i) raw[i] = static_cast<char>(0xA0 + i);
  // A signalling NaN with a payload as the close.
  const std::uint64_t nan_bits = 0x7FF4000000ABCDEFULL;
  for (int i = 0; i < 8; ++i) raw[32 + i] = static_cast<char>((nan_bits >> (8 * i)) & 0xFF);
  Candle c = Candle::from_bytes(raw);
  EXPECT_EQ(c.view(), raw);
  EXPECT_TRUE(std::isnan(c.close()));
  // The bits are compared because NaN never equals itself; this shows that the payload is not
  // changed to some other NaN.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(c.close()), nan_bits);
}

TEST(CandleKeyTest, LayoutIsSymbolColonAndBigEndianTime) {
  EXPECT_EQ(candle_key_prefix("DJ30"), "DJ30:");
  EXPECT_EQ(candle_key("DJ30", 0x0102030405060708ULL),
            "DJ30:" + bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  EXPECT_EQ(candle_key("EURUSD", 1), "EURUSD:" + bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  // The upper key is the key for a time with all bits set, the largest key an instrument can have.
  EXPECT_EQ(candle_upper_key("AAPL"), "AAPL:" + std::string(8, '\xFF'));
  EXPECT_EQ(candle_upper_key("AAPL"),
            candle_key("AAPL", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(candle_key_time(candle_key("MATICUSDT", 1700000000000ULL)), 1700000000000ULL);
}

TEST(CandleKeyTest, OneInstrumentsKeysSortByTime) {
  // These times cross byte boundaries. With little-endian times, 255 (FF 00 ...) would sort above
  // 256 (00 01 ...), which the big-endian key order prevents.
  const std::uint64_t times[] = {0, 1, 255, 256, 65535, 1ULL << 40, ~0ULL};
  for (std::size_t i = 1; i < std::size(times); ++i) {
    EXPECT_LT(candle_key("XAUUSD", times[i - 1]), candle_key("XAUUSD", times[i])) << times[i];
    EXPECT_LE(candle_key("XAUUSD", times[i]), candle_upper_key("XAUUSD"));
  }
}

}  // namespace
}  // namespace ps
