/*
 * Tests the JSON writers for numbers, strings, unsigned integers, ticks and the history and
 * snapshot envelopes. Small helpers wrap each append-style writer so it writes into a fresh
 * string. A table then checks the exact bytes written. Random doubles are written and read back
 * with strtod to check that they round-trip exactly and that the layout is chosen by magnitude.
 * Envelopes for many symbols are parsed with rapidjson and compared against the maps they were
 * built from.
 */
#include "server/messages.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace ps {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts from an empty string, so the result is only what the writer appended.
std::string number(double value) {
  std::string out;
  write_json_number(value, out);
  return out;
}

std::string string_form(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string unsigned_form(std::uint64_t value) {
  std::string out;
  write_json_unsigned(value, out);
  return out;
}

// Builds a shared constant Closes from the listed values, the form the history map holds.
SharedCloses closes(std::initializer_list<double> values) {
  return std::make_shared<const Closes>(values);
}

// Copies the double's bytes so comparisons tell 0.0 from -0.0, which compare equal with ==.
std::uint64_t bits(double value) {
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

TEST(MessagesTest, WireExactness) {
  struct Row {
    std::string written;
    std::string expected;
  };
  // The expected forms show the layout rules. Finite numbers always carry a point or an exponent
  // (1 gives "1.0"). Magnitudes from 1e-5 up to below 1e16 are written plainly (1e-5 gives
  // "0.00001", but 9.5e-6 gives "9.5e-6" and 1e16 gives "1e+16"). Non-finite values become null.
  // Bytes below 0x20 are escaped, while 0x7f and UTF-8 pass through unchanged.
  const Row rows[] = {
      // Numbers.
      {number(1), "1.0"},
      {number(100), "100.0"},
      {number(1e15), "1000000000000000.0"},
      {number(123456.789), "123456.789"},
      {number(-2.5), "-2.5"},
      {number(0.5), "0.5"},
      {number(0.1 + 0.2), "0.30000000000000004"},
      {number(0.0001), "0.0001"},
      {number(0.000123), "0.000123"},
      {number(1e-5), "0.00001"},
      {number(9.5e-6), "9.5e-6"},
      {number(1e-7), "1e-7"},
      {number(1.5e-7), "1.5e-7"},
      {number(-1.5e-7), "-1.5e-7"},
      {number(1e16), "1e+16"},
      {number(std::nextafter(1e16, 0.0)), "9999999999999998.0"},
      {number(1.2345678901234567e16), "1.2345678901234568e+16"},
      {number(1e21), "1e+21"},
      {number(1e100), "1e+100"},
      {number(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {number(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {number(-std::numeric_limits<double>::max()), "-1.7976931348623157e+308"},
      {number(0.0), "0.0"},
      {number(-0.0), "-0.0"},
      {number(kNaN), "null"},
      {number(-kNaN), "null"},
      {number(kInf), "null"},
      {number(-kInf), "null"},
      {number(1.0845), "1.0845"},
      {number(-0.12), "-0.12"},
      {number(2650.25), "2650.25"},
      {number(123456789012345.6), "123456789012345.6"},
      // Strings.
      {string_form(""), "\"\""},
      {string_form("EURUSD"), "\"EURUSD\""},
      {string_form("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {string_form("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
      {string_form(std::string_view("\x00", 1)), "\"\\u0000\""},
      {string_form("\x01"), "\"\\u0001\""},
      {string_form("\x1b"), "\"\\u001b\""},
      {string_form("\x1f"), "\"\\u001f\""},
      {string_form("\x0b"), "\"\\u000b\""},
      {string_form("\x7f"), "\"\x7f\""},
      {string_form("a/b"), "\"a/b\""},
      {string_form("\xe2\x82\xac \xf0\x9f\x94\xa5"), "\"\xe2\x82\xac \xf0\x9f\x94\xa5\""},
      {string_form("BTCUSDT\x01"), "\"BTCUSDT\\u0001\""},
      // Unsigned integers.
      {unsigned_form(0), "0"},
      {unsigned_form(7), "7"},
      {unsigned_form(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      // Ticks.
      {tick_to_json({"EURUSD", 0, 1.0845, 1.0845, -0.12}),
       R"({"s":"EURUSD","t":0,"b":1.0845,"a":1.0845,"p":-0.12})"},
      {tick_to_json({"XAUUSD", std::numeric_limits<std::uint64_t>::max(), kInf, kNaN, -0.0}),
       R"({"s":"XAUUSD","t":18446744073709551615,"b":null,"a":null,"p":-0.0})"},
      {tick_to_json({"", 1700000000000, 1, 2, 0}),
       R"({"s":"","t":1700000000000,"b":1.0,"a":2.0,"p":0.0})"},
      // Envelopes.
      {history_envelope_to_json({}), R"({"type":"history","data":{}})"},
      {history_envelope_to_json({{"EURUSD", closes({})}}),
       R"({"type":"history","data":{"EURUSD":[]}})"},
      {history_envelope_to_json({{"EURUSD", nullptr}}),
       R"({"type":"history","data":{"EURUSD":[]}})"},
      {history_envelope_to_json({{"XAUUSD", closes({2650.5, 2651.25})}}),
       R"({"type":"history","data":{"XAUUSD":[2650.5,2651.25]}})"},
      {history_envelope_to_json({{"EURUSD", closes({1.0845, kInf, 1e16})}}),
       R"({"type":"history","data":{"EURUSD":[1.0845,null,1e+16]}})"},
      {history_envelope_to_json({{"a\"b", closes({1})}}),
       R"({"type":"history","data":{"a\"b":[1.0]}})"},
      {snapshot_envelope_to_json({}), R"({"type":"snapshot","data":{}})"},
      {snapshot_envelope_to_json({{"EURUSD", {"EURUSD", 0, 1.0845, 1.0845, -0.12}}}),
       R"({"type":"snapshot","data":{"EURUSD":{"s":"EURUSD","t":0,"b":1.0845,"a":1.0845,"p":-0.12}}})"},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported, not just the first.
  for (const Row& row : rows) EXPECT_EQ(row.written, row.expected);
}

TEST(MessagesTest, HistoryOfTwoInstrumentsInEitherOrder) {
  const std::string json = history_envelope_to_json(
      {{"XAUUSD", closes({2650.5, 2651.25})}, {"EURUSD", closes({1.0845, 1.0851, 1.0849})}});
  // The envelope gives no fixed order for symbols, so either order of the two keys is accepted.
  EXPECT_TRUE(
      json ==
          R"({"type":"history","data":{"XAUUSD":[2650.5,2651.25],"EURUSD":[1.0845,1.0851,1.0849]}})" ||
      json ==
          R"({"type":"history","data":{"EURUSD":[1.0845,1.0851,1.0849],"XAUUSD":[2650.5,2651.25]}})")
      << json;
}

// The leading "x" shows that the writers keep what is already in the string and add no separators
// between values.
TEST(MessagesTest, WritersAppendWithoutTouchingWhatIsThere) {
  std::string out = "x";
  write_json_number(1.5, out);
  write_json_string("s", out);
  write_json_unsigned(42, out);
  append_tick_json({"A", 1, 2, 3, 4}, out);
  EXPECT_EQ(out, R"(x1.5"s"42{"s":"A","t":1,"b":2.0,"a":3.0,"p":4.0})");
}

// Every finite double, whatever its bits, reads back as itself, and its form
// follows the layout rules.
TEST(MessagesTest, RandomDoublesReadBackExactly) {
  // A fixed seed makes any failing value reproducible.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t pattern = random();
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    // Half of the cases from the range prices live in.
    if (i % 2 == 0) value = std::ldexp(static_cast<double>(pattern >> 11), -40) * (i % 4 ? 1 : -1);
    // NaN and infinity are written as null, which cannot read back as the value, so they are
    // skipped.
    if (!std::isfinite(value)) continue;
    const std::string text = number(value);
    // The longest form is 24 characters, for example "-1.7976931348623157e+308".
    ASSERT_LE(text.size(), 24u) << text;
    // A point or an exponent marks the text as a double rather than an integer.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, with no trailing characters left unread.
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    // Comparing bits also checks the sign of zero.
    ASSERT_EQ(bits(read), bits(value)) << text;
    const double magnitude = std::fabs(value);
    // Plain layout applies to zero, or to magnitudes from 1e-5 up to below 1e16; everything else
    // uses an exponent.
    const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
  }
}

TEST(MessagesTest, EnvelopesAreJsonThatReadsBackToTheMaps) {
  HistoryMap history;
  SnapshotMap snapshot;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> price(0.0001, 70000);
  for (int i = 0; i < 29; ++i) {
    // Every fifth symbol (0, 5, …, 25) ends with a control byte, a quote and a backslash, to test
    // escaping in keys and in the tick's "s" field.
    std::string symbol = "SYM" + std::to_string(i) + (i % 5 == 0 ? "\x01\"\\" : "");
    Closes list;
    // Symbol i gets i*3 closes, so symbol 0 has an empty list.
    for (int k = 0; k < i * 3; ++k) list.push_back(price(random));
    // The bid is the last close, or 1.0 when the list is empty.
    snapshot[symbol] = Tick{symbol, 0, list.empty() ? 1.0 : list.back(), 2.0, -0.25};
    history[symbol] = std::make_shared<const Closes>(std::move(list));
  }

  rapidjson::Document document;
  const std::string history_json = history_envelope_to_json(history);
  // Full-precision parsing makes rapidjson return the exact double, so the EXPECT_EQ on doubles
  // below is meaningful.
  document.Parse<rapidjson::kParseFullPrecisionFlag>(history_json.c_str());
  ASSERT_FALSE(document.HasParseError());
  EXPECT_STREQ(document["type"].GetString(), "history");
  // Equal counts, plus finding every parsed key with at(), which throws on an unknown key, show
  // that both have the same set of symbols.
  ASSERT_EQ(document["data"].MemberCount(), history.size());
  for (const auto& member : document["data"].GetObject()) {
    const std::string symbol(member.name.GetString(), member.name.GetStringLength());
    const Closes& expected = *history.at(symbol);
    ASSERT_EQ(member.value.Size(), expected.size());
    for (rapidjson::SizeType k = 0; k < member.value.Size(); ++k) {
      EXPECT_EQ(member.value[k].GetDouble(), expected[k]);
    }
  }

  const std::string snapshot_json = snapshot_envelope_to_json(snapshot);
  document.Parse<rapidjson::kParseFullPrecisionFlag>(snapshot_json.c_str());
  ASSERT_FALSE(document.HasParseError());
  EXPECT_STREQ(document["type"].GetString(), "snapshot");
  ASSERT_EQ(document["data"].MemberCount(), snapshot.size());
  for (const auto& member : document["data"].GetObject()) {
    const std::string symbol(member.name.GetString(), member.name.GetStringLength());
    const Tick& tick = snapshot.at(symbol);
    EXPECT_EQ(std::string(member.value["s"].GetString(), member.value["s"].GetStringLength()),
              symbol);
    EXPECT_EQ(member.value["b"].GetDouble(), tick.b);
    EXPECT_EQ(member.value["p"].GetDouble(), tick.p);
  }
}

}  // namespace
}  // namespace ps
