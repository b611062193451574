// A small HTTP proxy on 127.0.0.1 and an ephemeral port, for tests: it opens
// CONNECT tunnels and forwards absolute-form requests, to loopback targets
// only, and records the head of the first request of each client connection.
//
// Runs on a thread of its own from construction to destruction; the
// accessors may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace ps::test {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Heads of what clients asked for, e.g. "CONNECT 127.0.0.1:4321 HTTP/1.1".
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ps::test
