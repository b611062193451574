/*
 * Creates a ring file of TICK_RING_MIN_BYTES, maps it shared and writes ticks into it. write_tick
 * reads the counter at byte 8, fills slot count modulo TICK_RING_CAPACITY, then stores count plus
 * one with release order. truncate and regrow resize the file through the same descriptor without
 * remapping, and the destructor unmaps before it closes.
 */
#include "support/ring_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/settings.h"

namespace ps::test {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int open_sized(const std::string& path, std::size_t length) {
  // O_TRUNC followed by ftruncate leaves every byte reading as zero, so a new writer's counter
  // starts at 0.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open ring file");
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) fail("size ring file");
  return fd;
}

void put_u64(unsigned char* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }
void put_f64(unsigned char* at, double value) { std::memcpy(at, &value, sizeof value); }

std::uint64_t* counter_of(unsigned char* base) {
  // The counter is the 64-bit word at byte 8 of the header, read and written in place in the
  // shared mapping by the atomic builtins below.
  return reinterpret_cast<std::uint64_t*>(base + 8);
}

}  // namespace

RingWriter::RingWriter(std::string path) : path_(std::move(path)) {
  fd_ = open_sized(path_, TICK_RING_MIN_BYTES);
  void* base = ::mmap(nullptr, TICK_RING_MIN_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) fail("map ring file");
  base_ = static_cast<unsigned char*>(base);
}

RingWriter::~RingWriter() {
  if (base_) ::munmap(base_, TICK_RING_MIN_BYTES);
  if (fd_ >= 0) ::close(fd_);
}

void RingWriter::write_tick(std::string_view symbol, std::uint64_t time, double bid,
                            double ask) {
  const std::uint64_t number = count();
  // With capacity C, tick number C+2 goes to slot 2; the slot is filled before the counter moves
  // past it.
  write_slot(number % TICK_RING_CAPACITY, symbol, time, bid, ask);
  set_count(number + 1);
}

void RingWriter::write_slot(std::uint64_t index, std::string_view symbol, std::uint64_t time,
                            double bid, double ask) {
  if (index >= TICK_RING_CAPACITY || symbol.size() > 8) throw std::out_of_range("slot");
  unsigned char* slot = base_ + TICK_RING_HEADER_BYTES + index * TICK_SLOT_BYTES;
  // The 8 symbol bytes are zeroed first so a shorter symbol ends NUL-padded; then come time at 8,
  // bid at 16 and ask at 24.
  std::memset(slot, 0, 8);
  std::memcpy(slot, symbol.data(), symbol.size());
  put_u64(slot + 8, time);
  put_f64(slot + 16, bid);
  put_f64(slot + 24, ask);
}

void RingWriter::set_count(std::uint64_t count) {
  // Release: the slots written before are visible to an acquiring reader.
  __atomic_store_n(counter_of(base_), count, __ATOMIC_RELEASE);
}

std::uint64_t RingWriter::count() const {
  return __atomic_load_n(counter_of(base_), __ATOMIC_ACQUIRE);
}

void RingWriter::truncate(std::size_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) fail("shorten ring file");
}

void RingWriter::regrow() {
  if (::ftruncate(fd_, static_cast<off_t>(TICK_RING_MIN_BYTES)) != 0) fail("regrow ring file");
}

void RingWriter::create_file(const std::string& path, std::size_t length) {
  ::close(open_sized(path, length));
}

}  // namespace ps::test
