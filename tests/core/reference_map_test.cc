/*
 * Tests load_reference_map, which reads a JSON object of symbol names and prices from a file into
 * ReferencePrices, and ReferenceMap, which looks those prices up under an async read lock. The
 * parameterised table writes each case's bytes to a fresh temporary file, loads it, and checks the
 * map it gets. Any file the parser rejects must give an empty map, even if earlier members were
 * valid. A missing file or a directory gives an empty map too. The last two tests check that
 * lookups match names byte for byte and that several readers can hold the read lock together.
 */
#include "core/reference_map.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace ps {
namespace {

using namespace std::string_literals;

// One file case. The name is used as the gtest parameter name, so it must be unique and use only
// letters, digits or underscores.
struct ReferenceFileCase {
  const char* name;
  std::optional<std::string> content;  // nullopt: no file at all
  ReferencePrices expected;            // empty: the file is spoiled, or holds {}
};

// Lets gtest print a failing parameter by its name instead of dumping its raw bytes.
std::ostream& operator<<(std::ostream& out, const ReferenceFileCase& c) { return out << c.name; }

// Rejected rows hold valid members before the fault, for example StringValue after "A":1, so a
// partly parsed map must never come out. Contents with a NUL byte use the "s literal; without it,
// the string would end at the NUL and the bytes after it would never reach the file. The integer
// rows expect round-to-nearest: 9007199254740993 is one above 2^53 and lies halfway between two
// doubles, so it resolves to 9007199254740992. The 100000-bracket rows only need to give an empty
// map.
const ReferenceFileCase kCases[] = {
    // Good forms.
    {"EmptyObject", "{}", {}},
    {"EmptyObjectWithWhiteSpaceAround", " \t\r\n{ \n\t\r } \t\r\n", {}},
    {"EmptyObjectWithLineFeedAfter", "{}\n", {}},
    {"TwoSymbols", R"({"EURUSD":1.0842,"BTCUSDT":43000.5})",
     {{"EURUSD", 1.0842}, {"BTCUSDT", 43000.5}}},
    {"MembersOnSeparateLines", "{\n  \"XAUUSD\" : 2034.1 ,\n  \"AAPL\" :\t189.25\n}\n",
     {{"XAUUSD", 2034.1}, {"AAPL", 189.25}}},
    {"DuplicateNameLastWins", R"({"GBPUSD":1,"EURUSD":5,"GBPUSD":2})",
     {{"GBPUSD", 2.0}, {"EURUSD", 5.0}}},
    {"IntegerBecomesDouble", R"({"NAS100":3})", {{"NAS100", 3.0}}},
    {"IntegerRoundsToNearestDouble", R"({"A":9007199254740993,"B":-9223372036854775809})",
     {{"A", 9007199254740992.0}, {"B", -9223372036854775808.0}}},
    {"IntegerBeyondSixtyFourBits", R"({"A":18446744073709551616})", {{"A", 18446744073709551616.0}}},
    {"SymbolsOutsideTableKept", R"({"FOO.BAR":7.25,"eurusd":1.5,"EURUSD":1.25})",
     {{"FOO.BAR", 7.25}, {"eurusd", 1.5}, {"EURUSD", 1.25}}},
    {"NegativeAndZeroPricesKept", R"({"A":-1.5,"B":0,"C":-0.0,"D":0.0})",
     {{"A", -1.5}, {"B", 0.0}, {"C", -0.0}, {"D", 0.0}}},
    {"ExponentForms", R"({"A":1e2,"B":-2.5E-3,"C":1E+1,"D":0.1,"E":1.7976931348623157e308})",
     {{"A", 100.0}, {"B", -0.0025}, {"C", 10.0}, {"D", 0.1}, {"E", 1.7976931348623157e308}}},
    {"TinyNumberUnderflowsToZero", R"({"A":1e-400})", {{"A", 0.0}}},
    {"ZeroWithLargeExponent", R"({"A":0e114,"B":0.000e-999})", {{"A", 0.0}, {"B", 0.0}}},
    {"SmallestSubnormal", R"({"A":4.9e-324})", {{"A", 4.9e-324}}},
    {"LongMantissaRoundsToNearest",
     R"({"A":123456789012345678901234567890,"B":0.30000000000000004441})",
     {{"A", 1.2345678901234568e29}, {"B", 0.30000000000000004}}},
    {"EscapesInNamesDecoded", R"({"A\u0042\n\"\\\/\t":1,"\ud83d\ude00":2,"":3})",
     {{"AB\n\"\\/\t", 1.0}, {"\xF0\x9F\x98\x80", 2.0}, {"", 3.0}}},
    {"EscapedNulInName", R"({"A\u0000B":4})", {{"A\0B"s, 4.0}}},
    {"RawUtf8InName", "{\"\xC3\xA9t\xC3\xA9\":1.5}", {{"\xC3\xA9t\xC3\xA9", 1.5}}},

    // Spoiled forms: each gives an empty map.
    {"MissingFile", std::nullopt, {}},
    {"EmptyFile", "", {}},
    {"OnlyWhiteSpace", " \n\t\r", {}},
    {"StringValue", R"({"A":1,"B":"2"})", {}},
    {"TrueValue", R"({"A":1,"B":true})", {}},
    {"FalseValue", R"({"A":false})", {}},
    {"NullValue", R"({"A":null,"B":2})", {}},
    {"ArrayValue", R"({"A":[1]})", {}},
    {"ObjectValue", R"({"A":{}})", {}},
    {"DeeplyNestedValue", "{\"A\":" + std::string(100000, '[') + std::string(100000, ']') + "}", {}},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"A\":1}", {}},
    {"SecondObject", R"({"A":1} {"B":2})", {}},
    {"SecondValue", R"({"A":1} 2)", {}},
    {"TrailingGarbage", R"({"A":1}x)", {}},
    {"NulAfterObject", "{\"A\":1}\0"s, {}},
    {"NulAfterObjectThenMore", "{\"A\":1} \0 {}"s, {}},
    {"NulInsideObject", "{\"A\":1\0}"s, {}},
    {"TrailingComma", R"({"A":1,})", {}},
    {"LeadingComma", R"({,"A":1})", {}},
    {"MissingComma", R"({"A":1 "B":2})", {}},
    {"DoubleComma", R"({"A":1,,"B":2})", {}},
    {"MissingColon", R"({"A" 1})", {}},
    {"MissingValue", R"({"A":})", {}},
    {"NameNotAString", R"({A:1})", {}},
    {"NumberAsName", R"({1:2})", {}},
    {"SingleQuotedName", R"({'A':1})", {}},
    {"UnterminatedObject", R"({"A":1)", {}},
    {"UnterminatedAfterColon", R"({"A":)", {}},
    {"UnterminatedName", R"({"A)", {}},
    {"OpeningBraceOnly", "{", {}},
    {"NumberTooBig", R"({"A":1,"B":1e400})", {}},
    {"NegativeNumberTooBig", R"({"A":-1e400})", {}},
    {"IntegerDigitsTooBig", "{\"A\":1" + std::string(400, '0') + "}", {}},
    {"LeadingZero", R"({"A":01})", {}},
    {"FractionWithoutDigits", R"({"A":1.})", {}},
    {"FractionWithoutInteger", R"({"A":.5})", {}},
    {"PlusSign", R"({"A":+1})", {}},
    {"ExponentWithoutDigits", R"({"A":1e})", {}},
    {"MinusAlone", R"({"A":-})", {}},
    {"NotANumber", R"({"A":NaN})", {}},
    {"Infinity", R"({"A":Infinity})", {}},
    {"HexNumber", R"({"A":0x10})", {}},
    {"InvalidUtf8InName", "{\"\xC3\x28\":1}", {}},
    {"OverlongUtf8InName", "{\"\xC0\xAF\":1}", {}},
    {"EncodedSurrogateInName", "{\"\xED\xA0\x80\":1}", {}},
    {"InvalidUtf8AfterObject", "{\"A\":1} \xFF", {}},
    {"TruncatedUtf8AtEnd", "{\"A\":1}\xE2\x82", {}},
    {"LoneHighSurrogateEscape", R"({"\ud800":1})", {}},
    {"LoneLowSurrogateEscape", R"({"\udc00":1})", {}},
    {"RawTabInName", "{\"A\tB\":1}", {}},
    {"InvalidEscape", R"({"A\x":1})", {}},
    {"FormFeedAsWhiteSpace", "\f{\"A\":1}", {}},
    {"Comment", "{\"A\":1} // note", {}},
    {"TopLevelArray", R"([{"A":1}])", {}},
    {"TopLevelNumber", "1", {}},
    {"TopLevelString", R"("A")", {}},
    {"TopLevelNull", "null", {}},
    {"DeeplyNestedTopLevel", std::string(100000, '['), {}},
};

