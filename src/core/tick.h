// One price as clients receive it: a live tick from the ring file, or a
// snapshot entry built from the last stored close (time 0, bid = ask).
#pragma once

#include <cstdint>
#include <string>

namespace ps {

struct Tick {
  std::string s;     // symbol
  std::uint64_t t{};  // time, passed on unchanged
  double b{};         // bid
  double a{};         // ask
  double p{};         // percent change against the day's reference
};

}  // namespace ps
