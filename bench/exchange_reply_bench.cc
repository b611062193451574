// Reading an exchange reply of 1000 rows of twelve elements, the largest
// reply that the synchronisation task asks for, and the price strings alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "feeds/exchange_reply.h"

namespace {

// Rows follow the exchange layout: open time, four price strings, volume, close time 299999 ms
// after the open, three more strings, a count and a final "0". Consecutive rows are 300000 ms
// apart.
std::string thousand_row_reply() {
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t open_time = 1700000000000ull + 300000ull * i;
    if (i != 0) body += ',';
    body += "[" + std::to_string(open_time) + ",\"43012.34000000\",\"43100.00000000\"," +
            "\"42950.10000000\",\"43050.55000000\",\"123.45678000\"," +
            std::to_string(open_time + 299999) +
            ",\"5310000.12345678\",4321,\"61.23400000\",\"2630000.98765432\",\"0\"]";
  }
  return body + "]";
}

// The body is built once before the loop, so only the parse is timed.
void BM_ParseThousandRowReply(benchmark::State& state) {
  const std::string body = thousand_row_reply();
  for (auto _ : state) {
    auto parsed = ps::parse_exchange_reply(body);
    // Keeps the result observable, so the compiler cannot drop the parse.
    benchmark::DoNotOptimize(parsed);
    if (!parsed.ok() || parsed.value().size() != 1000) state.SkipWithError("bad reply");
  }
  // Throughput in bytes, plus a rows-per-second rate, because each iteration parses 1000 rows.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["rows/s"] =
      benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseThousandRowReply);

void BM_ParsePriceString(benchmark::State& state) {
  // Mixes long decimals, a tiny value and exponent notation. The index cycles through them, so no
  // single input sets the figure.
  const std::vector<std::string> prices = {"43012.34000000", "0.00001234", "1e3", "61.234"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ps::parse_price_string(prices[i++ % prices.size()]));
  }
}
BENCHMARK(BM_ParsePriceString);

}  // namespace

BENCHMARK_MAIN();
