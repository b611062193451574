// The opening-handshake reader fed a request cut into reads at boundaries
// the fuzzer chooses. Invariants: no crash or leak; no verdict other than
// failure once a read limit is broken; while no limit is broken, the
// verdict and the parsed request are the same however the bytes are cut
// (fed in the fuzzer's reads, in full reads, and in the fuzzer's lengths
// shifted by one), except that bytes after the head fail a request only
// when they come in the head's last read; each byte is examined at most
// once, and bytes that leave the reader waiting for more are, parsed in one
// piece, only a beginning too; an admitted request holds the access code in
// its raw query string, and its answer carries the Sec-WebSocket-Accept
// value worked out here from the key (SHA-1 of key and GUID, in Base64).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/cut_input.h"
#include "fuzz/fuzz_check.h"
#include "server/handshake.h"
#include "server/handshake_reader.h"
#include "server/http_request.h"

namespace {

using ps::HandshakeReader;
using ps::fuzz::check;

constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_0";
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct Fed {
  HandshakeReader::Step step = HandshakeReader::Step::kNeedMore;
  std::string taken;  // the bytes of every read made
};

// Feeds `bytes` in reads of `lengths` in turn (0: a full read), each at most
// HANDSHAKE_READ_BYTES, until a verdict or the end of the bytes.
Fed feed(HandshakeReader& reader, std::string_view bytes, const std::vector<std::size_t>& lengths,
         std::size_t shift = 0) {
  Fed fed;
  for (std::size_t i = 0; !bytes.empty() && fed.step == HandshakeReader::Step::kNeedMore; ++i) {
    std::size_t length = lengths[(i + shift) % lengths.size()];
    if (length == 0) length = ps::HANDSHAKE_READ_BYTES;
    length = std::min({length, bytes.size(), ps::HANDSHAKE_READ_BYTES});
    fed.taken.append(bytes.substr(0, length));
    fed.step = reader.on_read(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return fed;
}

bool within_limits(const HandshakeReader& reader) {
  const std::uint64_t reads = reader.reads();
  const std::uint64_t bytes = reader.bytes_read();
  return reads <= ps::HANDSHAKE_MAX_READS && bytes <= ps::HANDSHAKE_MAX_BYTES &&
         (reads <= ps::HANDSHAKE_AVERAGE_FREE_READS ||
          bytes >= ps::HANDSHAKE_MIN_AVERAGE_READ * reads);
}

bool same_request(const ps::HttpRequest& a, const ps::HttpRequest& b) {
  if (a.method != b.method || a.target != b.target || a.minor_version != b.minor_version ||
      a.head_size != b.head_size || a.headers.size() != b.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

std::string expected_accept(std::string_view key) {
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

// Input: a count byte (1 to 32 read lengths follow, each 1 to 255 bytes, 0
// meaning a full read of HANDSHAKE_READ_BYTES; they repeat in turn), then
// the request bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<ps::fuzz::CutInput> input = ps::fuzz::split_cut_input(data, size, 32);
  if (!input) return 0;
  const std::vector<std::size_t>& lengths = input->lengths;
  const std::string_view bytes = input->bytes;

  HandshakeReader reader(kCode);
  const Fed fed = feed(reader, bytes, lengths);
  check(reader.bytes_read() == fed.taken.size(), "every byte read is counted");
  check(reader.bytes_parsed() <= fed.taken.size(), "each byte is examined at most once");
  if (fed.step == HandshakeReader::Step::kNeedMore) {
    // The parse went on read by read; in one piece the bytes are still only
    // a beginning, so nothing that fails them was left for a later read.
    ps::HttpRequest whole;
    check(ps::parse_request(fed.taken, whole) == ps::ParseStatus::kPartial,
          "a request that cannot go on fails at the read that shows it");
  }
  if (!within_limits(reader)) {
    check(fed.step == HandshakeReader::Step::kFailed, "a broken limit fails the handshake");
    return 0;
  }

  // The same bytes in other reads that break no limit either: full reads
  // (never more reads, never a smaller average) and the lengths shifted.
  HandshakeReader full(kCode);
  const Fed full_fed = feed(full, fed.taken, {0});
  check(within_limits(full), "full reads break no limit");
  HandshakeReader shifted(kCode);
  const Fed shifted_fed = feed(shifted, fed.taken, lengths, 1);
  for (const auto* other : {&full, &shifted}) {
    const Fed& other_fed = other == &full ? full_fed : shifted_fed;
    if (!within_limits(*other)) continue;
    if (other_fed.step == HandshakeReader::Step::kAccepted &&
        fed.step == HandshakeReader::Step::kFailed) {
      // Bytes after the head in the same read fail a request; a cut right
      // after the head admits it.
      check(other->request().head_size < fed.taken.size(), "admitted only without a byte more");
      continue;
    }
    check(other_fed.step == fed.step, "the verdict does not depend on the cuts");
    if (fed.step == HandshakeReader::Step::kAccepted) {
      check(other_fed.taken == fed.taken, "admitted after the same bytes");
      check(same_request(other->request(), reader.request()), "the same request whatever the cuts");
      check(other->answer() == reader.answer(), "the same answer whatever the cuts");
    }
  }
  if (fed.step != HandshakeReader::Step::kAccepted) return 0;

  const std::string_view target = reader.request().target;
  const std::size_t question = target.find('?');
  check(question != std::string_view::npos, "an admitted target has a query");
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  check(query.find(kCode) != std::string_view::npos, "the code is in the raw query");
  check(reader.request().method == "GET", "method is GET");
  const auto key = reader.request().header("Sec-WebSocket-Key");
  check(key.has_value(), "an admitted request has a key");
  check(reader.answer() ==
            "HTTP/1.1 101 Switching Protocols\r\n"
            "connection: Upgrade\r\n"
            "upgrade: websocket\r\n"
            "sec-websocket-accept: " +
                expected_accept(*key) + "\r\n\r\n",
        "the answer carries the accept value of the key");
  return 0;
}