class ReferenceFileTest : public testing::TestWithParam<ReferenceFileCase> {};

// Each case gets its own TempDir, so no file carries over from one case to the next.
TEST_P(ReferenceFileTest, LoadsWholeFileOrNothing) {
  const ReferenceFileCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("daily_refs.json");
  // With no content nothing is written, so the path does not exist, which is the MissingFile case.
  if (c.content) {
    // Binary mode writes \r, \n and NUL bytes exactly as given, with no newline translation. The
    // temporary stream is flushed and closed at the end of this statement, before the load.
    std::ofstream(path, std::ios::binary) << *c.content;
  }
  const ReferencePrices prices = load_reference_map(path);
  EXPECT_EQ(prices, c.expected);
  // Equality of doubles treats 0.0 and -0.0 alike; the sign is kept too.
  for (const auto& [symbol, price] : c.expected) {
    auto found = prices.find(symbol);
    // A missing symbol has already failed the map comparison above, so it is skipped here.
    if (found != prices.end()) {
      EXPECT_EQ(std::signbit(found->second), std::signbit(price)) << symbol;
    }
  }
}

// The third argument names each instance after its case, so a failure shows up as
// Files/ReferenceFileTest.LoadsWholeFileOrNothing/<name>.
INSTANTIATE_TEST_SUITE_P(Files, ReferenceFileTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReferenceFileCase>& info) {
                           return std::string(info.param.name);
                         });

