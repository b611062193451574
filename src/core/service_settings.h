// Everything that start-up takes from outside, as one value. `main` passes the
// compiled-in settings; tests pass temporary directories and port 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.h"

namespace ps {

struct ServiceSettings {
  std::string daily_refs_path;
  std::string kline_store_path;
  std::string kline_secondary_path;
  std::string own_store_path;
  std::string tick_ring_path;
  std::string listen_address;     // numeric "a.b.c.d:port"; port 0 picks one
  std::string exchange_base_url;  // scheme and host, no closing "/"
  std::string ca_bundle_pem;      // root certificates for the exchange's TLS
  std::chrono::milliseconds sync_pause{std::chrono::seconds(300)};

  // Gives the access code. Called once, right after the start-up line, so
  // that the line is out before any file is opened. The code is validated by
  // start-up; an error's text must never contain the value.
  std::function<Result<std::string>()> read_entry_code;

  // Told the bound port once the listener is up (tests use port 0).
  std::function<void(std::uint16_t)> on_listening;
};

}  // namespace ps
