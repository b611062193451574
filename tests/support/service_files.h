// Where a service run by a test or a load tool keeps its files: all under one
// directory, under the same names everywhere, and a listener on a port the
// system picks. The caller sets the rest (exchange, pause, access code).
#pragma once

#include <string>

#include "core/service_settings.h"

namespace ps::test {

inline ServiceSettings service_settings_under(const std::string& root) {
  ServiceSettings settings;
  settings.daily_refs_path = root + "/daily_refs.json";
  settings.kline_store_path = root + "/kline_db";
  settings.kline_secondary_path = root + "/kline_secondary";
  settings.own_store_path = root + "/own_db";
  settings.tick_ring_path = root + "/live_ticks.mmap";
  settings.listen_address = "127.0.0.1:0";
  return settings;
}

}  // namespace ps::test
