// The internet gateway: the process's one `Gateway`, which gives every HTTPS client of the
// app (and of the maker's sibling apps) one local password-protected proxy on 127.0.0.1, sends
// each CONNECT to the service host out directly or through a band device that shares its
// internet (a tunnel over the band wire), finds such devices by mDNS, and meters what it
// relays for the band. Owns the gateway loop's thread, which owns and joins one thread per
// proxy or tunnel connection; the proxy listener and the files gateway.json, gateway-client.json
// and gateway-meter.json in the data directory.
//
//   const std::shared_ptr<Gateway> gateway = TRY(Gateway::install(dir,
//   std::make_shared<Desktop>())); TRY(gateway->set_enabled(false));
//   gateway->on_change([weak_cloud] { ... });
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
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "network/src/gateway_files.h"
#include "network/src/gateway_mdns.h"
#include "network/src/gateway_meter.h"
#include "network/src/network_state.h"
#include "network/src/tcp.h"
#include "network/src/waiting_room.h"
#include "network/src/wire.h"

namespace morvel_network::gateway {

using morvel_base::Result;

// The maker's service host; every proxied CONNECT and every tunnel goes to it on port 443.
inline constexpr std::string_view kServiceHost = "app.morvel.nl";
inline constexpr std::uint16_t kServicePort = 443;
inline constexpr std::uint16_t kTunnelPort = 17776;
inline constexpr std::string_view kServiceType = "_morvel-gw._tcp.local.";
// Both ends of a tunnel hold it; a different text fails the handshake like another key.
inline constexpr std::string_view kTunnelPrologue =
    "MORVEL gateway v1: app.morvel.nl:443; only opaque TLS.";
static_assert(kTunnelPrologue.size() == 54);

inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::uint64_t kMaxLeases = 4;
// Each kind of connection has slots of its own, so neither can take the other's: tunnels from
// band devices, and proxy connections that have shown the password. Proxy connections whose
// head has not come yet wait apart, in a room where the longest waiting gives way to a
// newcomer, so silent ones never keep the app's own requests out.
inline constexpr std::uint64_t kTunnelThreadLimit = 8;
inline constexpr std::uint64_t kProxyThreadLimit = 16;
inline constexpr std::size_t kHeadPlaces = 16;
// Waiting connections are all taken each pass, up to this many.
inline constexpr std::size_t kAcceptsPerPass = 64;
inline constexpr std::chrono::seconds kRelayBudget{60};
inline constexpr std::chrono::seconds kDuvoRelayBudget{180};
inline constexpr std::chrono::seconds kProofLifetime{30};
inline constexpr std::chrono::milliseconds kLoopPass{30};

// The gateway's outgoing routes to the service host on port 443.
class Egress {
 public:
  virtual ~Egress() = default;
  // Over the device's mobile network.
  virtual Result<tcp::Stream> mobile() = 0;
  // Called whenever a mobile lease ends.
  virtual void release_mobile() = 0;
  // Over the normal network.
  virtual Result<tcp::Stream> direct() = 0;
};

// The desktop's routes: no mobile route; direct through the system resolver, 2 s per address.
class Desktop final : public Egress {
 public:
  Result<tcp::Stream> mobile() override;
  void release_mobile() override {}
  Result<tcp::Stream> direct() override;
};

// A provider found by the loop.
struct Candidate {
  std::string name;     // The full mDNS service name.
  std::string epoch;    // Its TXT "epoch".
  std::string address;  // Dotted IPv4 text.
  std::uint16_t port = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
using MobileRoute = Candidate;

// The tunnel request, the first message of a tunnel's wire.
struct Open {
  std::uint8_t version = 1;
  std::string target;
  std::string device;
  bool duvo = false;
  boost::json::value to_json() const;
  static Result<Open> from_json(boost::json::value json);
};

struct MobileRouteProof {
  BandContext band;
  std::optional<MobileRoute> route;  // None: this device's own mobile route.
  NetworkState network;
  std::chrono::steady_clock::time_point at;
  std::uint64_t generation = 0;
};

class Gateway;

// One use of the mobile route; ending it (dropping it) closes its socket handle, lowers the
// gateway's lease count and releases the mobile route. Must not outlive its gateway.
class MobileLease {
 public:
  MobileLease(MobileLease&& other) noexcept;
  MobileLease& operator=(MobileLease&&) = delete;
  MobileLease(const MobileLease&) = delete;
  ~MobileLease();
  const std::string& id() const { return id_; }

