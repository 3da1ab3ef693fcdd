/*
 * Points libcurl handles at the local gateway proxy for HTTPS requests and reports the gateway's
 * status. Both paths look first for a gateway in this process and otherwise fall back to the
 * endpoint file, which read_endpoint turns into a loopback URL and a password. The set-up path
 * then probes that proxy before it touches the handle, while the status path hands the probe's
 * JSON body to its caller. Nothing is cached, so without a gateway here the file is read again at
 * every call. The returned ProxySetup owns the header list the handle points to and must be kept
 * as long as the handle uses it.
 */
#include "network/src/gateway_client.h"

#include <arpa/inet.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/data_folder.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "network/src/companion.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"

namespace morvel_network::gateway {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxEndpointBytes = 2048;
// Neither probe reads more than this, nor longer than its total time.
constexpr std::size_t kMaxProbeAnswer = 65'536;
// The "error" text of transport_status when an endpoint is known but gives no usable answer.
constexpr std::string_view kUnreachable = "Open Diredadi om de internetbrug te vinden";

// The host is a numeric address without brackets, in the form inet_pton accepted.
struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "http://" followed by an IP address and a port ("[::1]" for IPv6).
std::optional<ProxyAddress> parse_proxy_url(std::string_view url, bool loopback_only) {
  if (!url.starts_with("http://")) {
    return std::nullopt;
  }
  url.remove_prefix(7);
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080".
  const std::size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = url.substr(0, colon);
  const std::string_view port_text = url.substr(colon + 1);
  unsigned port = 0;
  const auto [end, failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole rest must be digits: "8080/" stops early and fails on `end`, an empty port or one
  // too large for `unsigned` fails in from_chars, and 70000 parses but exceeds 65535.
  if (failure != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  bool loopback = false;
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    // inet_pton takes numeric addresses only, so a host name such as "localhost" is refused here
    // and no name lookup follows.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return std::nullopt;
    }
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) {
      return std::nullopt;
    }
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (loopback_only && !loopback) {
    return std::nullopt;
  }
  return ProxyAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

// "Connection: close" is what ends the exchange: probe takes the answer as complete only when the
// proxy closes, and would otherwise wait until it times out.
std::string probe_request(std::string_view password) {
  return "GET /morvel-status HTTP/1.1\r\nProxy-Authorization: " + proxy_head::credential(password) +
         "\r\nConnection: close\r\n\r\n";
}

bool is_hex_password(std::string_view password) {
  if (password.size() != 64) {
    return false;
  }
  for (const char c : password) {
    if (!morvel_base::text::hex_digit(c).has_value()) {
      return false;
    }
  }
  return true;
}

// A gateway in this process is used as it is. A file only shows that an endpoint was written, not
// that its proxy still runs, so that one must answer a probe first.
std::optional<Endpoint> find_endpoint() {
  if (const std::shared_ptr<Gateway> gateway = active()) {
    return Endpoint{gateway->proxy_url(), gateway->password()};
  }
  std::optional<Endpoint> endpoint = read_endpoint();
  if (!endpoint.has_value()) {
    return std::nullopt;
  }
  const std::optional<std::string> answer =
      probe(*endpoint, true, std::chrono::milliseconds(300), std::chrono::milliseconds(500),
            std::chrono::milliseconds(2'000));
  // The full status line is compared, so a refusal such as a 407 counts as no proxy and the
  // request goes out directly.
  if (!answer.has_value() || !answer->starts_with("HTTP/1.1 200 OK\r\n")) {
    return std::nullopt;
  }
  return endpoint;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type libcurl reads
// for the option. That is why callers pass 1L or cast to long instead of passing a plain int.
template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

std::optional<std::string> probe(const Endpoint& endpoint, bool loopback_only,
                                 std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds io_timeout,
                                 std::chrono::milliseconds total) {
  // Taken before connecting, so the time spent on connecting and writing counts against `total` as
  // well.
  const auto deadline = morvel_base::clock::monotonic_now() + total;
  const std::optional<ProxyAddress> address = parse_proxy_url(endpoint.proxy_url, loopback_only);
  if (!address.has_value()) {
    return std::nullopt;
  }
  Result<tcp::Stream> stream = tcp::connect_host(address->host, address->port, connect_timeout);
  if (!stream.has_value() || !stream->set_read_timeout(io_timeout) ||
      !stream->set_write_timeout(io_timeout)) {
    return std::nullopt;
  }
  const std::string request = probe_request(endpoint.password);
  if (!stream->write_all(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
    return std::nullopt;
  }
  std::string answer;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    // Rounded up so that a remainder under a millisecond, say 0.4 ms, still waits 1 ms. Rounding
    // down would give 0 and end the probe early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - morvel_base::clock::monotonic_now());
    if (left <= std::chrono::milliseconds::zero()) {
      return std::nullopt;
    }
    pollfd waiting{stream->fd(), POLLIN, 0};
    // The shorter limit wins: with 1,800 ms left and an `io_timeout` of 500 the wait is 500 ms,
    // with 200 ms left it is 200.
    const int wait = static_cast<int>(std::min(left, io_timeout).count());
    if (::poll(&waiting, 1, wait) <= 0) {
      return std::nullopt;
    }
    Result<std::size_t> got = stream->read_some(buffer);
    if (!got.has_value()) {
      return std::nullopt;
    }
    // The proxy closing the connection is the only successful way out; a timeout drops whatever
    // had arrived.
    if (*got == 0) {
      return answer;
    }
    // Checked before appending, so the answer never grows past the limit; exactly 65,536 bytes
    // still pass.
    if (answer.size() + *got > kMaxProbeAnswer) {
      return std::nullopt;
    }
    answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

std::optional<std::filesystem::path> endpoint_path() {
  // HOME is required before the data folder is even asked for, so a process without it has no
  // endpoint.
  if (std::getenv("HOME") == nullptr) {
    return std::nullopt;
  }
  // On Linux the application's data folder stands where macOS has Application Support.
  Result<std::filesystem::path> folder = morvel_base::data_folder::platform_data_dir(
      std::string(companion::kIdentifierPrefix) + "setlist");
  if (!folder.has_value()) {
    return std::nullopt;
  }
  return *folder / kEndpointFile;
}

std::optional<Endpoint> read_endpoint() {
  const std::optional<std::filesystem::path> path = endpoint_path();
  if (!path.has_value()) {
    return std::nullopt;
  }
  Result<std::string> text = morvel_base::files::read_file(*path, kMaxEndpointBytes);
  if (!text.has_value()) {
    return std::nullopt;
  }
  Result<bj::value> json = morvel_base::json::parse(*text, kMaxEndpointBytes);
  if (!json.has_value() || !json->is_object()) {
    return std::nullopt;
  }
  const bj::value* port = json->get_object().if_contains("port");
  const bj::value* password = json->get_object().if_contains("password");
  // The type test must stay ahead of get_string, which expects the value to hold a string.
  if (port == nullptr || password == nullptr || !password->is_string() ||
      !is_hex_password(password->get_string())) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  // A JSON integer may be held signed or unsigned. The unsigned one is bounded before the cast, so
  // a huge value cannot turn negative; fractions and text are refused.
  if (port->is_int64()) {
    number = port->get_int64();
  } else if (port->is_uint64() && port->get_uint64() <= 65535) {
    number = static_cast<std::int64_t>(port->get_uint64());
  } else {
    return std::nullopt;
  }
  if (number < 1024 || number > 65535) {
    return std::nullopt;
  }
  // The host is fixed here and never read from the file, so the file can choose only the port.
  return Endpoint{"http://127.0.0.1:" + std::to_string(number),
                  std::string(password->get_string())};
}

ProxySetup configure_kind(CURL* handle, std::string_view url, bool duvo, bool direct_only) {
  ProxySetup setup;
  if (handle == nullptr || !url.starts_with("https://")) {
    return setup;  // Plain HTTP never goes through the proxy.
  }
  const std::optional<Endpoint> endpoint = find_endpoint();
  // Only the form of the URL is checked, before any option is set, so a malformed one leaves the
  // handle as it was.
  if (!endpoint.has_value() || !parse_proxy_url(endpoint->proxy_url, false).has_value()) {
    return setup;
  }
  curl_slist* headers = nullptr;
  if (direct_only) {
    headers = curl_slist_append(headers, "x-morvel-direct-only: 1");
  }
  if (duvo) {
    curl_slist* more = curl_slist_append(headers, "x-morvel-duvo: 1");
    // A failed append returns null and leaves the old list with the caller, so it is freed here.
    // No option has been set yet.
    if (more == nullptr) {
      curl_slist_free_all(headers);
      return setup;
    }
    headers = more;
  }
  // libcurl keeps the pointer and does not copy the list. Moving ProxySetup moves only the
  // ownership, so the address given to the handle stays valid.
  setup.headers_.reset(headers);
  // The chain stops at the first option that fails. CURLHEADER_SEPARATE keeps the marks in the
  // CONNECT request to the proxy; without it they could reach the destination server too.
  const bool ready = set(handle, CURLOPT_PROXY, endpoint->proxy_url.c_str()) &&
                     set(handle, CURLOPT_HTTPPROXYTUNNEL, 1L) &&
                     set(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) &&
                     set(handle, CURLOPT_PROXYUSERNAME, "morvel") &&
                     set(handle, CURLOPT_PROXYPASSWORD, endpoint->password.c_str()) &&
                     set(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)) &&
                     set(handle, CURLOPT_PROXYHEADER, setup.headers_.get()) &&
                     set(handle, CURLOPT_FORBID_REUSE, 1L) &&
                     set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!ready) {
    // Back to a direct client, as if no proxy had been found.
    (void)set(handle, CURLOPT_PROXY, "");
    (void)set(handle, CURLOPT_HTTPPROXYTUNNEL, 0L);
    (void)set(handle, CURLOPT_PROXYHEADER, static_cast<curl_slist*>(nullptr));
    // Returning frees the list in `setup`, which is why the handle's pointer to it had to be
    // cleared first.
    return ProxySetup();
  }
  setup.proxied_ = true;
  return setup;
}

ProxySetup configure(CURL* handle, std::string_view url) {
  return configure_kind(handle, url, false, false);
}
ProxySetup configure_duvo(CURL* handle, std::string_view url) {
  return configure_kind(handle, url, true, false);
}
ProxySetup configure_direct_only(CURL* handle, std::string_view url) {
  return configure_kind(handle, url, false, true);
}

bj::value transport_status() {
  if (const std::shared_ptr<Gateway> gateway = active()) {
    bj::value status = gateway->status();
    status.as_object()["on_request"] = no_periodic_bridge();
    return status;
  }
  const std::optional<Endpoint> endpoint = read_endpoint();
  if (!endpoint.has_value()) {
    return bj::object{{"available", false}, {"on_request", false}};
  }
  // Shared by the three failures below: no answer, no end of the headers, and a body that does not
  // parse. "on_request" is true here, unlike the case without an endpoint.
  const bj::value unreachable =
      bj::object{{"available", false}, {"error", kUnreachable}, {"on_request", true}};
  // Allows more time than the probe in find_endpoint, which holds up a request while it runs.
  const std::optional<std::string> answer =
      probe(*endpoint, false, std::chrono::milliseconds(1'000), std::chrono::milliseconds(1'000),
            std::chrono::milliseconds(3'000));
  if (!answer.has_value()) {
    return unreachable;
  }
  const std::size_t body = answer->find("\r\n\r\n");
  // Must come before the `body + 4` below, since npos plus 4 would wrap round to 3 and parse from
  // inside the status line.
  if (body == std::string::npos) {
    return unreachable;
  }
  Result<bj::value> parsed =
      morvel_base::json::parse(std::string_view(*answer).substr(body + 4), kMaxProbeAnswer);
  if (!parsed.has_value()) {
    return unreachable;
  }
  return std::move(parsed).value();
}

}  // namespace morvel_network::gateway
