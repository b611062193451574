// The whole service in a process of its own, with its paths taken from the
// environment instead of the build, for fault, load and soak tests that kill
// it, limit its descriptors or run several at once. A test tool only: the
// service itself has no command line and no environment of its own.
//
//   HARNESS_ROOT       directory holding daily_refs.json, kline_db,
//                      kline_secondary, own_db and live_ticks.mmap
//   HARNESS_PORT_FILE  where the bound port is written once listening
//   HARNESS_EXCHANGE   exchange base URL (default http://127.0.0.1:9)
//   HARNESS_PAUSE_MS   sync pause in milliseconds (default 300000)
//   ENTRY_CODE         the access code, as for the service
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/service_settings.h"
#include "service/ca_bundle.h"
#include "core/descriptor_limit.h"
#include "service/entry_code.h"
#include "service/standard_streams.h"
#include "service/start_service.h"
#include "support/service_files.h"

namespace {

std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

ps::ServiceSettings harness_settings() {
  const std::string root = environment("HARNESS_ROOT", ".");
  ps::ServiceSettings settings = ps::test::service_settings_under(root);
  settings.exchange_base_url = environment("HARNESS_EXCHANGE", "http://127.0.0.1:9");
  settings.ca_bundle_pem = std::string(ps::kBuiltInCaBundle);
  settings.sync_pause =
      std::chrono::milliseconds(std::stoll(environment("HARNESS_PAUSE_MS", "300000")));
  settings.read_entry_code = ps::read_entry_code;
  const std::string port_file = environment("HARNESS_PORT_FILE", "");
  settings.on_listening = [port_file](std::uint16_t port) {
    if (port_file.empty()) return;
    const std::string temporary = port_file + ".tmp";
    if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
      std::fprintf(file, "%u\n", static_cast<unsigned>(port));
      std::fclose(file);
      std::rename(temporary.c_str(), port_file.c_str());  // appears whole
    }
  };
  return settings;
}

}  // namespace

int main() {
  ps::prepare_process();
  ps::raise_descriptor_limit();
  ps::Result<void> result = ps::start_service(harness_settings());
  if (result.ok()) return 0;
  ps::write_error_line(result.error().text);
  return 1;
}
