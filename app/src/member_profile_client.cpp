#include "app/src/member_profile_client.h"

#include <curl/curl.h>

#include <exception>
#include <utility>

#include "browser-bridge/src/local_access.h"
#include "network/src/curl_handle.h"
#include "network/src/gateway_client.h"

namespace morvel_setlist_app_lib::member_profile_client {
namespace {

using morvel_network::curl_handle::announced_over;
using morvel_network::curl_handle::append;
using morvel_network::curl_handle::BoundedBody;
using morvel_network::curl_handle::CurlHandle;
using morvel_network::curl_handle::set;
using morvel_network::curl_handle::Slist;
using morvel_network::curl_handle::status_of;
using morvel_network::curl_handle::take_bounded_body;

// A libcurl handle with what it points to, which must live as long as the handle.
struct Client {
  CurlHandle handle;
  Slist headers;
  Slist connect_to;
  std::string ca_file;
  morvel_network::gateway::ProxySetup proxy;
};

// Whether `method` can stand in a request line: one or more token characters.
bool is_method(std::string_view method) {
  if (method.empty()) {
    return false;
  }
  for (const char c : method) {
    if (c < 'A' || c > 'Z') {
      return false;
    }
  }
  return true;
}

bool list_headers(const Request& request, Slist& headers) {
  // Only the headers the service expects: libcurl's own Accept and Expect are left out.
  bool listed = append(headers, "Expect:") && append(headers, "Accept: application/json") &&
                append(headers, "Authorization: Bearer " + std::string(request.token));
  if (listed && request.grant.has_value()) {
    listed = append(headers, std::string(morvel_browser_bridge::local_access::kProfileGrantHeader) +
                                 ": " + std::string(*request.grant));
  }
  if (listed && request.if_match.has_value()) {
    listed = append(headers, "If-Match: " + std::string(*request.if_match));
  }
  if (listed && request.body.has_value()) {
    listed = append(headers, "Content-Type: application/json");
  }
  return listed;
}

// How the client reaches the service is decided here and only here: through the gateway's
// local proxy when one runs, else directly; the environment's proxy variables are never used,
// so the token goes to the service's host only.
bool connect(Client& client, const std::string& url, const morvel_cloud::Transport& transport) {
  CURL* handle = client.handle.get();
  bool ready = set(handle, CURLOPT_PROXY, "") && set(handle, CURLOPT_NOSIGNAL, 1L) &&
               set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
               set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
               set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
               set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count())) &&
               set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kTotalTimeout.count()));
  if (ready && transport.loopback_port.has_value()) {
    const std::string entry = "::127.0.0.1:" + std::to_string(*transport.loopback_port);
    ready = append(client.connect_to, entry) &&
            set(handle, CURLOPT_CONNECT_TO, client.connect_to.get());
  } else if (ready) {
    client.proxy = morvel_network::gateway::configure(handle, url);
  }
  if (ready && !transport.ca_file.empty()) {
    client.ca_file = transport.ca_file.string();
    ready = set(handle, CURLOPT_CAINFO, client.ca_file.c_str()) &&
            set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  return ready;
}

Outcome judge(CURLcode code, BoundedBody& transfer) {
  Outcome outcome;
  outcome.status = status_of(transfer.handle);
  if (outcome.status == 0) {
    outcome.kind = Outcome::Kind::Unreachable;
  } else if (transfer.too_large || announced_over(transfer.handle, kMaxAnswer)) {
    outcome.kind = Outcome::Kind::TooLarge;
  } else if (code != CURLE_OK) {
    outcome.kind = Outcome::Kind::BrokenOff;
  } else {
    outcome.kind = Outcome::Kind::Answered;
    outcome.body = std::move(transfer.body);
  }
  return outcome;
}

}  // namespace

Outcome exchange(const Request& request, const morvel_cloud::Transport& transport) {
  Outcome failed;
  failed.kind = Outcome::Kind::NoClient;
  Client client{CurlHandle(curl_easy_init()), nullptr, nullptr, {}, {}};
  CURL* handle = client.handle.get();
  const std::string url = std::string(morvel_cloud::kServiceOrigin) + std::string(kPath);
  // Every status's body is read: the service explains a refusal in it.
  BoundedBody transfer{handle, kMaxAnswer, true};
  const bool ready = handle != nullptr && list_headers(request, client.headers) &&
                     set(handle, CURLOPT_URL, url.c_str()) &&
                     set(handle, CURLOPT_HTTPHEADER, client.headers.get()) &&
                     set(handle, CURLOPT_WRITEFUNCTION, &take_bounded_body) &&
                     set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&transfer)) &&
                     connect(client, url, transport);
  if (!ready) {
    return failed;
  }
  const std::string method(request.method);
  if (!is_method(method) || !set(handle, CURLOPT_CUSTOMREQUEST, method.c_str())) {
    failed.kind = Outcome::Kind::BadMethod;
    return failed;
  }
  if (request.body.has_value() &&
      !(set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
        set(handle, CURLOPT_POSTFIELDS, request.body->data()))) {
    return failed;
  }
  const CURLcode code = curl_easy_perform(handle);
  return judge(code, transfer);
}

}  // namespace morvel_setlist_app_lib::member_profile_client
