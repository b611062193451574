// Kept apart from Asio: <linux/tcp.h> has the byte counters that glibc's
// <netinet/tcp.h> lacks, and the two cannot share a translation unit.
#include "support/tcp_probe.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace ps::test {
namespace {

// The protocol level of TCP options (IPPROTO_TCP), not declared without
// <netinet/tcp.h>.
constexpr int kTcpLevel = 6;

}  // namespace

std::optional<std::uint64_t> tcp_bytes_read_by_owner(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, kTcpLevel, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  // Unread bytes are counted after the total, so the difference can only
  // fall short of the truth.
  int unread = 0;
  if (ioctl(fd, SIOCINQ, &unread) != 0) return std::nullopt;
  if (info.tcpi_bytes_received < static_cast<std::uint64_t>(unread)) return 0;
  return info.tcpi_bytes_received - static_cast<std::uint64_t>(unread);
}

}  // namespace ps::test
