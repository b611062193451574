// Cost of writing the messages: one live tick (written once per published
// tick), the "history" message of a full cache (29 instruments of 100
// closes, written for each new client) and the "snapshot" that follows it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>

#include "core/settings.h"
#include "server/frame.h"
#include "server/messages.h"

namespace {

// Prices with the digits real quotes have, from FX rates to index levels.
double price(std::mt19937_64& random, std::size_t instrument) {
  // Adding 100000 to a draw of 0 to 999999 gives 100000 to 1099999; scaling by the index mod 3
  // gives five, two or three decimals. For example, index 0 with a draw of 8453 gives 108453 ×
  // 1e-5 = 1.08453.
  std::uniform_int_distribution<int> ticks(0, 999999);
  const double scale = instrument % 3 == 0 ? 1e-5 : instrument % 3 == 1 ? 1e-2 : 1e-3;
  return (100000 + ticks(random)) * scale;
}

ps::HistoryMap full_history() {
  // A fixed seed gives the same closes on every run, so message size and time compare across runs.
  std::mt19937_64 random(1);
  ps::HistoryMap history;
  for (std::size_t i = 0; i < ps::INSTRUMENT_TABLE.size(); ++i) {
    ps::Closes closes;
    // Each instrument gets RECENT_CLOSES_MAX closes, which makes the cache full.
    for (std::size_t k = 0; k < ps::RECENT_CLOSES_MAX; ++k) closes.push_back(price(random, i));
    history.emplace(std::string(ps::INSTRUMENT_TABLE[i]),
                    std::make_shared<const ps::Closes>(std::move(closes)));
  }
  return history;
}

void BM_TickToJson(benchmark::State& state) {
  const ps::Tick tick{"EURUSD", 1718000000123, 1.08453, 1.08461, -0.12};
  for (auto _ : state) {
    std::string json = ps::tick_to_json(tick);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickToJson);

void BM_TickFrame(benchmark::State& state) {
  const ps::Tick tick{"BTCUSDT", 1718000000123, 67012.5, 67013.25, 1.37};
  for (auto _ : state) {
    std::string frame = ps::text_frame(ps::tick_to_json(tick));
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickFrame);

void BM_WriteNumber(benchmark::State& state) {
  std::mt19937_64 random(2);
  std::vector<double> values;
  // Using the index as the instrument cycles the three price scales, so the writes mix all three
  // precisions.
  for (int i = 0; i < 1024; ++i) values.push_back(price(random, i));
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    // Masking with 1023 wraps the counter over the 1024 values, since 1024 is a power of two.
    ps::write_json_number(values[i++ & 1023], out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteNumber);

void BM_HistoryEnvelope29x100(benchmark::State& state) {
  const ps::HistoryMap history = full_history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = ps::history_envelope_to_json(history);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  // The history never changes, so the size from the last iteration is the size of every iteration.
  state.counters["message_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HistoryEnvelope29x100);

void BM_SnapshotEnvelope29(benchmark::State& state) {
  const ps::HistoryMap history = full_history();
  ps::SnapshotMap snapshot;
  for (const auto& [symbol, closes] : history) {
    // Each snapshot tick quotes the instrument's last close as both bid and ask, with time 0.
    snapshot.emplace(symbol, ps::Tick{symbol, 0, closes->back(), closes->back(), -0.12});
  }
  for (auto _ : state) {
    std::string json = ps::snapshot_envelope_to_json(snapshot);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SnapshotEnvelope29);

}  // namespace
BENCHMARK_MAIN();
