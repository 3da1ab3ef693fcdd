// The libcurl client of the update server's requests (the index and the release files), on
// the app's one HTTPS client (network/src/https.h): https only, no redirect, no proxy of the
// environment, the gateway's local proxy when one runs (direct-only when asked), or in a
// headless test run the service's stand-in on 127.0.0.1 with its CA file. Owns the handle and
// the lists it points to.
//
//   update_client::Client client = TRY(update_client::make(url, settings, &on_body, &state));
//   const CURLcode code = curl_easy_perform(client.handle.get());
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "network/src/https.h"

namespace morvel_network::update_client {

struct Settings {
  std::string_view accept;  // The whole header line, "Accept: application/json".
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::chrono::milliseconds total_timeout;
  bool direct_only = false;  // The gateway's mark: never another band device's internet.
};

// The handle and the lists it points to (the one HTTPS client's prepared transfer).
using Client = https::Prepared;
using WriteFunction = https::WriteFunction;

// A GET of `url` whose body goes to `write(…, user)`. Fails, with a neutral text for the
// caller to replace, when libcurl refuses a setting. Reads the test transport from the
// environment on each call. Thread-safe.
morvel_base::Result<Client> make(const std::string& url, const Settings& settings,
                                 WriteFunction write, void* user);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace morvel_network::update_client
