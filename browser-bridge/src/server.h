// The browser bridge as the application sees it: the shared state every bridge thread works
// on (Inner), the application's callbacks (Handler), and the Service with the six bridge
// commands, the status record, the idle pause, browser admission from onboarding and the
// certificate entry points. Owns browser-bridge.json through its config and save locks.
//
//   auto service = TRY(server::Service::create("setlist", dir / "browser-bridge.json", handler));
//   service->set_activity(activity);
//   const boost::json::value status = TRY(service->api("bridge/status", {}));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/activity.h"
#include "browser-bridge/src/change_signal.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_access.h"
#include "browser-bridge/src/local_http.h"
#include "browser-bridge/src/server_state.h"

namespace morvel_browser_bridge::stream {
// One relayed assistant request and the stream of its events back to one browser; defined
// with the assistant stream.
struct DuvoRequest;
class DuvoSink;
}  // namespace morvel_browser_bridge::stream

namespace morvel_browser_bridge::server {

// What the certificate worker needs to ask the online service for a bridge certificate.
struct Provisioning {
  std::string token;
  std::string scope;
};

// One file of the embedded browser client.
struct Asset {
  std::string content_type;
  std::string bytes;
};

// The application's side of the bridge, shared for as long as the bridge lives and called
// from its threads without any bridge lock held. call, member_profile and member_profile_lan
// may block (the bridge runs them on a blocking pool); the others return at once. Every
// Dutch error goes to the browser unchanged. Implementations are thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;

  // The browser client file at `path` (beginning with "/"); none for any other path.
  virtual std::optional<Asset> local_asset(std::string_view path) const = 0;
  // The feature labels of the "ready" message.
  virtual std::vector<std::string> features() const = 0;
  // Starts one relayed assistant turn whose events go through `sink`; takes both.
  virtual morvel_base::Result<void> duvo(std::shared_ptr<stream::DuvoRequest> request,
                                         std::shared_ptr<stream::DuvoSink> sink) = 0;
  // The assistant forgets the conversations of `issuer` whose grant is not in `ids`.
  virtual void duvo_grants(std::string_view issuer, const std::vector<std::string>& ids) = 0;
  // The assistant forgets the conversations of one revoked link.
  virtual void duvo_revoke(std::string_view issuer, std::string_view id) = 0;
  virtual void duvo_pause(bool paused) = 0;
  // The device name of this installation.
  virtual std::string name() const = 0;
  virtual std::optional<Provisioning> provisioning() const = 0;
  // A key that changes whenever anything a browser shows has changed; none when it cannot
  // be computed (then no notifications are offered).
  virtual std::optional<std::string> watch_key() const = 0;
  // A personal link's member-profile request to the online profile service.
  virtual morvel_base::Result<boost::json::value> member_profile(
      const grants::Claims& claims, const local_access::LocalAccess& ticket,
      const boost::json::value& body) = 0;
  // A personal link's member-profile snapshot exchange over the band link.
  virtual morvel_base::Result<boost::json::value> member_profile_lan(
      const grants::Claims& claims, const std::optional<local_access::LocalAccess>& ticket,
      const boost::json::value& body) = 0;
  // One browser request: `path` and `body` of the link `claims`; `context` is the request's
  // "context" when it is a string.
  virtual morvel_base::Result<boost::json::value> call(
      const grants::Claims& claims, std::string_view path, boost::json::value body,
      const std::optional<std::string>& context) = 0;
};

// The open pairing code; in memory only.
struct Pairing {
  std::string hash;  // identity::hash of the 64-character code; the code itself is not kept.
  std::optional<std::string> member;
  std::optional<grants::Grant> used;  // The grant of the browser that paired with it.
  std::uint64_t expires = 0;          // Creation + 600, Unix seconds.
  bool writable = true;
};

// Signalling it stops a running server at once, without a grace period.
using ShutdownHandle = std::function<void()>;

// The sessions of the local access server, or the text of their load failure.
using LocalStore = std::variant<local::Store, std::string>;

// The shared state of one bridge. Threads hold it weakly and end when it is gone or
// `stopping` is set. Lock order: `saving` first (a ConfigChange holds it for the whole
// change); then `config`; `pairing`, `web_error` and `local_store` (with `local_error` inside
// it) only inside `config` or alone; `server`, `local_server`, `endpoints` and `activity`
// alone. No lock is held while `handler` is called.
struct Inner {
  Inner(std::filesystem::path state_path, std::optional<boost::asio::ip::tcp::endpoint> bind,
        std::shared_ptr<Handler> handler, Config config, bool local_enabled,
        LocalStore local_store);

