// The proxy that the exchange client uses, chosen from the environment once,
// when the client is built. Pure apart from reading the environment; called
// by `build_exchange_client` on the synchronisation task.
//
// For an https base: HTTPS_PROXY, else https_proxy, else ALL_PROXY, else
// all_proxy; for an http base HTTP_PROXY / http_proxy take the place of the
// first pair. NO_PROXY, else no_proxy, lists the hosts reached directly. The
// upper-case form wins when both are set; an empty value counts as not set.
// When REQUEST_METHOD is set at all, every one of them is ignored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ps {

struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // comma-separated hosts reached directly
};

// Gives the value of an environment variable, none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// `base_url` selects the pair by its scheme (http, else https).
ProxySettings choose_proxy(std::string_view base_url, const EnvironmentLookup& lookup);

// choose_proxy on the process's environment.
ProxySettings proxy_from_environment(std::string_view base_url);

}  // namespace ps
