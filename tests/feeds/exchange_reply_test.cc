/*
 * Checks the exchange reply parser, the price-string reader, the candle URL builder and the URL
 * checker with table-driven gtest suites. Each parameterized suite passes one case's text to one
 * function and compares the outcome. Accepted replies are matched record by record through
 * expect_rows, which compares prices with same_double so that NaN and the sign of zero count.
 * Refused replies must fail whole with the "reply format error: " prefix. Open-time cases place
 * one element in an otherwise good row, so only the first column varies. The PrintTo overloads
 * decide how gtest shows each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "feeds/exchange_client.h"

namespace ps {
namespace {

using ::testing::StartsWith;

// Expected values for prices that overflow or name infinity or NaN, and the largest open time a
// reply or URL can carry.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Same value, the sign of zero included; any NaN matches any NaN.
bool same_double(double a, double b) {
  // == is false for NaN against anything, itself included, so two NaNs are matched here and a NaN
  // against a number fails.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // == treats 0.0 and -0.0 as equal, so signbit separates them: the price "-0" must give -0.0, and
  // +0.0 would fail.
  return a == b && std::signbit(a) == std::signbit(b);
}

// Expected fields of one record, without volume: expect_rows holds every record to a volume of
// 1.0.
struct Row {
  std::uint64_t time;
  double open, high, low, close;
};

// Used only for the trace, so a failing comparison shows the whole record; std::to_string prints
// doubles with six decimals, so very small values show as 0.000000.
std::string row_text(const Candle& c) {
  return "{" + std::to_string(c.time()) + ", " + std::to_string(c.open()) + ", " +
         std::to_string(c.high()) + ", " + std::to_string(c.low()) + ", " +
         std::to_string(c.close()) + ", " + std::to_string(c.volume()) + "}";
}

void expect_rows(const std::vector<Candle>& got, const std::vector<Row>& want) {
  // ASSERT ends only this helper, before the loop could index past the shorter vector; the calling
  // test still runs on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row_text(got[i]));
    EXPECT_EQ(got[i].time(), want[i].time);
    EXPECT_TRUE(same_double(got[i].open(), want[i].open));
    EXPECT_TRUE(same_double(got[i].high(), want[i].high));
    EXPECT_TRUE(same_double(got[i].low(), want[i].low));
    EXPECT_TRUE(same_double(got[i].close(), want[i].close));
    // The reply's sixth element plays no part: a twelve-element row with "5" in that place must
    // still give a volume of 1.0.
    EXPECT_EQ(got[i].volume(), 1.0);
  }
}

// For example, nested(2) gives "[[]]". Used as one element of a row inside the outer array, it
// reaches a total depth of levels + 2.
std::string nested(int levels) {  // a row holding arrays nested `levels` deep
  return std::string(levels, '[') + std::string(levels, ']');
}

// name becomes the test-name suffix through the lambda at the end of the instantiation; rows lists
// the expected records in reply order.
struct AcceptedCase {
  const char* name;
  std::string body;
  std::vector<Row> rows;
};

// Prints only the name, so gtest does not echo bodies that run to hundreds of digits.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << c.name;
}

class AcceptedReplies : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedReplies, GiveOneRecordPerRowInOrder) {
  const Result<std::vector<Candle>> parsed = parse_exchange_reply(GetParam().body);
  // The ASSERT keeps value() from being read on a failed result, and the message shows why parsing
  // failed.
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  expect_rows(parsed.value(), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    ReplyRules, AcceptedReplies,
    ::testing::Values(
        AcceptedCase{"EmptyArray", "[]", {}},
        AcceptedCase{"ExampleRow", R"([[7,1.5,"2.5","x","3"]])", {{7, 0.0, 2.5, 0.0, 3.0}}},
        AcceptedCase{"TwelveElementsReadLikeFive",
                     R"([[1,"1","2","3","4","5",6,"7",8,"9","10","11"],)"
                     R"([2,"5","6","7","8",null,{"k":[1]},[]]])",
                     {{1, 1, 2, 3, 4}, {2, 5, 6, 7, 8}}},
        AcceptedCase{"WhitespaceAroundTheArray", " \t\r\n[ [ 1 , \"1\" ,\"2\",\"3\",\"4\" ] ]\r\n\t ",
                     {{1, 1, 2, 3, 4}}},
        AcceptedCase{"RowsNeitherSortedNorDeduplicated",
                     R"([[3,"1","1","1","1"],[1,"2","2","2","2"],[3,"1","1","1","1"]])",
                     {{3, 1, 1, 1, 1}, {1, 2, 2, 2, 2}, {3, 1, 1, 1, 1}}},
        AcceptedCase{"BadValuesStillGiveARecord", R"([["x",null,true,[],{}]])", {{0, 0, 0, 0, 0}}},
        AcceptedCase{"PricesAsNumbersAreNotUsed", R"([[5,1,2.5,-3,4e1]])", {{5, 0, 0, 0, 0}}},
        AcceptedCase{"PricesAfterUnescaping", R"([[5,"\u0032.5","1\u0065","2","\u0033 "]])",
                     {{5, 2.5, 0, 2, 0}}},
        AcceptedCase{"PriceWordsAndLimits", R"([[9,"INF","-infinity","nan","1e400"]])",
                     {{9, kInf, -kInf, kNaN, kInf}}},
        AcceptedCase{"TinyAndLargestNumbersAnywhere",
                     R"([[1,"1","2","3","4",1e-400,-1.7976931348623157e308,0e5]])",
                     {{1, 1, 2, 3, 4}}},
        AcceptedCase{"InRangeDespiteLargeExponents",
                     R"([[0e400,"1","2","3","4",-0.0E+999,0.001e310,)" + std::string("1") +
                         std::string(308, '0') + "e-300," + "17976931348623157" +
                         std::string(292, '0') + ",\"1e400\"]]",
                     {{0, 1, 2, 3, 4}}},
        AcceptedCase{"LargeExponentsAndAnEscapedQuote",
                     R"([[7e0,"1","2","3","4",0e999,"\"1e999\\"]])", {{0, 1, 2, 3, 4}}},
        AcceptedCase{"NestingOf127Levels",
                     R"([[1,"1","2","3","4",)" + nested(125) + "]]", {{1, 1, 2, 3, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

// element is pasted in as the row's first JSON value; time is the open time the record must then
// carry.
struct OpenTimeCase {
  const char* name;
  const char* element;
  std::uint64_t time;
};

void PrintTo(const OpenTimeCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenTimes : public ::testing::TestWithParam<OpenTimeCase> {};

TEST_P(OpenTimes, ComeOnlyFromUnsignedIntegerLiterals) {
  // For "7" this builds [[7,"1","2","3","4"]], so every case differs only in its first element.
  const std::string body = std::string("[[") + GetParam().element + R"(,"1","2","3","4"]])";
  const Result<std::vector<Candle>> parsed = parse_exchange_reply(body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  expect_rows(parsed.value(), {{GetParam().time, 1, 2, 3, 4}});
}

// Only an unsigned integer literal that fits in 64 bits sets the time; 18446744073709551615 is
// kMax64. One more, any sign, fraction or exponent (7e3 is 7000 yet still gives 0), a quoted digit
// string or a non-number gives 0 and no error.
INSTANTIATE_TEST_SUITE_P(
    ReplyRules, OpenTimes,
    ::testing::Values(OpenTimeCase{"Integer", "7", 7}, OpenTimeCase{"Zero", "0", 0},
                      OpenTimeCase{"Milliseconds", "1700000000000", 1700000000000},
                      OpenTimeCase{"Largest", "18446744073709551615", kMax64},
                      OpenTimeCase{"OneAboveLargest", "18446744073709551616", 0},
                      OpenTimeCase{"FarAboveLargest", "123456789012345678901234567890", 0},
                      OpenTimeCase{"Negative", "-1", 0}, OpenTimeCase{"NegativeZero", "-0", 0},
                      OpenTimeCase{"Fraction", "7.0", 0}, OpenTimeCase{"Exponent", "7e3", 0},
                      OpenTimeCase{"UpperExponent", "7E0", 0},
                      OpenTimeCase{"DigitString", "\"7\"", 0}, OpenTimeCase{"Null", "null", 0},
                      OpenTimeCase{"True", "true", 0}, OpenTimeCase{"False", "false", 0},
                      OpenTimeCase{"Array", "[7]", 0}, OpenTimeCase{"Object", "{\"t\":7}", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string body;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedReplies : public ::testing::TestWithParam<RefusedCase> {};

// A refused reply yields no records at all, only an error, whatever its good rows held.
TEST_P(RefusedReplies, FailWhole) {
  const Result<std::vector<Candle>> parsed = parse_exchange_reply(GetParam().body);
  ASSERT_FALSE(parsed.ok());
  EXPECT_THAT(parsed.error().text, StartsWith("reply format error: "));
}

// Accepted on its own, so each case that embeds it fails because of what surrounds it.
const std::string kGoodRow = R"([1,"1","2","3","4"])";

// The top level must be an array of arrays of at least five elements, with only whitespace after
// it. The NUL cases pass an explicit length so that the byte stays in the string. A byte-order
// mark and bad or overlong UTF-8 in a string are refused. Any unquoted number beyond double range
// refuses the reply, even inside skipped elements or objects; 1.7976931348623159e308 rounds up to
// infinity. Depth 128, for arrays or objects, is refused, and 100000 unclosed brackets must fail,
// not overflow the stack.
INSTANTIATE_TEST_SUITE_P(
    ReplyRules, RefusedReplies,
    ::testing::Values(
        RefusedCase{"EmptyBody", ""}, RefusedCase{"OnlyWhitespace", " \r\n\t"},
        RefusedCase{"Object", R"({"code":-1121,"msg":"Invalid symbol."})"},
        RefusedCase{"Number", "7"}, RefusedCase{"String", "\"[]\""}, RefusedCase{"Null", "null"},
        RefusedCase{"ElementNotAnArray", "[" + kGoodRow + ",5]"},
        RefusedCase{"ElementAnObject", "[{\"t\":1}]"},
        RefusedCase{"FourElementRow", R"([[1,"1","2","3"]])"},
        RefusedCase{"EmptyRowAfterAGoodOne", "[" + kGoodRow + ",[]]"},
        RefusedCase{"SecondArrayAfter", "[][]"}, RefusedCase{"CharacterAfter", "[] x"},
        RefusedCase{"CommaAfter", "[],"}, RefusedCase{"NulAfter", std::string("[]\0", 3)},
        RefusedCase{"NulInside", std::string("[\0]", 3)},
        RefusedCase{"Unclosed", "[" + kGoodRow}, RefusedCase{"TrailingComma", "[" + kGoodRow + ",]"},
        RefusedCase{"LeadingZero", R"([[01,"1","2","3","4"]])"},
        RefusedCase{"NaNLiteral", R"([[1,NaN,"2","3","4"]])"},
        RefusedCase{"ByteOrderMark", "\xEF\xBB\xBF[]"},
        RefusedCase{"InvalidUtf8InString", "[[1,\"\xFF\",\"2\",\"3\",\"4\"]]"},
        RefusedCase{"OverlongUtf8InString", "[[1,\"\xC0\xAF\",\"2\",\"3\",\"4\"]]"},
        RefusedCase{"TooLargeOpenTime", R"([[1e400,"1","2","3","4"]])"},
        RefusedCase{"TooLargeInUnreadElement", R"([[1,"1","2","3","4",1,2,1e400]])"},
        RefusedCase{"TooLargeNegative", "[" + kGoodRow + R"(,[1,"1","2","3","4",-1e400]])"},
        RefusedCase{"TooLargeDeepInAnObject", R"([[1,"1","2","3","4",{"a":[{"b":1e400}]}]])"},
        RefusedCase{"TooLargeAfterAnInRangeLargeExponent",
                    R"([[0e400,"1","2","3","4",1e400]])"},
        RefusedCase{"JustAboveLargestDouble", R"([[1,"1","2","3","4",1.8e308]])"},
        RefusedCase{"RoundsToInfinity", R"([[1,"1","2","3","4",1.7976931348623159e308]])"},
        RefusedCase{"IntegerBeyondDoubles", "[[1,\"1\",\"2\",\"3\",\"4\",1" + std::string(309, '0') + "]]"},
        RefusedCase{"NestingOf128Levels", R"([[1,"1","2","3","4",)" + nested(126) + "]]"},
        RefusedCase{"NestingOf128LevelsOfObjects",
                    R"([[1,"1","2","3","4",)" + [] {
                      std::string text;
                      // 126 objects, each opened with "{\"k\":", plus the outer array and the row,
                      // make 128 levels; the closing braces match the count.
                      for (int i = 0; i < 126; ++i) text += "{\"k\":";
                      return text + "1" + std::string(126, '}');
                    }() + "]]"},
        RefusedCase{"DeepBadNestingDoesNotExhaustTheStack", std::string(100000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExchangeReply, GivesNoRecordsWhenALaterRowFails) {
  // The third row has only two elements, so the two good rows before it must not come back as a
  // partial result.
  const std::string body = "[" + kGoodRow + "," + kGoodRow + R"(,[1,"1"]])";
  EXPECT_FALSE(parse_exchange_reply(body).ok());
}

struct PriceCase {
  const char* text;
  // nullopt means the text must be refused; otherwise the exact double expected, signed zero and
  // NaN included.
  std::optional<double> value;
};

// Quoted, with unprintable bytes escaped: the text ends up in test names.
void PrintTo(const PriceCase& c, std::ostream* os) {
  // Each byte outside printable ASCII becomes \x and two hex digits from its high and low nibbles;
  // for example, 0xEF gives "\xEF".
  static const char kHex[] = "0123456789ABCDEF";
  *os << '"';
  for (const char* p = c.text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    // 0x20 to 0x7E is the printable ASCII range; the cast keeps bytes above 0x7F from reading as
    // negative.
    if (byte >= 0x20 && byte < 0x7F) {
      *os << *p;
    } else {
      *os << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
    }
  }
  *os << '"';
}

class PriceStrings : public ::testing::TestWithParam<PriceCase> {};

TEST_P(PriceStrings, ReadAsDecimalNumbers) {
  const std::optional<double> parsed = parse_price_string(GetParam().text);
  // Presence is compared first, with ASSERT, so *parsed is never read when one side is empty.
  ASSERT_EQ(parsed.has_value(), GetParam().value.has_value()) << "\"" << GetParam().text << "\"";
  if (parsed) {
    EXPECT_TRUE(same_double(*parsed, *GetParam().value))
        << "\"" << GetParam().text << "\" gave " << *parsed;
  }
}

// An optional sign, a leading or trailing dot, leading zeros, an exponent of either case, and the
// words inf, infinity and nan in any case are accepted. Overflow gives ±infinity and underflow
// gives a signed zero: 5e-324 is the smallest subnormal, and 2e-324, below half of it, rounds to
// 0. Twenty-digit exponents must not overflow the reader. 9007199254740993 lies halfway between
// 2^53 and 2^53+2, so it rounds to the even 2^53.
INSTANTIATE_TEST_SUITE_P(
    Valid, PriceStrings,
    ::testing::Values(
        PriceCase{"1e3", 1000.0}, PriceCase{"+5", 5.0}, PriceCase{".5", 0.5}, PriceCase{"5.", 5.0},
        PriceCase{"-2.5", -2.5}, PriceCase{"0.1", 0.1}, PriceCase{"43000.10", 43000.10},
        PriceCase{"1E+2", 100.0}, PriceCase{"2.5e-3", 0.0025}, PriceCase{"007", 7.0},
        PriceCase{"-0", -0.0}, PriceCase{"+0.0", 0.0},
        PriceCase{"INF", kInf}, PriceCase{"inf", kInf}, PriceCase{"-inf", -kInf},
        PriceCase{"+Inf", kInf}, PriceCase{"infinity", kInf}, PriceCase{"Infinity", kInf},
        PriceCase{"-iNfInItY", -kInf}, PriceCase{"nan", kNaN}, PriceCase{"NaN", kNaN},
        PriceCase{"-nan", kNaN},
        PriceCase{"1e400", kInf}, PriceCase{"-1e400", -kInf},
        PriceCase{"1.7976931348623159e308", kInf},
        PriceCase{"1.7976931348623157e308", 1.7976931348623157e308},
        PriceCase{"1e-400", 0.0}, PriceCase{"-1e-400", -0.0}, PriceCase{"2e-324", 0.0},
        PriceCase{"5e-324", 4.9406564584124654e-324},
        PriceCase{"0.000000000000000000000000000001e-99999999999999999999", 0.0},
        PriceCase{"100000000000000000000e99999999999999999999", kInf},
        PriceCase{"0e99999", 0.0},
        // Ties go to the even neighbour.
        PriceCase{"9007199254740993", 9007199254740992.0},
        PriceCase{"9007199254740995", 9007199254740996.0}));

// Refused: surrounding whitespace, group separators, hex forms, a lone sign or dot, a doubled
// sign, an exponent without digits, a fractional exponent, truncated or extended words, a NaN
// payload, and non-ASCII bytes.
INSTANTIATE_TEST_SUITE_P(
    Invalid, PriceStrings,
    ::testing::Values(PriceCase{"", std::nullopt}, PriceCase{" 1", std::nullopt},
                      PriceCase{"1 ", std::nullopt}, PriceCase{"\t1", std::nullopt},
                      PriceCase{"1,5", std::nullopt}, PriceCase{"1,000.5", std::nullopt},
                      PriceCase{"1_000", std::nullopt}, PriceCase{"-", std::nullopt},
                      PriceCase{"+", std::nullopt}, PriceCase{".", std::nullopt},
                      PriceCase{"+-1", std::nullopt}, PriceCase{"--1", std::nullopt},
                      PriceCase{"0x1p3", std::nullopt}, PriceCase{"0x10", std::nullopt},
                      PriceCase{"1e", std::nullopt}, PriceCase{"1e+", std::nullopt},
                      PriceCase{"e5", std::nullopt}, PriceCase{"1.2.3", std::nullopt},
                      PriceCase{"1e5.5", std::nullopt}, PriceCase{"infinit", std::nullopt},
                      PriceCase{"inff", std::nullopt}, PriceCase{"nanx", std::nullopt},
                      PriceCase{"nan(1)", std::nullopt}, PriceCase{"x", std::nullopt},
                      PriceCase{"\xEF\xBC\x91", std::nullopt}));

struct UrlCase {
  std::uint64_t limit;
  std::uint64_t start;
  // The query expected after "?" for the given limit and start.
  const char* query;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.query;
}

class CandleUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(CandleUrls, JoinThePiecesInOrder) {
  // The path and the 5m interval are fixed; only the symbol, the limit and the start change the
  // query.
  EXPECT_EQ(exchange_candles_url("https://exchange.invalid", "BTCUSDT", GetParam().limit,
                                 GetParam().start),
            std::string("https://exchange.invalid/api/v3/klines?") + GetParam().query);
}

// startTime is start + 1 and is left out when start is 0; limit is written as given, 0 and kMax64
// included. For start kMax64 the expected text is 18446744073709551616, one past the 64-bit range,
// so the URL builder cannot form it by unsigned addition, which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    ExchangeUrl, CandleUrls,
    ::testing::Values(UrlCase{1000, 0, "symbol=BTCUSDT&interval=5m&limit=1000"},
                      UrlCase{100, 42, "symbol=BTCUSDT&interval=5m&limit=100&startTime=43"},
                      UrlCase{0, 1, "symbol=BTCUSDT&interval=5m&limit=0&startTime=2"},
                      UrlCase{100, kMax64 - 1,
                              "symbol=BTCUSDT&interval=5m&limit=100&startTime=18446744073709551615"},
                      // The largest open time does not wrap round to 0.
                      UrlCase{100, kMax64,
                              "symbol=BTCUSDT&interval=5m&limit=100&startTime=18446744073709551616"},
                      UrlCase{kMax64, 0,
                              "symbol=BTCUSDT&interval=5m&limit=18446744073709551615"}));

TEST(ExchangeUrl, ChecksForAnAbsoluteHttpOrHttpsUrlWithAHost) {
  // The scheme is matched without regard to case; an IP host with a port and a bracketed IPv6 host
  // are accepted.
  for (const char* good : {"https://exchange.invalid/api/v3/klines?symbol=A", "HTTPS://Exchange.Invalid/x",
                           "http://127.0.0.1:8080/api", "https://[::1]:443/x"}) {
    EXPECT_TRUE(check_exchange_url(good).ok()) << good;
  }
  // Refused: empty text, no scheme, a bare path, schemes other than http and https, an empty host
  // with or without a port, a space in the host, and a URL with no authority.
  for (const char* bad : {"", "exchange.invalid/api/v3/klines", "/api/v3/klines", "ftp://host/x",
                          "file:///etc/passwd", "https://", "https://:443/x", "https://exa mple/x",
                          "mailto:someone@exchange.invalid"}) {
    const Result<void> checked = check_exchange_url(bad);
    ASSERT_FALSE(checked.ok()) << bad;
    EXPECT_THAT(checked.error().text, StartsWith("URL error: ")) << bad;
  }
}

}  // namespace
}  // namespace ps
