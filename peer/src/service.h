// The peer link of this device: the band settings (peer.json), one worker thread that finds
// the band's other devices by beacons and dials them, one short thread per connection that
// runs a session over the band wire, the peer actions and status, the output engine's
// questions about the MIDI cue role, and the peer member services (the member profile
// journal, the soundcheck relay and the support requests). Owns the worker ("morvel-peer"),
// the session threads ("morvel-peer-ses", kept in a crew and joined; each holds its own share
// of the state it uses, so one that ends after the service touches nothing freed), the
// listener and the beacon socket.
//
//   std::shared_ptr<Service> peer = TRY(Service::create(controller, data_dir / "peer.json"));
//   peer->on_change([weak_cloud] { ... });
//   const boost::json::value state = TRY(peer->api("peer/join", body));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/crew.h"
#include "base/src/guarded.h"
#include "base/src/result.h"
#include "core/src/controller.h"
#include "core/src/following.h"
#include "network/src/sample_source.h"
#include "output/src/band_link.h"
#include "peer/src/config.h"
#include "peer/src/library_memory.h"
#include "peer/src/member_profiles.h"
#include "peer/src/session_sockets.h"
#include "peer/src/side_file.h"
#include "peer/src/slots.h"
#include "peer/src/soundcheck.h"
#include "peer/src/support.h"
#include "peer/src/wakeup.h"

namespace morvel_peer {

using morvel_base::Result;
using Clock = std::chrono::steady_clock;
using SharedController = morvel_output::SharedController;

// The answer to every poisoned lock of the peer link, its own or the controller's.
inline constexpr std::string_view kRestart = "Herstart de bandapp";
// A device counts as online while it was seen less than this long ago (whole seconds).
inline constexpr std::chrono::seconds kOnline{8};

// One band device met in a session.
struct Peer {
  std::optional<morvel_show_core::following::StampedPosition> position;
  std::string id;
  std::string name;
  std::string error;  // The last problem with this device; empty: none.
  Clock::time_point seen{};
  // Position sessions this device used before, each with when it was replaced.
  std::map<std::string, Clock::time_point> retired_sessions;
  config::SocketAddress address;  // Its address with its announced session port.
  bool publish = false;           // Its last Hello carried a show position.
  bool cue_capable = false;       // It completed the cue-ownership exchange with us.
  // Its last accepted soundcheck frame and when it came; set and cleared together.
  std::optional<soundcheck::RemoteFrame> soundcheck;
  std::optional<Clock::time_point> soundcheck_at;
};

// Whether `seen` lies less than kOnline back, counted in whole elapsed seconds.
bool recently_seen(Clock::time_point seen, Clock::time_point now);

// Everything mutable of the peer link, behind Inner::state.
struct State {
  config::Config config;
  std::string error;  // The link's current problem; empty: none.
  // Connections that never proved the band code (session::kUnproved), since the start.
  std::uint64_t unproved = 0;
  std::optional<std::pair<std::string, Clock::time_point>> follow_candidate;
  std::uint64_t generation = 0;
  std::map<std::string, Peer> peers;  // By device id, at most 16.
  // The band-wide sample-source choice; set when the service is built (a damaged() store when
  // its files could not be loaded).
  std::optional<morvel_network::sample_source::Store> sample_source;
  std::optional<std::uint16_t> listening;
  bool settings_damaged = false;
  bool follow_pending = false;
  member_profiles::Store member_profiles;            // peer-member-profiles.json
  std::optional<soundcheck::LocalState> soundcheck;  // What the band-mixer app posted last.
  support::Store support;                            // Memory only.
};

// Where the link listens and beacons; tests point every address at 127.0.0.1.
struct Options {
  config::SocketAddress listen{{0, 0, 0, 0}, 17768};
  bool discovery = true;
  config::SocketAddress discovery_bind{{0, 0, 0, 0}, 17769};
  config::SocketAddress broadcast{{255, 255, 255, 255}, 17769};
  // The internet gateway's standalone switch; none: never standalone.
  std::shared_ptr<const morvel_output::Gateway> gateway;
};

struct Empty {};

// What the service's threads share. Lock order: action_lock, then state, then the
// controller's mutex; the hooks' mutexes are taken with state free.
struct Inner {
  Inner(std::filesystem::path path, SharedController controller, Options options, State initial,
        bool cue_binding_missing);

  // Whether the gateway reports that this device bridges the band's internet.
  bool standalone() const;
  // Raises sync_requested and wakes the worker for a pass at once.
  void raise_sync();

