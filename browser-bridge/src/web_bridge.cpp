// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the web server's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_bridge.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "base/src/json.h"
#include "browser-bridge/src/connection.h"
#include "browser-bridge/src/local_http/sessions.h"
#include "browser-bridge/src/mdns.h"
#include "browser-bridge/src/web_server.h"
#include "cloud/src/origin.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

constexpr auto kPause = std::chrono::milliseconds(500);
constexpr std::string_view kHealthProtocol = "morvel-browser-1";
constexpr std::string_view kStopped = "Webkoppeling is gestopt of ingetrokken";

// Checked only between lives: nothing here ends a running life when the certificate expires.
// `expires_at` is in milliseconds and `now()` in seconds, so the division rounds down: 1999
// becomes 1, and second 1 is already too late.
bool may_serve(const Inner& inner, const Config& config) {
  if (inner.sleeping.load() || !config.enabled || !config.identity.bundle.has_value()) {
    return false;
  }
  return grants::now() < config.identity.bundle->expires_at / 1000;
}

// Needs `config.identity.bundle` to be set, as it is dereferenced unchecked; `may_serve` has
// tested that on the same config copy.
web::ServerSettings settings_for(Inner& inner, const Config& config) {
  web::ServerSettings settings;
  if (inner.bind.has_value()) {
    settings.endpoint = *inner.bind;
  } else {
    const std::uint16_t port = config.identity.service == "mix" ? kMixWebPort : kWebPort;
    settings.endpoint = {boost::asio::ip::address_v4::any(), port};
  }
  const identity::Bundle& bundle = *config.identity.bundle;
  // The bridge's own certificate must come first and its issuer's after it, the order in which the
  // TLS library reads a chain.
  settings.certificate_chain = bundle.certificate + bundle.intermediate;
  settings.private_key = config.identity.key;
  settings.origins = {std::string(morvel_cloud::kServiceOrigin),
                      std::string(morvel_cloud::kMakerOrigin)};
  settings.local_origins = inner.bind.has_value();
  // The server counts into the bridge's own counter instead of its private one, so the pointer
  // must stay valid for the server's whole life; the routes' shared `inner` sees to that.
  settings.clients = &inner.clients;
  settings.write_limit = inner.write_limit();
  return settings;
}

// Keeps the server's shutdown in `inner.server` for the life of the server.
Result<void> publish(Inner& inner, const std::shared_ptr<web::WebServer>& server) {
  auto handle = TRY(lock(inner.server));
  *handle = ShutdownHandle([weak = std::weak_ptr<web::WebServer>(server)] {
    // Held weakly, so a handle left in `inner.server` cannot keep a finished server and its
    // threads alive; called too late, it does nothing.
    if (const auto running = weak.lock()) {
      running->shutdown();
    }
  });
  return {};
}

// One server life: from the bind to its shutdown or failure.
Result<void> serve(const std::shared_ptr<Inner>& inner, const Config& config,
                   std::stop_token stop) {
  web::Routes routes;
  routes.health = [inner] { return health_text(*inner); };
  routes.revocations = [inner] { return revocations_text(*inner); };
  routes.connection = [inner](std::shared_ptr<web::WebSocket> socket,
                              boost::asio::thread_pool& blocking) {
    return connection(inner, std::move(socket), blocking);
  };
  // A failed start returns here, before a port or handle is stored, so there is nothing to undo.
  // Shared ownership is what lets `publish` keep a weak reference.
  std::shared_ptr<web::WebServer> server =
      TRY(web::WebServer::start(settings_for(*inner, config), std::move(routes)));
  inner->port.store(server->port());
  // On failure the advertisement and the wait are both skipped, but the clean-up below still runs.
  Result<void> result = publish(*inner, server);
  // Served on without it when the network cannot carry the advertisement (the status
  // tells why), browsing for the band's other bridges all the same; a test bind never
  // reaches the network.
  std::unique_ptr<mdns::Responder> advertised;
  if (result.has_value() && !inner->bind.has_value()) {
    Result<std::unique_ptr<mdns::Responder>> made = mdns::advertise(inner, config, server->port());
    std::optional<std::string> failure;
    if (made.has_value()) {
      advertised = std::move(*made);
      failure = advertised->failure();
    } else {
      failure = made.error();
    }
    if (failure.has_value()) {
      if (auto error = lock(inner->web_error); error.has_value()) {
        **error = std::move(*failure);
      }
    }
  }
  if (result.has_value()) {
    // The thread's owner going ends the life too, whoever holds the handle meanwhile.
    const std::stop_callback on_stop(stop, [&server] { server->shutdown(); });
    // A pause or stop signalled before the handle was kept would otherwise be missed.
    if (inner->sleeping.load() || inner->stopping.load()) {
      // Harmless when the handle or the stop callback already did it: only the first shutdown
      // closes the listener.
      server->shutdown();
    }
    // Blocks for the whole life. A shutdown gives success, a broken accept loop its error. The
    // stop callback, which refers to the local `server`, is gone at the end of this block, before
    // that pointer is reset.
    result = server->wait();
  }
  advertised.reset();
  server.reset();
  inner->port.store(0);  // Only a life that bound reported a port.
  auto handle = lock(inner->server);
  if (!handle.has_value()) {
    return Error(std::string(kRestart));
  }
  (*handle)->reset();
  return result;
}

}  // namespace

