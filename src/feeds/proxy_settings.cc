#include "feeds/proxy_settings.h"

#include <cstdlib>
#include <initializer_list>

#include "core/ascii_case.h"

namespace ps {
namespace {

bool has_http_scheme(std::string_view url) { return starts_with_ignoring_case(url, "http:"); }

// The first variable of `names` that holds a non-empty value.
std::string first_set(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = lookup(name);
    if (value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

ProxySettings choose_proxy(std::string_view base_url, const EnvironmentLookup& lookup) {
  // A CGI request may carry a "Proxy:" header that the server hands on as
  // HTTP_PROXY; under CGI no variable is trusted.
  if (lookup("REQUEST_METHOD")) return {};
  ProxySettings settings;
  settings.proxy = has_http_scheme(base_url)
                       ? first_set(lookup, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
                       : first_set(lookup, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  if (!settings.proxy.empty()) settings.no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"});
  return settings;
}

ProxySettings proxy_from_environment(std::string_view base_url) {
  return choose_proxy(base_url, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace ps
