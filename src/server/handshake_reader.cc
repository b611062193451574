/*
 * Decides one WebSocket opening handshake from the bytes of its reads. on_read counts each read
 * against the limits, appends it to buffer_ and lets the parser go on where it stopped; once the
 * head is complete, request_ holds views into buffer_. finish then runs check_request, reads the
 * upgrade headers, builds the 101 answer and asks check_access_code, in that order.
 */
#include "server/handshake_reader.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

#include "core/ascii_case.h"
#include "server/handshake.h"

namespace ps {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Any one of three limits fails: more than 512 reads, more than 65536 bytes, or, past the 64th
// read, an average under 128 bytes a read. At the 65th read with 8000 bytes in all, 128 * 65 =
// 8320 > 8000 fails; 8320 bytes would pass.
bool reads_within_limits(std::uint64_t reads, std::uint64_t total) {
  if (reads > HANDSHAKE_MAX_READS) return false;
  if (total > HANDSHAKE_MAX_BYTES) return false;
  return !(reads > HANDSHAKE_AVERAGE_FREE_READS && HANDSHAKE_MIN_AVERAGE_READ * reads > total);
}

// Rejects a value with any control byte other than tab or any byte above 0x7E, then looks for
// "Upgrade", in any case, among the pieces split at spaces and commas: "keep-alive, Upgrade" gives
// "keep-alive", "" and "Upgrade" and passes. A tab is not a separator.
bool connection_names_upgrade(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = value.size();
    if (equals_ignoring_case(value.substr(start, end - start), "Upgrade")) return true;
    start = end + 1;
  }
  return false;
}

// The upgrade headers, in order; gives the key when they all hold.
std::optional<std::string_view> upgrade_key(const HttpRequest& request) {
  const auto connection = request.header("Connection");
  if (!connection || !connection_names_upgrade(*connection)) return std::nullopt;
  const auto upgrade = request.header("Upgrade");
  if (!upgrade || !equals_ignoring_case(*upgrade, "websocket")) return std::nullopt;
  const auto version = request.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return std::nullopt;
  // The key is passed on as sent, or nothing when the header is absent.
  return request.header("Sec-WebSocket-Key");
}

std::string switching_protocols_answer(std::string_view key) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "connection: Upgrade\r\n"
      "upgrade: websocket\r\n"
      "sec-websocket-accept: ";
  answer += websocket_accept(key);
  answer += "\r\n\r\n";
  return answer;
}

}  // namespace

HandshakeReader::HandshakeReader(std::string_view entry_code) : entry_code_(entry_code) {
  buffer_.reserve(HANDSHAKE_READ_BYTES);
}

HandshakeReader::Step HandshakeReader::on_read(std::string_view bytes) {
  ++reads_;
  total_ += bytes.size();
  // Before parsing: a read that breaks a limit fails even when it completes
  // the request.
  if (!reads_within_limits(reads_, total_)) return Step::kFailed;
  buffer_.append(bytes);
  // The parser goes on where the last read left it: only the new bytes are
  // examined.
  switch (parser_.resume(buffer_)) {
    case ParseStatus::kPartial:
      return Step::kNeedMore;
    case ParseStatus::kComplete:
      // request_ now holds views into buffer_; no later read appends to it, since on_read requires
      // the last step to have been kNeedMore.
      parser_.take_request(buffer_, request_);
      return finish();
    default:
      return Step::kFailed;
  }
}

HandshakeReader::Step HandshakeReader::finish() {
  if (!check_request(request_, buffer_.size())) return Step::kFailed;
  const auto key = upgrade_key(request_);
  if (!key) return Step::kFailed;
  // The answer is built before the access code is checked; on a refusal kFailed closes the
  // connection and the answer is never written.
  answer_ = switching_protocols_answer(*key);
  if (!check_access_code(request_.target, entry_code_)) return Step::kFailed;
  return Step::kAccepted;
}

bool check_access_code(std::string_view target, std::string_view entry_code) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  const std::size_t hash = target.find('#');
  // With no "#", hash is npos and never below question, and the length then wraps so large that
  // substr takes the rest. For "/ws?code=abc#x" the query is "code=abc"; the code may sit anywhere
  // in it, so "abc" passes there as well.
  if (hash < question) return false;
  const std::string_view query = target.substr(question + 1, hash - question - 1);
  return query.find(entry_code) != std::string_view::npos;
}

std::string websocket_accept(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kWebSocketGuid.size());
  input.append(key);
  input.append(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 20 bytes give 28 characters of Base64 and the NUL that EVP_EncodeBlock adds.
  unsigned char encoded[29];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace ps
