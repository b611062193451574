// The process entry: makes the standard streams safe, builds the settings
// chosen at build time, runs the service and turns its end into the exit
// status (0 when the accept loop ends cleanly, 1 after a start-up error;
// faults end the process with 101 where they happen).
#include <chrono>
#include <string>

#include "core/service_settings.h"
#include "core/settings.h"
#include "core/startup/ca_bundle.h"
#include "core/startup/entry_code.h"
#include "core/startup/standard_streams.h"
#include "core/startup/start_service.h"

namespace {

ps::ServiceSettings compiled_service_settings() {
  ps::ServiceSettings settings;
  settings.daily_refs_path = std::string(ps::DAILY_REFS_PATH);
  settings.kline_store_path = std::string(ps::KLINE_STORE_PATH);
  settings.kline_secondary_path = std::string(ps::KLINE_SECONDARY_PATH);
  settings.own_store_path = std::string(ps::OWN_STORE_PATH);
  settings.tick_ring_path = std::string(ps::TICK_RING_PATH);
  settings.listen_address = std::string(ps::LISTEN_ADDRESS);
  settings.exchange_base_url = std::string(ps::EXCHANGE_BASE_URL);
  settings.ca_bundle_pem = std::string(ps::kBuiltInCaBundle);
  settings.sync_pause = std::chrono::seconds(ps::SYNC_PAUSE_SECS);
  settings.read_entry_code = ps::read_entry_code;
  return settings;
}

}  // namespace

int main() {
  ps::prepare_process();
  ps::Result<void> result = ps::start_service(compiled_service_settings());
  if (result.ok()) return 0;
  ps::write_error_line(result.error().text);
  return 1;
}