// Nobody notifies the local condition, and the predicate stays false, so a spurious wake-up cannot
// shorten the pause; only the timeout or the stop token ends it.
void retry_pause(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock hold(mutex);
  woken.wait_for(hold, stop, kPause, [] { return false; });
}

void web_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      // The strong reference lives only in this inner block. Held through the pause as well, it
      // would delay the end of a bridge that its owner has already dropped.
      const std::shared_ptr<Inner> inner = weak.lock();
      if (!inner || inner->stopping.load()) {
        return;
      }
      // A life runs on this copy, so the config lock is not held while serving, and a changed
      // setting such as the certificate reaches the listener only in the next life.
      const Result<Config> copied = copy_config(*inner);
      if (!copied.has_value()) {
        return;
      }
      const Config& config = *copied;
      if (may_serve(*inner, config)) {
        const Result<void> ended = serve(inner, config, stop);
        // A life that ended by shutdown leaves an earlier `web_error` as it was.
        if (!ended.has_value()) {
          if (auto error = lock(inner->web_error); error.has_value()) {
            **error = ended.error();
          }
        }
      }
    }
    // Reached too when the bridge may not serve, which makes this loop the poll that notices a
    // resumed or newly enabled bridge.
    retry_pause(stop);
  }
}

std::string health_text(Inner& inner) {
  // The lock is held until the text is built, so the four fields come from one state of the
  // config. `ready` follows the switch alone, not a pause or the certificate.
  const auto config = lock(inner.config);
  if (!config.has_value()) {
    return R"({"ready":false})";
  }
  bj::object health;
  health["id"] = (*config)->identity.id;
  health["protocol"] = kHealthProtocol;
  health["ready"] = (*config)->enabled;
  health["service"] = (*config)->identity.service;
  return morvel_base::json::canonical_text(health);
}

std::string revocations_text(Inner& inner) {
  const auto config = lock(inner.config);
  bj::array revoked;
  if (config.has_value()) {
    for (const Revocation& revocation : (*config)->revoked) {
      revoked.push_back(revocation.to_json());
    }
  }
  bj::object list;
  list["revoked"] = std::move(revoked);
  return morvel_base::json::canonical_text(list);
}

Result<void> ensure_connection(Inner& inner, const grants::Claims& claims,
                               const std::optional<std::string>& local_key) {
  // Held until the return, so `local::active` below runs under the config lock.
  const auto config = TRY(lock(inner.config));
  if (inner.sleeping.load() || inner.stopping.load() || !config->enabled) {
    return Error(std::string(kStopped));
  }
  for (const Revocation& revocation : config->revoked) {
    // Both must match: revoking id 7 of issuer A leaves id 7 of issuer B alone.
    if (revocation.id == claims.id && revocation.issuer == claims.issuer) {
      return Error(std::string(kStopped));
    }
  }
  // Already in seconds, unlike the certificate's time. The last second is excluded: a link with
  // `expires` 100 is refused once `now()` is 100.
  if (claims.expires <= grants::now()) {
    return Error(std::string(kStopped));
  }
  // The order matters: the bundle is tested before it is dereferenced, and the session is looked
  // up only under a valid certificate. A link without `local_key` skips all three tests.
  if (local_key.has_value() && (!config->identity.bundle.has_value() ||
                                config->identity.bundle->expires_at / 1000 <= grants::now() ||
                                !local::active(inner, *local_key, claims))) {
    return Error(std::string(kStopped));
  }
  return {};
}

}  // namespace morvel_browser_bridge::server