  const std::filesystem::path path;
  const SharedController controller;
  const Options options;
  const bool cue_binding_missing;
  morvel_base::guarded::Guarded<State> state;
  morvel_base::guarded::Guarded<std::function<void()>> change_hook;
  morvel_base::guarded::Guarded<morvel_output::BandLink::CueRelease> cue_release_hook;
  morvel_base::guarded::Guarded<Empty> action_lock;
  std::atomic<bool> stop{false};
  std::atomic<bool> suspended{false};
  std::atomic<bool> sync_requested{false};
  // A session's merge changed the library. The worker calls the change hook, never the
  // session thread itself: the hook asks the online library to sync, whose state lock may be
  // held by a pairing round that is waiting for this service.
  std::atomic<bool> change_pending{false};
  Slots slots;
  // The libraries the sessions swapped lately (library_memory.h).
  LibraryMemory libraries;
  // The connections of the sessions in progress, shut down when the link stops.
  SessionSockets session_sockets;
  // Rung by raise_sync() and by the drop: the worker sleeps on it between passes.
  Wakeup wakeup;
  std::atomic<std::uint16_t> beacon_port{0};  // The bound beacon socket's port; 0: closed.
  // The session threads, dialled out or in. Each holds its own share of this object, so they
  // are joined as they end and the last ones when it goes. Last member: goes first.
  morvel_base::threads::Crew sessions;
};

using StateLock = morvel_base::guarded::Guarded<State>::Locked;

// Locks `state` for one step of the generation `generation`: "Netwerkkoppeling is gewijzigd"
// while the link is stopping, suspended, bridging, disabled or in another generation.
Result<StateLock> gate(Inner& inner, std::uint64_t generation);

// After a change of the library or the agenda: asks the worker to sync and to call the change
// hook on its own thread. Every session step that changed local data calls this, never the
// hook itself. Thread-safe; returns at once.
void defer_change(Inner& inner);

// Writes `settings` to peer.json and installs it in `state` (held by the caller), storing the
// library's cue binding first. On failure nothing changed and the file is as it was.
Result<void> save_config(Inner& inner, State& state, config::Config settings);

// This device's id (the library's actor id), under the controller's lock.
Result<std::string> device_id(Inner& inner);

// The cue ownership that holds for `settings`, from them and the library's binding.
// The caller holds the state lock.
Result<std::optional<morvel_show_core::cue_ownership::Ownership>> effective_ownership(
    Inner& inner, const config::Config& settings);

class Service final : public morvel_output::BandLink {
 public:
  // Service::new: the defaults, with MORVEL_PEER_TEST_BIND ("a.b.c.d:port", else "Testadres
  // ongeldig"), MORVEL_PEER_TEST_BEACON and MORVEL_PEER_TEST_DISCOVERY ("0": no beacons)
  // taken only when MORVEL_SHOW_HEADLESS is "1". With a test bind address, beacons stay on
  // 127.0.0.1 (port 17769 unless MORVEL_PEER_TEST_BEACON names one): a test never
  // broadcasts on the machine's interfaces.
  // `gateway` (may be null: never standalone) tells whether this device bridges the band's
  // internet.
  static Result<std::shared_ptr<Service>> create(
      SharedController controller, std::filesystem::path path,
      std::shared_ptr<const morvel_output::Gateway> gateway = nullptr);
  // Loads peer.json (a damaged file never fails this), records whether a legacy file lacks
  // its cue binding, gives a lead device without leadership its first one, and starts the
  // worker. "Herstart de bandapp", the sentences of the legacy leadership save, or
  // "Netwerkkoppeling kon niet starten" when no thread can be started.
  static Result<std::shared_ptr<Service>> with_options(SharedController controller,
                                                       std::filesystem::path path, Options options);
  // stop(), for a service that was not stopped before.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The peer actions ("peer/join", "peer/create", "peer/settings", "peer/forget",
  // "peer/code", "peer/status", "peer/cue_transfer", "peer/mode"); "Onbekende netwerkactie"
  // for any other. Thread-safe; blocking on the service's and the controller's locks.
  Result<boost::json::value> api(std::string_view action, boost::json::value body);
  // Sets this device's show mode from {"mode": "self" | "lead" | "follow", "name"?, "seeds"?}
  // and answers state(); "Kies Zelf bedienen of Volgen" for any other body, "Koppel dit
  // toestel eerst met de band; bestaande gegevens blijven staan" without a usable band key.
  // For a paired `browser` ("Webtoestel ongeldig" unless a UUID text): "self" changes nothing,
  // "lead" names the browser as the leader choice, and "follow" needs the lead that browser
  // took under `expected` (see show_mode::check_web_owner).
  Result<boost::json::value> choose_show_mode(
      const boost::json::value& body, const std::optional<std::string>& browser = std::nullopt,
      const std::optional<morvel_show_core::leadership::Leadership>& expected = std::nullopt);

