// The process entry: makes the standard streams safe, raises the descriptor
// limit, builds the settings chosen at build time, runs the service and
// turns its end into the exit status: 1 after a start-up error or a failed
// listener, the only way the accept loop ends (0 if it ever returned without
// one); faults end the process with 101 where they happen.
#include <string>
#include <utility>

#include "service/ca_bundle.h"
#include "service/compiled_settings.h"
#include "core/descriptor_limit.h"
#include "service/entry_code.h"
#include "service/standard_streams.h"
#include "service/start_service.h"

int main() {
  ps::prepare_process();
  ps::raise_descriptor_limit();
  ps::ServiceSettings settings = ps::compiled_service_settings();
  settings.ca_bundle_pem = std::string(ps::kBuiltInCaBundle);
  settings.read_entry_code = ps::read_entry_code;
  ps::Result<void> result = ps::start_service(std::move(settings));
  if (result.ok()) return 0;
  ps::write_error_line(result.error().text);
  return 1;
}
