// The opening-handshake reader fed a request cut into reads at boundaries
// the fuzzer chooses. Invariants: no crash or leak; no verdict other than
// failure once a read limit is broken; an admitted request holds the access
// code in its raw query string and passes every check again on its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/handshake.h"
#include "server/handshake_reader.h"
#include "server/http_request.h"

namespace {

using ps::fuzz::check;

constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";

}  // namespace

// Input: one byte per read giving that read's length (1..255, scaled up so
// long reads happen too), then the request bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cuts = data[0] % 32 + 1;
  if (size < 1 + cuts) return 0;
  const std::uint8_t* lengths = data + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);

  ps::HandshakeReader reader(kCode);
  std::string taken;
  auto step = ps::HandshakeReader::Step::kNeedMore;
  for (std::size_t i = 0; !bytes.empty() && step == ps::HandshakeReader::Step::kNeedMore; ++i) {
    std::size_t length = lengths[i % cuts];
    if (length == 0) length = ps::HANDSHAKE_READ_BYTES;  // a full read
    length = std::min({length, bytes.size(), ps::HANDSHAKE_READ_BYTES});
    taken.append(bytes.substr(0, length));
    step = reader.on_read(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  check(reader.bytes_read() == taken.size(), "every byte read is counted");
  if (step != ps::HandshakeReader::Step::kAccepted) return 0;

  check(reader.reads() <= ps::HANDSHAKE_MAX_READS, "read count within limit");
  check(taken.size() <= ps::HANDSHAKE_MAX_BYTES, "bytes within limit");
  check(reader.reads() <= ps::HANDSHAKE_AVERAGE_FREE_READS ||
            taken.size() >= ps::HANDSHAKE_MIN_AVERAGE_READ * reader.reads(),
        "average read size kept");
  const std::string_view target = reader.request().target;
  const std::size_t question = target.find('?');
  check(question != std::string_view::npos, "an admitted target has a query");
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  check(query.find(kCode) != std::string_view::npos, "the code is in the raw query");

  ps::HttpRequest again;
  check(ps::parse_request(taken, again) == ps::ParseStatus::kComplete, "the request re-parses");
  check(ps::check_request(again, taken.size()), "the request passes the checks again");
  check(again.method == "GET", "method is GET");
  check(reader.answer().size() == 129, "the answer is 129 bytes");
  return 0;
}
