// The exchange's candle reply, read from a whole body, and the decimal price
// strings inside it. Pure functions: any thread may call them at any time.
//
// A reply is one JSON array of arrays (rows) with nothing but whitespace
// around it. It fails whole, giving no records, when it is not well-formed
// UTF-8 JSON, is not an array, holds a non-array element or a row of fewer
// than five elements, nests arrays and objects 128 levels deep, or holds
// anywhere a number beyond the range of a double. A row's element 0 is the
// open time when it is an unsigned integer literal of at most 2^64-1 (else
// 0); elements 1-4 are prices read from JSON strings only (else 0.0); the
// volume is always 1.0; later elements are not read.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/candle.h"

namespace ps {

// Arrays and objects nested this deep fail the reply; the outer array is
// level one.
inline constexpr int kExchangeReplyMaxDepth = 128;

// The records of the reply in row order, or a "reply format error: ..." text.
Result<std::vector<Candle>> parse_exchange_reply(std::string_view body);

// The whole text read as a decimal number: an optional sign, then digits
// with an optional point (at least one digit) and an optional exponent, or
// inf / infinity / nan in any case. The nearest double, ties to even; too
// large gives infinity and too small zero, each with the sign. None for
// anything else (empty text, a lone sign, spaces, commas, hex forms, words).
std::optional<double> parse_price_string(std::string_view text);

}  // namespace ps
