/*
 * Decides whether a request may be served and builds the answers to it. guard takes the config
 * lock, asks open about the bridge's state, then checks Host and after it Origin, which is
 * compared with the Host just accepted. A route hands guard's refusal text to failure, which goes
 * through json_answer and finish; plain skips finish.
 */
#include "browser-bridge/src/local_http/answers.h"

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "browser-bridge/src/local_http.h"
#include "browser-bridge/src/protocol.h"
#include "network/src/network_state.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace http = boost::beast::http;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kNoHost = "Lokaal brugadres ontbreekt";
constexpr std::string_view kBadHost = "Lokaal brugadres ongeldig";
constexpr std::string_view kOtherHost = "Lokaal brugadres niet toegestaan";
constexpr std::string_view kNotOwnPage = "Open de lokale Sorvane-pagina op deze brug";

// Whether `host` names this server: with a test bind only 127.0.0.1; else the bridge's own
// host name, the band network's LAN address, or an address of this computer's interfaces.
bool accepted_host(const Inner& inner, const Config& config, std::string_view host,
                   std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) {
    return false;
  }
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (inner.bind.has_value()) {
    return name == "127.0.0.1";
  }
  if (name == protocol::host_name(config.identity.id, config.identity.service)) {
    return true;
  }
  // An absent LAN address equals no name, so it needs no test of its own.
  if (const std::optional<std::string> lan = morvel_network::lan_ipv4(); lan == name) {
    return true;
  }
  // Loopback is included here, unlike in addresses(), so a browser on this computer can also use
  // 127.0.0.1.
  for (const std::string& address : interface_addresses(Loopback::Included)) {
    if (address == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool header_text(std::string_view value) {
  for (const char c : value) {
    // Bytes above 0x7f are refused whether char is signed or not: signed, they are negative and
    // fall below 0x20; unsigned, they exceed 0x7e.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      return false;
    }
  }
  return true;
}

std::string_view path_of(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target; "?x=1" leaves nothing and
  // becomes "/".
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? "/" : path;
}

Answer plain(http::status status, std::string_view reason) {
  Answer answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.body() = std::string(reason);
  return answer;
}

bool open(const Inner& inner, const Config& config) {
  if (!inner.local_enabled || !config.enabled || inner.sleeping.load() || inner.stopping.load() ||
      !config.identity.bundle.has_value()) {
    return false;
  }
  // expires_at is divided by 1000 to bring it to the unit of grants::now().
  return config.identity.bundle->expires_at / 1000 > grants::now();
}

Result<void> guard(Inner& inner, const http::fields& headers, Origin origin) {
  const auto config = TRY(lock(inner.config));
  if (!open(inner, *config)) {
    return Error(std::string(kClosed));
  }
  const std::uint16_t port = inner.local_port.load();
  const auto [host_begin, host_end] = headers.equal_range(http::field::host);
  // Exactly one Host line is needed, since the checks below, and the Origin test, speak for a
  // single value. A port of 0 gets the same refusal.
  if (port == 0 || host_begin == host_end || std::next(host_begin) != host_end) {
    return Error(std::string(kNoHost));
  }
  const std::string_view host = host_begin->value();
  if (!header_text(host)) {
    return Error(std::string(kBadHost));
  }
  if (!accepted_host(inner, *config, host, port)) {
    return Error(std::string(kOtherHost));
  }
  const auto [origin_begin, origin_end] = headers.equal_range(http::field::origin);
  const auto origins = std::distance(origin_begin, origin_end);
  const bool allowed = origins == 0 ? origin == Origin::Optional
                                    : origins == 1 && header_text(origin_begin->value()) &&
                                          origin_begin->value() == "http://" + std::string(host);
  if (!allowed) {
    return Error(std::string(kNotOwnPage));
  }
  return {};
}

void finish(Answer& answer) {
  answer.set(http::field::cache_control, "no-store");
  answer.set("x-content-type-options", "nosniff");
  answer.set("referrer-policy", "no-referrer");
  answer.set("x-frame-options", "DENY");
}

Answer json_answer(unsigned status, std::string body) {
  Answer answer{static_cast<http::status>(status), 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = std::move(body);
  finish(answer);
  return answer;
}

Answer failure(unsigned status, std::string_view message) {
  boost::json::object body;
  body["error"] = message;
  body["ready"] = false;
  return json_answer(status, morvel_base::json::record_text(body));
}

}  // namespace morvel_browser_bridge::server::local