  // Browser show control, for the bridge handler; in show_mode.cpp. Thread-safe.
  // choose_show_mode({"mode": mode}) for the browser `browser`.
  Result<boost::json::value> web_show_mode(
      const std::string& browser, std::string_view mode,
      const std::optional<morvel_show_core::leadership::Leadership>& expected);
  // Adopts `position` from the browser that leads through this device under `expected`;
  // answers {"leadership", "position": this device's stamped position}.
  Result<boost::json::value> web_show_position(
      const std::string& browser, const morvel_show_core::leadership::Leadership& expected,
      const morvel_show_core::following::ShowPosition& position);
  // Nothing while the browser still leads through this device under `expected`.
  Result<void> web_output_permission(
      const std::string& browser,
      const std::optional<morvel_show_core::leadership::Leadership>& expected);
  // The device whose show position a browser should show, with that position; none.
  Result<std::optional<std::pair<std::string, morvel_show_core::following::StampedPosition>>>
  browser_position();
  // The stored leadership record, or null.
  Result<boost::json::value> browser_leadership();
  // Runs `select` (the output engine's local song choice) holding the action lock, only while
  // this device still leads under exactly `seen`; else "Dit toestel leidt niet meer;
  // nummerkeuze niet uitgevoerd". `select` must not take the peer link's locks.
  Result<boost::json::value> with_song_leader(
      const morvel_show_core::leadership::Leadership& seen,
      const std::function<Result<boost::json::value>()>& select);
  // Joins the band of `code` when unlinked, and records `leader` as the first cue owner when
  // nothing did. Thread-safe.
  Result<void> bootstrap(std::string_view code, std::string leader);

  // Moves a linked, following device to the band of `code` after a member login: true when
  // the settings were replaced (the old peer.json kept as "peer.voor-aanmelden-<uuid>.json"),
  // false when there was nothing to do, or the refusal. Thread-safe.
  Result<bool> repair_authenticated_follower(std::string code, std::string leader);

  // Thread-safe; each returns at once.
  void request_sync();
  void suspend(bool suspended);
  Result<void> on_change(std::function<void()> callback);
  // Ends the link for good: stops the worker and waits for it; session threads end on their
  // own at their next step. A later call does nothing. Thread-safe; called on the worker
  // itself, it does not wait for it.
  void stop();

  // The status object and the show state with it under "network". Thread-safe.
  Result<boost::json::value> status() override;
  Result<boost::json::value> state();

  // The output engine's questions. Thread-safe.
  Result<bool> output_restricted() override;
  Result<void> cue_permission() override;
  Result<bool> is_following_live() override;
  Result<void> on_cue_release(CueRelease callback) override;
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override;
  Result<boost::json::value> broadcast_song() override;
  Result<std::optional<boost::json::value>> recorder_sample_source() override;

  // The peer member services, each passing its arguments on unchanged (support.h,
  // soundcheck.h, member_exchange.h). Thread-safe; blocking on the peer state's and the
  // controller's locks.
  Result<boost::json::value> support_request(std::string_view target, std::string_view member,
                                             bool management);
  Result<boost::json::value> support_status(std::string_view member, bool management,
                                            std::string_view request_id);
  Result<boost::json::value> support_pending();
  Result<boost::json::value> support_answer(std::string_view request_id,
                                            std::optional<boost::json::value> diagnosis);
  Result<boost::json::value> support_overview(bool management);
  Result<boost::json::value> soundcheck_exchange(const std::optional<boost::json::value>& input,
                                                 std::string_view member);
  // Trusts the identity it is given: the caller binds it to the authenticated member.
  Result<boost::json::value> member_profile_exchange(
      std::string_view namespace_, std::string_view member,
      const std::optional<boost::json::value>& entry);

  // For tests: the shared record, and the bound beacon port (0 while closed).
  const std::shared_ptr<Inner>& inner() const { return inner_; }
  std::uint16_t beacon_port() const { return inner_->beacon_port.load(); }

 private:
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<Inner> inner_;
  std::jthread worker_;  // Last: joined before the rest goes.
};

}  // namespace morvel_peer
