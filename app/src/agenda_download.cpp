#include "app/src/agenda_download.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/src/text.h"
#include "core/src/agenda.h"
#include "network/src/curl_handle.h"
#include "network/src/gateway_client.h"

namespace morvel_setlist_app_lib::agenda_download {
namespace {

using morvel_base::Error;

using morvel_network::curl_handle::announced_over;
using morvel_network::curl_handle::BoundedBody;
using morvel_network::curl_handle::CurlHandle;
using morvel_network::curl_handle::set;
using morvel_network::curl_handle::Slist;
using morvel_network::curl_handle::status_of;
using morvel_network::curl_handle::take_bounded_body;

// A libcurl handle with the lists it points to, which must live as long as the handle.
struct Client {
  CurlHandle handle;
  Slist headers;
  Slist connect_to;
  morvel_network::gateway::ProxySetup proxy;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// The HTTPS client of the feed download. How the client reaches the service is decided here
// and only here: through the gateway's local proxy when one runs, else directly; the
// environment's proxy variables are never used, so the feed's token goes to the service's
// host only. A test run's loopback stand-in is reached directly, as the proxy tunnels to the
// service host alone.
Result<Client> make_client(const std::string& address, const Options& options,
                           BoundedBody& transfer) {
  Client client{CurlHandle(curl_easy_init()), nullptr, nullptr, {}};
  CURL* handle = client.handle.get();
  if (handle == nullptr) {
    return Error(kClientFailed);
  }
  client.headers.reset(curl_slist_append(nullptr, "Accept: text/calendar"));
  const std::string user_agent(kUserAgent);
  bool ready = client.headers != nullptr && set(handle, CURLOPT_URL, address.c_str()) &&
               set(handle, CURLOPT_HTTPGET, 1L) && set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
               set(handle, CURLOPT_FOLLOWLOCATION, 0L) && set(handle, CURLOPT_PROXY, "") &&
               set(handle, CURLOPT_HTTPHEADER, client.headers.get()) &&
               set(handle, CURLOPT_USERAGENT, user_agent.c_str()) &&
               set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count())) &&
               set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kTotalTimeout.count())) &&
               set(handle, CURLOPT_NOSIGNAL, 1L) && set(handle, CURLOPT_SSL_VERIFYPEER, 1L) &&
               set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
               set(handle, CURLOPT_WRITEFUNCTION, &take_bounded_body) &&
               set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (ready && options.loopback_port.has_value()) {
    // Any host and port of the address: validate_feed has already pinned both.
    const std::string entry = "::127.0.0.1:" + std::to_string(*options.loopback_port);
    client.connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    ready =
        client.connect_to != nullptr && set(handle, CURLOPT_CONNECT_TO, client.connect_to.get());
  }
  if (ready && !options.loopback_port.has_value()) {
    client.proxy = morvel_network::gateway::configure(handle, address);
  }
  if (ready && !options.ca_file.empty()) {
    const std::string ca_file = options.ca_file.string();
    ready = set(handle, CURLOPT_CAINFO, ca_file.c_str()) &&
            set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!ready) {
    return Error(kClientFailed);
  }
  return client;
}

// The first fault of a finished transfer, in the order a reader of the answer meets them:
// no answer, its status, its size, its end, its text.
Result<void> judge(CURLcode code, const BoundedBody& transfer) {
  const long status = status_of(transfer.handle);
  if (status == 0) {
    return Error(kUnreachable);
  }
  if (!is_success(status)) {
    return Error(std::string(kStatusPrefix) + std::to_string(status) + std::string(kStatusSuffix));
  }
  if (transfer.too_large || announced_over(transfer.handle, kMaxFeedBytes)) {
    return Error(kTooLarge);
  }
  if (code != CURLE_OK) {
    return Error(kBrokenOff);
  }
  if (!morvel_base::text::is_utf8(transfer.body)) {
    return Error(kNotUtf8);
  }
  return {};
}

}  // namespace

Options options_from_environment() {
  return morvel_network::test_transport_from_environment(kPortVariable, kCaFileVariable);
}

Result<std::string> fetch(std::string_view address, const Options& options) {
  TRY(morvel_show_core::agenda::validate_feed(address));
  BoundedBody transfer{nullptr, kMaxFeedBytes};
  const std::string url(address);
  Client client = TRY(make_client(url, options, transfer));
  transfer.handle = client.handle.get();
  const CURLcode code = curl_easy_perform(transfer.handle);
  TRY(judge(code, transfer));
  return std::move(transfer.body);
}

}  // namespace morvel_setlist_app_lib::agenda_download