  const std::filesystem::path state_path;
  // Test bind address: the web server binds there and advertises nothing.
  const std::optional<boost::asio::ip::tcp::endpoint> bind;
  const std::shared_ptr<Handler> handler;
  // Changed only through a ConfigChange (copy, save, then swap): held for reading and for
  // the swap, never across a save.
  morvel_base::Guarded<Config> config{std::string(kRestart)};
  // Held by the ConfigChange at work: one change of the state at a time, saves in order.
  morvel_base::Guarded<std::monostate> saving{std::string(kRestart)};
  // The last failure of the web server or the certificate worker; empty when none.
  morvel_base::Guarded<std::string> web_error{std::string(kRestart)};
  morvel_base::Guarded<std::optional<Pairing>> pairing{std::string(kRestart)};
  std::atomic<std::uint64_t> version{0};  // Raised by the watch loop.
  // A local change's wake-up of the watch loop, and the connections it wakes on a new
  // version; shared, so that the watch loop can wait on it without holding Inner.
  const std::shared_ptr<ChangeSignal> change_signal = std::make_shared<ChangeSignal>();
  morvel_base::Guarded<std::weak_ptr<activity::Activity>> activity{std::string(kRestart)};
  std::atomic<std::uint64_t> clients{0};  // Open WebSocket connections.
  std::atomic<std::uint16_t> port{0};     // Of the web server; 0 while it does not serve.
  morvel_base::Guarded<std::map<std::string, Endpoint>> endpoints{std::string(kRestart)};
  morvel_base::Guarded<std::optional<ShutdownHandle>> server{std::string(kRestart)};
  std::atomic<std::uint16_t> local_port{0};
  morvel_base::Guarded<LocalStore> local_store;
  morvel_base::Guarded<std::string> local_error{std::string(kRestart)};
  morvel_base::Guarded<std::optional<ShutdownHandle>> local_server{std::string(kRestart)};
  const bool local_enabled;
  std::atomic<bool> stopping{false};
  std::atomic<bool> sleeping{false};
  std::atomic<bool> notifications{false};
  // How long a write to a browser may make no progress before the browser is cut off; tests
  // shorten it before the servers start.
  std::atomic<std::int64_t> write_limit_ms{30'000};
  std::chrono::milliseconds write_limit() const {
    return std::chrono::milliseconds(write_limit_ms.load());
  }
};

// A copy of the state, taken under the config lock; kRestart when it is poisoned.
morvel_base::Result<Config> copy_config(Inner& inner);
// Stops the server of `handle` at once; nothing when none runs or the lock is poisoned (the
// server then stops through its own checks). The handle is called outside the lock.
void signal_shutdown(morvel_base::Guarded<std::optional<ShutdownHandle>>& handle);

// The most bridges of the LAN a bridge knows, and lists.
inline constexpr std::size_t kMaxEndpoints = 64;

// The bridges of the LAN with root hash `root`, `namespace_` and `service`, by id, at most 64.
std::vector<Endpoint> endpoints(Inner& inner, std::string_view root, std::string_view namespace_,
                                std::string_view service);

// "host:port" (IPv4) or "[host]:port" (IPv6) as a socket address; none for anything else.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The browser bridge. Thread-safe: the page's command threads, the idle monitor, onboarding
// and the bridge's own threads call it at the same time; the save lock serialises every
// change of the state file (ConfigChange).
class Service {
 public:
  // Loads (or creates) the state file at `state_path` for `service` ("setlist" or "mix") and
  // tells `handler` the saved state; refuses with the sentences of server::load, leaving the
  // file untouched.
  static morvel_base::Result<std::unique_ptr<Service>> create(
      std::string_view service, const std::filesystem::path& state_path,
      std::shared_ptr<Handler> handler,
      std::optional<boost::asio::ip::tcp::endpoint> bind = std::nullopt);
  // stop(), then the state goes.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "bridge/pair", "bridge/status", "bridge/enable", "bridge/revoke",
  // "bridge/certificate-request", "bridge/install-certificate"; "Onbekende webbrugfunctie"
  // for any other action.
  morvel_base::Result<boost::json::value> api(std::string_view action, boost::json::value body);
  // The status record. "Herstart de lokale brug" when a lock it needs is poisoned.
  morvel_base::Result<boost::json::value> status() const;
  // The idle pause: true stops serving and pauses the assistant; false lets the servers
  // serve again on their next pass.
  void suspend(bool sleeping);
  // Keeps `activity` weakly for the connections' guards.
  void set_activity(const std::shared_ptr<activity::Activity>& activity);
  // Something browsers show may have changed here: the watch loop looks at once instead of
  // at its next pass, and a new version reaches the connections without waiting for their
  // tick. Never blocks; harmless when nothing changed.
  void changed() const { inner_->change_signal->raise(); }
  // Admits a browser that onboarding brought in: {"grant", "root", "namespace",
  // "endpoints"}. Nothing is saved when it is refused.
  morvel_base::Result<boost::json::value> onboard_browser(std::string_view browser,
                                                          std::string_view public_key,
                                                          std::string_view name,
                                                          const std::optional<std::string>& member);
  // {"id", "service", "csr"}, "role" with a bundle, the local server's reach when it applies.
  morvel_base::Result<boost::json::value> certificate_request() const;
  // Installs `bundle` (checked against the identity at the current time) and restarts both
  // servers.
  morvel_base::Result<void> install_certificate(identity::Bundle bundle);

  // Ends the bridge for good: pauses the assistant, sets `stopping`, stops both servers and
  // asks every bridge thread (web, local, watch, certificate, revocation) to end, aborting a
  // request to the maker's service or another bridge in flight, then joins them. Returns
  // once none runs. Thread-safe; a later call finds nothing left to join.
  void stop();

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  morvel_base::Result<boost::json::value> pair(const boost::json::value& body);
  morvel_base::Result<boost::json::value> enable(const boost::json::value& body);
  morvel_base::Result<boost::json::value> revoke(const boost::json::value& body);
  void stop_servers() const;

  const std::shared_ptr<Inner> inner_;
  std::mutex stop_mutex_;  // Serialises stop(): the threads are joined once.
  // Keeps the web server running while the bridge may serve, and watches the library for
  // the connections' notices; both hold `inner_` weakly. Declared last: joined before the
  // state they read goes.
  std::jthread web_worker_;
  std::jthread local_worker_;  // The local access server, while it applies.
  std::jthread watch_;
  // Keep the certificate current and spread revocations between the band's bridges.
  std::jthread certificates_;
  std::jthread revocations_;
};

}  // namespace morvel_browser_bridge::server