 private:
  friend class Gateway;
  MobileLease(Gateway& gateway, std::string id) : gateway_(&gateway), id_(std::move(id)) {}
  Gateway* gateway_;  // Null once moved from.
  std::string id_;
};

// What a gateway is started with besides its folder and egress; tests change the seams.
struct Options {
  MdnsFactory mdns = &open_system_mdns;
  // From accept to the end of the request head, however slowly it arrives; its first byte
  // must come sooner (the app's clients send their head as soon as they have connected).
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds first_byte_deadline{1'000};
  // The longest relay, without and with the assistant mark (kRelayBudget, kDuvoRelayBudget).
  std::chrono::milliseconds relay_budget{kRelayBudget};
  std::chrono::milliseconds duvo_relay_budget{kDuvoRelayBudget};
};

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // The process's gateway: the installed one when there is one (then nothing else happens);
  // otherwise reads the settings, binds the proxy, writes gateway-client.json once this
  // gateway holds the process's slot, loads the meter and starts the loop. Fails with the
  // sentences of read_settings, "Lokale online client kon niet starten", "Lokale online client
  // ontbreekt", save's sentences or "Brug startte niet". Thread-safe.
  static Result<std::shared_ptr<Gateway>> install(const std::filesystem::path& dir,
                                                  std::shared_ptr<Egress> egress,
                                                  Options options = {});
  // A gateway of its own that the process's slot never holds and that writes no endpoint
  // file: for tests that need a second device (a provider) in one process.
  static Result<std::shared_ptr<Gateway>> start_detached(const std::filesystem::path& dir,
                                                         std::shared_ptr<Egress> egress,
                                                         Options options = {});

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Sharing: on is always refused (the two sentences), off writes gateway.json. Thread-safe.
  Result<void> set_enabled(bool enabled);
  bool enabled() const;
  // The idle pause's switch. Thread-safe.
  void suspend(bool suspended);
  // Replaces the hook called after the providers this device can use change. Thread-safe.
  void on_change(std::function<void()> hook);

  // The thirteen-key status object. Never fails; thread-safe.
  boost::json::value status();
  // Adds one relayed request to the meter and saves it. Thread-safe.
  void record(std::string_view device, std::uint64_t up, std::uint64_t down);

