// Cost of reading one opening request of 62,040 bytes (a valid upgrade
// request padded by one long header value) in the handshake reader, socket
// aside: in 470 reads of 132 bytes, as a client that dribbles it within the
// read limits, against reads of 4,096 bytes, the most one read takes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/handshake.h"
#include "server/handshake_reader.h"
#include "support/upgrade_request.h"

namespace {

constexpr std::size_t kHeadSize = 470 * 132;

std::string padded_head() {
  using ps::test::kUpgradeHeaders;
  std::string head =
      ps::test::upgrade_request(ps::test::with_code("/?"), kUpgradeHeaders + "X-Pad: \r\n");
  head.insert(head.size() - 4, kHeadSize - head.size(), 'p');
  return head;
}

void BM_ReadRequestHead(benchmark::State& state) {
  const std::string head = padded_head();
  const auto read_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ps::HandshakeReader reader(ps::test::kTestEntryCode);
    ps::HandshakeReader::Step step = ps::HandshakeReader::Step::kNeedMore;
    for (std::size_t at = 0; at < head.size(); at += read_size) {
      step = reader.on_read(std::string_view(head).substr(at, read_size));
    }
    if (step != ps::HandshakeReader::Step::kAccepted) state.SkipWithError("not admitted");
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ReadRequestHead)
    ->Arg(132)
    ->Arg(ps::HANDSHAKE_READ_BYTES)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
