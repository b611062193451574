// The demo: the service at work on one machine. Lays out fresh stand-ins for
// the programs around the service at the paths its demo build was made with,
// starts that build with a new random access code, prints where to watch,
// and runs until Ctrl-C (or SIGTERM, SIGHUP), which ends the service and
// every stand-in before the demo exits. When the service ends by itself, the
// demo says how and exits 1.
//
// The paths, the listener and the exchange base come from the same generated
// settings header as the demo's service, so the two always agree.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "demo/demo_feeds.h"
#include "demo/service_child.h"
#include "service/compiled_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the service may take to listen after it starts.
constexpr auto kListenWithin = 60s;

std::uint16_t port_of(std::string_view address) {
  return static_cast<std::uint16_t>(
      std::stoul(std::string(address.substr(address.rfind(':') + 1))));
}

std::string random_entry_code() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string code;
  for (std::size_t i = 0; i < ps::ENTRY_CODE_LENGTH; ++i) code += kAlphabet[pick(source)];
  return code;
}

// A file URL of `path`, every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || std::string_view("/-._~").find(c) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// Every file the service and the stand-ins keep, from an earlier run too.
void clear_previous_run(const ps::ServiceSettings& settings) {
  for (const std::string& path :
       {settings.daily_refs_path, settings.kline_store_path, settings.kline_secondary_path,
        settings.own_store_path, settings.tick_ring_path}) {
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
  }
}

void print_how_to_watch(std::uint16_t port, const std::string& code) {
  const std::string host = "127.0.0.1";
  std::printf(
      "\nThe demo runs: price_socket with stand-ins for the sibling programs and the exchange.\n"
      "  WebSocket:  ws://%s:%u/?code=%s\n"
      "  Watch page: %s?host=%s&port=%u&code=%s\n"
      "Ctrl-C ends the demo.\n",
      host.c_str(), port, code.c_str(), file_url(DEMO_WATCH_PAGE).c_str(), host.c_str(), port,
      code.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Blocked here, so that every thread leaves them to the wait below; the
  // service gets the default handling back. An ignored signal would never
  // be pending (a shell starts background jobs with SIGINT ignored).
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    ::signal(signal, SIG_DFL);
    sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const ps::ServiceSettings settings = ps::compiled_service_settings();
  const std::uint16_t port = port_of(settings.listen_address);
  const std::string code = random_entry_code();
  try {
    clear_previous_run(settings);
    ps::demo::DemoFeeds feeds(settings, port_of(settings.exchange_base_url));
    ps::demo::ServiceChild service(DEMO_SERVICE_EXECUTABLE,
                                   fs::path(settings.own_store_path).parent_path().string(), code);
    const auto give_up = std::chrono::steady_clock::now() + kListenWithin;
    bool listening = false;
    for (;;) {
      const timespec poll{0, 50'000'000};
      const int signal = sigtimedwait(&signals, nullptr, &poll);
      if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) return 0;
      if (const auto status = service.ended()) {
        std::fprintf(stderr, "price_socket %s\n", ps::demo::describe_wait_status(*status).c_str());
        return 1;
      }
      if (!listening && ps::demo::accepts_connections(port)) {
        listening = true;
        print_how_to_watch(port, code);
      }
      if (!listening && std::chrono::steady_clock::now() > give_up) {
        std::fprintf(stderr, "price_socket does not listen on port %u\n", port);
        return 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo: %s\n", error.what());
    return 1;
  }
}