  const std::string& proxy_url() const { return proxy_url_; }
  const std::string& password() const { return password_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  const std::string& epoch() const { return epoch_; }
  std::optional<Band> band() const { return band_source_(); }
  bool suspended() const { return suspended_.load(); }
  bool direct_ok() const { return direct_ok_.load(); }
  bool via_bridge() const { return via_bridge_.load(); }
  // Connection threads of every kind, those that wait for their head included.
  std::uint64_t threads() const { return threads_.load(); }
  std::uint64_t leases() const { return leases_.load(); }
  std::uint64_t route_generation() const { return route_generation_.load(); }
  std::uint64_t availability_revision() const { return availability_revision_.load(); }
  std::vector<Candidate> candidates() const;

  // Answers one accepted proxy connection and closes it; `waiting` is its place among those
  // whose head has not shown the password yet. Runs on its own thread.
  void serve_proxy(tcp::Stream client, WaitingRoom::Ticket waiting);
  // Serves one tunnel accepted on the provider port and closes it. Runs on its own thread.
  void serve_tunnel(tcp::Stream connection);

  Result<MobileLease> mobile_lease(tcp::Stream handle);
  void prove_mobile_route_at(const std::optional<MobileRoute>& route, const Band& band,
                             const NetworkState& network, std::uint64_t generation,
                             std::chrono::steady_clock::time_point at);
  void clear_mobile_route_proof();
  // Shuts down every live lease's socket; the leases still end through their owners.
  void cancel_sessions();

  // Seams for tests that play a provider or a known provider list in one process: sharing
  // on in memory only, and the candidate list as given (the loop replaces it at its next
  // change of band or network state).
  void force_sharing_for_tests();
  void set_candidates_for_tests(std::vector<Candidate> candidates);
  // Stops this gateway's loop and waits for it: the loop shuts every connection's socket down
  // and joins each connection's thread before it ends. Thread-safe; not from a connection.
  void stop();
  // Stops as stop() does.
  ~Gateway();

 private:
  friend class MobileLease;
  struct Loop;

  Gateway(std::filesystem::path dir, std::shared_ptr<Egress> egress, Settings settings, Meter meter,
          std::uint16_t port, std::string password, Options options);
  static Result<std::shared_ptr<Gateway>> build(const std::filesystem::path& dir,
                                                std::shared_ptr<Egress> egress, Options options,
                                                bool installing);
  void end_lease(const std::string& id);
  // The loop, on its own thread until stop(), and its phases (each once a pass).
  void run(tcp::Listener proxy_listener);
  void evaluate_band(Loop& loop);
  void follow_network(Loop& loop);
  void provide(Loop& loop);
  void take_browse_events(Loop& loop);
  void list_provider(const Loop& loop, const session_event::Resolved& resolved);
  void list_candidate(const Candidate& candidate);
  void forget_provider(const session_event::Removed& removed);
  void empty_candidates();
  void accept_connections(Loop& loop, tcp::Listener& proxy_listener);
  void start_tunnel(Loop& loop, tcp::Stream stream);
  void start_proxy(Loop& loop, tcp::Stream stream);
  // The steps of one proxied CONNECT after its checks. `bridged` tells whether the bridge
  // path was entered, `opened` whether the tunnel-open answer was written (after which the
  // client must get no other answer).
  Result<void> egress_step(tcp::Stream& client, bool direct_only, bool duvo,
                           std::chrono::steady_clock::duration budget, bool& bridged, bool& opened);
  Result<void> open_and_pipe(tcp::Stream& client, tcp::Stream upstream,
                             std::chrono::steady_clock::duration budget, bool& opened);
  Result<void> bridge_path(tcp::Stream& client, bool duvo,
                           std::chrono::steady_clock::duration budget, std::uint64_t generation,
                           bool& opened);
  Result<void> mobile_path(tcp::Stream& client, std::chrono::steady_clock::duration budget,
                           bool& opened);
  std::optional<std::string> settings_id();
  void raise_route_generation() { route_generation_.fetch_add(1); }
  bool proof_recent(bool sharing, const std::vector<Candidate>& candidates,
                    const std::optional<BandContext>& band);
  void changed();

  const std::filesystem::path dir_;
  const std::string proxy_url_;
  const std::uint16_t proxy_port_;
  const std::string password_;
  const std::string epoch_;
  const std::function<std::optional<Band>()> band_source_;
  const std::shared_ptr<Egress> egress_;
  const Options options_;
  morvel_base::Guarded<Settings> settings_;
  morvel_base::Guarded<std::vector<Candidate>> candidates_;
  morvel_base::Guarded<std::map<std::string, tcp::Stream>> sessions_;
  morvel_base::Guarded<Meter> meter_;
  morvel_base::Guarded<std::optional<MobileRouteProof>> proof_;
  morvel_base::Guarded<std::function<void()>> change_hook_;
  std::atomic<std::uint64_t> leases_{0};
  WaitingRoom heads_{kHeadPlaces};
  std::atomic<std::uint64_t> threads_{0};
  std::atomic<std::uint64_t> proxy_threads_{0};
  std::atomic<std::uint64_t> tunnel_threads_{0};
  std::atomic<std::uint64_t> proxy_connections_{0};
  std::atomic<std::uint64_t> tunnels_{0};
  std::atomic<std::uint64_t> route_generation_{0};
  std::atomic<std::uint64_t> availability_revision_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<bool> via_bridge_{false};
  std::atomic<bool> direct_ok_{false};
  std::mutex loop_lock_;  // Serialises the loop's join.
  std::jthread loop_;     // Guarded by loop_lock_ once started.
};

// The installed gateway, or null before installation. Thread-safe.
std::shared_ptr<Gateway> active();
// A gateway is installed and shares its internet.
bool standalone();
// Periodic background traffic must wait: sharing on, or no successful direct attempt yet
// while band providers are known.
bool no_periodic_bridge();

// The start-up's installation: install, and when gateway.json is damaged keep it aside
// (a name holding "beschadigd") and install again with fresh settings; then sharing off.
Result<std::shared_ptr<Gateway>> install_at_start(const std::filesystem::path& dir,
                                                  std::shared_ptr<Egress> egress);

// Relays two plain TCP streams in both directions until either ends, a read or write fails
// or `budget` has passed; answers (client to upstream, upstream to client). Refuses with
// "Tunnel gesloten" when the relay cannot start (a zero budget among the causes). Both are
// closed when it returns.
Result<wire::Counts> pipe_plain(tcp::Stream client, tcp::Stream upstream,
                                std::chrono::steady_clock::duration budget);

}  // namespace morvel_network::gateway
