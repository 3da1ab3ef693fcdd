// Every HTTPS client of the app is set up here: a libcurl handle is pointed at the gateway's
// local proxy (CONNECT tunnels with the proxy credential and the marks) when one is there,
// and left to go out directly otherwise. Also the endpoint file at its fixed place, for
// processes that run no gateway, and the gateway status as any process sees it. Owns no
// state; each probe opens its own short-lived connection. Thread-safe.
//
//   CURL* handle = curl_easy_init();
//   curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
//   const gateway::ProxySetup proxy = gateway::configure(handle, url);  // Keep it with the handle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <curl/curl.h>

namespace morvel_network::gateway {

// The local proxy as a client finds it.
struct Endpoint {
  std::string proxy_url;  // "http://127.0.0.1:" + port.
  std::string password;
};

// What a set-up left on the handle that must live as long as the handle: the list of the
// marks' headers. Empty when no proxy was set up.
class ProxySetup {
 public:
  ProxySetup() = default;
  bool proxied() const { return proxied_; }

 private:
  friend ProxySetup configure_kind(CURL*, std::string_view, bool, bool);
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers_;
  bool proxied_ = false;
};

// Sets up `handle` for a request to `url`: an "https://" URL goes through the proxy, with
// the assistant mark ("x-morvel-duvo: 1", longer relay) and the direct-only mark
// ("x-morvel-direct-only: 1", no other device) as asked, Basic proxy credential "morvel",
// no connection reuse and HTTP/1.1 only. The proxy is the installed gateway's (no probe),
// else the endpoint file's once a status probe finds it answering (300 ms to connect, 500 ms
// per read or write, 64 KiB and 2 s at most). Anything else leaves the handle unchanged.
ProxySetup configure_kind(CURL* handle, std::string_view url, bool duvo, bool direct_only);
ProxySetup configure(CURL* handle, std::string_view url);
ProxySetup configure_duvo(CURL* handle, std::string_view url);
ProxySetup configure_direct_only(CURL* handle, std::string_view url);

// The fixed place of the endpoint file: gateway-client.json in the setlist app's data folder
// ($XDG_DATA_HOME or else $HOME/.local/share, then "nl.morvel.setlist"; base/src/
// data_folder.h); none without HOME.
std::optional<std::filesystem::path> endpoint_path();
// The endpoint of that file, or none (missing, over 2048 bytes, not JSON, a "port" outside
// 1024 to 65535, a "password" not of 64 hexadecimal characters).
std::optional<Endpoint> read_endpoint();

// The gateway status with "on_request": the installed gateway's, else the one the proxy of
// the endpoint file serves, else {"available": false, "on_request": false} without an
// endpoint and the unreachable object with its sentence when the proxy does not answer.
boost::json::value transport_status();

// The status probe on its own: the whole answer of the proxy at `proxy_url`, read until the
// proxy closes, within `connect_timeout` to connect, `io_timeout` per read or write, 64 KiB
// and `total` in all; none on any failure. With `loopback_only` the address must be a
// loopback one.
std::optional<std::string> probe(const Endpoint& endpoint, bool loopback_only,
                                 std::chrono::milliseconds connect_timeout,
                                 std::chrono::milliseconds io_timeout,
                                 std::chrono::milliseconds total);

}  // namespace morvel_network::gateway
