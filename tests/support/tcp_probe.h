// What the kernel knows about one TCP socket of this process, for tests that
// must pace a peer read by read (each byte sent only after the previous one
// was taken by the reader). Call from the thread that owns the socket.
#pragma once

#include <cstdint>
#include <optional>

namespace ps::test {

// Bytes the socket `fd` has received and its owner has already read, or
// nullopt when the kernel cannot say. Never more than the true figure.
std::optional<std::uint64_t> tcp_bytes_read_by_owner(int fd);

}  // namespace ps::test
