// The message writers on arbitrary ticks, symbols decoded from arbitrary
// slot bytes, and arbitrary closes. Invariants: every output is one valid
// JSON text, and every finite number reads back to the same double.
#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "feeds/tick_reader.h"
#include "server/messages.h"

namespace {

using ps::fuzz::check;

// Full-precision parsing reads each number back as the nearest double to its text, and encoding
// validation turns invalid UTF-8 in a string into a parse error; either failure aborts the run
// through check.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
      text.data(), text.size());
  check(!document.HasParseError(), "output is valid JSON");
  return document;
}

void check_number(const rapidjson::Value& value, double expected) {
  if (!std::isfinite(expected)) {
    check(value.IsNull(), "non-finite numbers are null");
    return;
  }
  check(value.IsNumber(), "finite numbers are numbers");
  double read = value.GetDouble();
  // Zero is checked apart because 0.0 == -0.0 holds, so only signbit tells them apart; every other
  // finite value must match bit for bit.
  if (expected == 0) {
    check(read == 0 && std::signbit(read) == std::signbit(expected), "zero keeps its sign");
  } else {
    check(std::memcmp(&read, &expected, sizeof read) == 0, "number reads back exactly");
  }
}

// With fewer than eight bytes left it consumes nothing and yields 0, so a short input leaves the
// remaining fields at zero.
double take_double(const std::uint8_t*& data, std::size_t& size) {
  double value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes are the symbol's slot; then t, b, a and p each take the next eight bytes
  // if present, else stay 0.
  if (size < 8) return 0;
  ps::Tick tick;
  tick.s = ps::decode_slot_symbol(data);
  data += 8;
  size -= 8;
  std::uint64_t time = 0;
  if (size >= 8) {
    std::memcpy(&time, data, 8);
    data += 8;
    size -= 8;
  }
  tick.t = time;
  tick.b = take_double(data, size);
  tick.a = take_double(data, size);
  tick.p = take_double(data, size);

  auto document = parse(ps::tick_to_json(tick));
  check(document.IsObject() && document.MemberCount() == 5, "a tick has five members");
  const auto& symbol = document["s"];
  check(symbol.IsString() &&
            std::string(symbol.GetString(), symbol.GetStringLength()) == tick.s,
        "symbol round-trips");
  check(document["t"].IsUint64() && document["t"].GetUint64() == tick.t, "time round-trips");
  check_number(document["b"], tick.b);
  check_number(document["a"], tick.a);
  check_number(document["p"], tick.p);

  ps::Closes closes;
  while (size >= sizeof(double)) closes.push_back(take_double(data, size));
  ps::HistoryMap history;
  history[tick.s] = std::make_shared<const ps::Closes>(closes);
  auto envelope = parse(ps::history_envelope_to_json(history));
  // The key is built from pointer and length, so the lookup matches the whole symbol even if it
  // holds a NUL byte.
  rapidjson::Value key(rapidjson::StringRef(tick.s.data(), tick.s.size()));
  auto entry = envelope["data"].FindMember(key);
  check(entry != envelope["data"].MemberEnd(), "the symbol is a key");
  const auto& list = entry->value;
  check(list.IsArray() && list.Size() == closes.size(), "every close is written");
  for (std::size_t i = 0; i < closes.size(); ++i) {
    check_number(list[static_cast<rapidjson::SizeType>(i)], closes[i]);
  }

  ps::SnapshotMap snapshot{{tick.s, tick}};
  // The snapshot envelope is only required to parse as valid JSON.
  parse(ps::snapshot_envelope_to_json(snapshot));
  return 0;
}
