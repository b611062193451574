/*
 * Writes the server's JSON messages into strings: single ticks, and the "history" and "snapshot"
 * envelopes, each an object of type and data keyed by symbol. Every writer appends to the caller's
 * string, so one buffer reserved up front collects a whole message. Strings are escaped by
 * write_json_string; numbers come from write_json_number, which writes null for NaN and infinities
 * and otherwise always gives a point or an exponent.
 */
#include "server/messages.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/percent_change.h"

namespace ps {
namespace {

// Longest number we write, without its sign: 17 digits, a point and "e+308";
// also the longest plain form, "0.0000" and 17 digits.
constexpr std::size_t kNumberScratch = 24;

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of each byte below 0x20; 0 means "\u00XX".
constexpr char short_escape(unsigned char byte) {
  switch (byte) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  // Bytes needing no escape are copied in runs between escapes; bytes from 0x80 up and DEL are
  // copied unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (byte == '"' || byte == '\\') {
      out.push_back(static_cast<char>(byte));
    } else if (char letter = short_escape(byte)) {
      out.push_back(letter);
    } else {
      const char code[5] = {'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(code, sizeof code);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_json_number(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The sign is written apart and the digits come from the magnitude, so negative zero writes
  // "-0.0".
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.append("0.0");
    return;
  }

  // to_chars gives the shortest round-trip digits in the form
  // "d[.ddd]e(+|-)XX[X]"; the layout is then rearranged in place.
  char scratch[kNumberScratch];
  char* end = std::to_chars(scratch, scratch + sizeof scratch, std::fabs(value),
                            std::chars_format::scientific)
                  .ptr;
  char* e = end - 4;  // at least two exponent digits follow "e" and its sign
  // For "1.5e+03", end - 4 is at "e"; with a three-digit exponent, as in "1e+308", it is at "+"
  // and the step back reaches "e".
  if (*e != 'e') --e;
  int exponent = 0;
  for (const char* p = e + 2; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  // n counts the significant digits without the point: "1e+00" gives 1, "1.2345e+03" gives 5.
  const int n = e - scratch == 1 ? 1 : static_cast<int>(e - scratch) - 1;

  // Exponents from -5 to 15 are written plainly; 1e20 gives "1e+20" and 1e-7 gives "1e-7".
  if (exponent < -5 || exponent > 15) {
    // The exponent form as given, but without the exponent's leading zero.
    if (e[2] == '0') {
      e[2] = e[3];
      --end;
    }
    out.append(scratch, end - scratch);
    return;
  }
  // The point is dropped, leaving the digits together at the start: "1.2345" becomes "12345".
  if (n > 1) std::memmove(scratch + 1, scratch + 2, n - 1);  // digits only
  if (exponent < 0) {
    // 0.000ddd: at most 2 + 4 + 17 characters.
    const int zeros = -exponent - 1;
    // For 0.00125 ("1.25e-03", exponent -3): zeros is 2, "125" moves to index 4, and the front
    // becomes "0.00", giving "0.00125".
    std::memmove(scratch + 2 + zeros, scratch, n);
    std::memset(scratch, '0', 2 + zeros);
    scratch[1] = '.';
    end = scratch + 2 + zeros + n;
  } else if (n - 1 <= exponent) {
    // ddd000.0: at most 16 + 2 characters.
    std::memset(scratch + n, '0', exponent + 1 - n);
    // For 1500 ("1.5e+03", n = 2): two zeros make "1500", then ".0" follows; 1.0 ("1e+00") adds no
    // zeros and gives "1.0".
    scratch[exponent + 1] = '.';
    scratch[exponent + 2] = '0';
    end = scratch + exponent + 3;
  } else {
    // dd.ddd: the point moves in among the digits.
    std::memmove(scratch + exponent + 2, scratch + exponent + 1, n - exponent - 1);
    // For 1234.5 ("1.2345e+03", n = 5, exponent 3): the last digit moves one place right and the
    // point lands at index 4.
    scratch[exponent + 1] = '.';
    end = scratch + n + 1;
  }
  out.append(scratch, end - scratch);
}

void write_json_unsigned(std::uint64_t value, std::string& out) {
  // The largest uint64_t has 20 decimal digits.
  char scratch[20];
  const auto result = std::to_chars(scratch, scratch + sizeof scratch, value);
  out.append(scratch, result.ptr - scratch);
}

void append_tick_json(const Tick& tick, std::string& out) {
  out.append("{\"s\":");
  write_json_string(tick.s, out);
  out.append(",\"t\":");
  write_json_unsigned(tick.t, out);
  out.append(",\"b\":");
  write_json_number(tick.b, out);
  out.append(",\"a\":");
  write_json_number(tick.a, out);
  out.append(",\"p\":");
  write_json_number(tick.p, out);
  out.push_back('}');
}

std::string tick_to_json(const Tick& tick) {
  std::string out;
  // Keys and separators take 27 bytes, the numbers at most 20 + 3 * 24.
  out.reserve(2 + tick.s.size() + 27 + 20 + 3 * kNumberScratch);
  append_tick_json(tick, out);
  return out;
}

namespace {

constexpr std::string_view kHistoryHead = "{\"type\":\"history\",\"data\":{";
constexpr std::string_view kSnapshotHead = "{\"type\":\"snapshot\",\"data\":{";

}  // namespace

std::string history_envelope_to_json(const HistoryMap& history) {
  std::size_t estimate = kHistoryHead.size() + 2;
  for (const auto& [symbol, closes] : history) {
    // A reservation guess of 20 bytes per close; the string still grows past it if needed.
    estimate += symbol.size() + 6 + (closes ? closes->size() * 20 : 0);
  }
  std::string out;
  out.reserve(estimate);
  out.append(kHistoryHead);
  bool first = true;
  for (const auto& [symbol, closes] : history) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(symbol, out);
    out.append(":[");
    // A symbol without a closes list still gets an empty array.
    if (closes) {
      for (std::size_t i = 0; i < closes->size(); ++i) {
        if (i != 0) out.push_back(',');
        write_json_number((*closes)[i], out);
      }
    }
    out.push_back(']');
  }
  out.append("}}");
  return out;
}

SnapshotMap snapshot_of(const HistoryMap& history, const ReferenceMap& references) {
  SnapshotMap snapshot;
  for (const auto& [symbol, closes] : history) {
    // Symbols with no closes are left out; for the rest the last close fills both b and a, t is 0,
    // and p comes from percent_change given the symbol's lookup in references, found or not.
    if (!closes || closes->empty()) continue;
    const double last = closes->back();
    snapshot.emplace(symbol,
                     Tick{symbol, 0, last, last, percent_change(last, references.find(symbol))});
  }
  return snapshot;
}

std::string snapshot_envelope_to_json(const SnapshotMap& snapshot) {
  std::string out;
  out.reserve(kSnapshotHead.size() + 2 + snapshot.size() * 128);
  out.append(kSnapshotHead);
  bool first = true;
  for (const auto& [symbol, tick] : snapshot) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(symbol, out);
    out.push_back(':');
    append_tick_json(tick, out);
  }
  out.append("}}");
  return out;
}

}  // namespace ps