// A path that exists but is a directory cannot be read as a file, and gives an empty map, like a
// missing file.
TEST(ReferenceFileTest, DirectoryInsteadOfFileGivesEmptyMap) {
  test::TempDir dir;
  EXPECT_TRUE(load_reference_map(dir.path().string()).empty());
}

// The "s suffix makes "A\0B" a three-byte std::string. The lookups by "A", by "" and by names
// differing in case, length or a trailing space must all miss.
TEST(ReferenceMapTest, FindIsExactByteForByte) {
  ReferenceMap map({{"EURUSD", 1.25}, {"A\0B"s, 2.0}});
  EXPECT_EQ(map.find("EURUSD"), 1.25);
  EXPECT_EQ(map.find("A\0B"s), 2.0);
  EXPECT_EQ(map.find("eurusd"), std::nullopt);
  EXPECT_EQ(map.find("EURUSD "), std::nullopt);
  EXPECT_EQ(map.find("EURUS"), std::nullopt);
  EXPECT_EQ(map.find("A"), std::nullopt);
  EXPECT_EQ(map.find(""), std::nullopt);
}

// Three readers run in turn on one thread. The first keeps its guard in session_hold after its
// coroutine ends, so the second and third take the read lock while it is still held. If reads
// excluded each other, the later readers would stay suspended and looked_up would end at 1.
TEST(ReferenceMapTest, ReadersShareTheLockWhileNothingWrites) {
  ReferenceMap map({{"BTCUSDT", 40000.0}});
  boost::asio::io_context context;
  int looked_up = 0;
  AsyncRwLock::ReadGuard session_hold;
  auto reader = [&]() -> boost::asio::awaitable<void> {
    auto held = co_await map.lock().read();
    if (map.find("BTCUSDT") == 40000.0) ++looked_up;
    if (!session_hold.holds()) session_hold = std::move(held);  // a session keeps its hold
  };
  for (int i = 0; i < 3; ++i) {
    // The completion handler rethrows, so an exception inside a reader escapes context.run() and
    // fails the test instead of being dropped.
    boost::asio::co_spawn(context, reader(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  context.run();
  EXPECT_EQ(looked_up, 3);
  EXPECT_TRUE(session_hold.holds());
}

}  // namespace
}  // namespace ps
