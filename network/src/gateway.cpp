/*
 * Builds the process's gateway, keeps the state its threads share, and ends it again. build()
 * reads the settings, binds the proxy and starts the loop; install() puts the result in the one
 * slot that active() and the free functions read. Turning sharing off, suspending and stopping
 * follow one order: change the setting or flag, raise the route generation, then clear the route
 * proof, because prove_mobile_route_at() checks the generation under the proof's lock. Leases are
 * counted in mobile_lease() and given back by their destructor through end_lease(). status() draws
 * these values together.
 */
#include "network/src/gateway.h"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"

namespace morvel_network::gateway {
namespace {

using morvel_base::Error;
namespace bj = boost::json;
namespace fs = std::filesystem;

// The constructor hands this to each Guarded member, and mobile_lease() answers it when the
// session lock fails; reaching the lease limit gives the different text "Brug is bezet".
constexpr std::string_view kBusy = "Brug bezet";

// The process's slot: empty until the first successful installation, never emptied. The
// mutex also serialises installations, so a second one waits and returns the first gateway
// instead of binding a proxy and writing an endpoint file that would name a dead proxy.
struct Slot {
  std::mutex lock;
  std::shared_ptr<Gateway> gateway;  // Guarded by lock.
};

// Never destroyed: the gateway's threads may still ask for it while the process ends.
Slot& slot() {
  static Slot* const made = new Slot();
  return *made;
}

// A UUID's text has 36 characters, 4 of them dashes, so 32 hexadecimal digits remain; build()
// joins two of these into a 64-character proxy password.
std::string hex_uuid() {
  std::string text = morvel_base::uuid::new_v4();
  std::erase(text, '-');
  return text;
}

// The order is part of the contract: from_json() fetches each value by its index here. Swapping
// "target" and "device" would exchange the two texts without an error, since both are read as
// text.
constexpr std::string_view kOpenFields[] = {"version", "target", "device", "duvo"};

}  // namespace

bj::value Open::to_json() const {
  bj::object object;
  object["version"] = version;
  object["target"] = target;
  object["device"] = device;
  object["duvo"] = duvo;
  return object;
}

Result<Open> Open::from_json(bj::value json) {
  const morvel_base::record::Fields fields =
      TRY(morvel_base::record::Fields::read(json, kOpenFields, {}));
  Open open;
  open.version = TRY(fields.integer<std::uint8_t>(0));
  open.target = TRY(fields.text(1));
  open.device = TRY(fields.text(2));
  open.duvo = TRY(fields.boolean(3));
  return open;
}

Result<tcp::Stream> Desktop::mobile() { return Error("De internetbrug werkt op Android"); }

// Whatever made the connection fail, the caller gets the one sentence below; the underlying error
// is dropped.
Result<tcp::Stream> Desktop::direct() {
  Result<tcp::Stream> connected =
      tcp::connect_host(kServiceHost, kServicePort, std::chrono::milliseconds(2'000));
  if (!connected.has_value()) {
    return Error("Geen internet en geen brug");
  }
  return connected;
}

// Emptying the source leaves one owner per lease. Otherwise both destructors would call
// end_lease(), and a count of 1 would drop to 0 and then wrap to the largest 64-bit value, after
// which mobile_lease() would refuse everyone.
MobileLease::MobileLease(MobileLease&& other) noexcept
    : gateway_(std::exchange(other.gateway_, nullptr)), id_(std::move(other.id_)) {}

MobileLease::~MobileLease() {
  if (gateway_ != nullptr) {
    gateway_->end_lease(id_);
  }
}

// Members are initialised in the header's order, so dir_ is ready when band_source_ copies it;
// capturing the parameter `dir` instead would copy a path already moved from. band_source_ looks
// the band up anew on each call, so a changed pairing needs no new gateway.
Gateway::Gateway(fs::path dir, std::shared_ptr<Egress> egress, Settings settings, Meter meter,
                 std::uint16_t port, std::string password, Options options)
    : dir_(std::move(dir)),
      proxy_url_("http://127.0.0.1:" + std::to_string(port)),
      proxy_port_(port),
      password_(std::move(password)),
      epoch_(morvel_base::uuid::new_v4()),
      band_source_([folder = dir_] { return band_from_file(folder); }),
      egress_(std::move(egress)),
      options_(std::move(options)),
      settings_(std::string(kBusy), std::move(settings)),
      candidates_(std::string(kBusy), std::vector<Candidate>{}),
      sessions_(std::string(kBusy), std::map<std::string, tcp::Stream>{}),
      meter_(std::string(kBusy), std::move(meter)),
      proof_(std::string(kBusy), std::optional<MobileRouteProof>{}),
      change_hook_(std::string(kBusy), std::function<void()>{}) {}

Result<std::shared_ptr<Gateway>> Gateway::build(const fs::path& dir, std::shared_ptr<Egress> egress,
                                                Options options, bool installing) {
  // An error here ends the build before a port is bound or a file written; a successful read
  // without settings continues with fresh ones.
  const std::optional<Settings> read = TRY(read_settings(dir));
  Settings settings = read.has_value() ? *read : fresh_settings();
  // Port 0 lets the system pick a free port. The real number is read back below and must be known
  // before the endpoint text and the proxy URL are made.
  Result<tcp::Listener> listener = tcp::Listener::bind_loopback(0);
  if (!listener.has_value() || !listener->set_nonblocking()) {
    return Error("Lokale online client kon niet starten");
  }
  const std::uint16_t port = listener->port();
  if (port == 0) {
    return Error("Lokale online client ontbreekt");
  }
  std::string password = hex_uuid() + hex_uuid();
  if (installing) {
    TRY(save(dir / kEndpointFile, endpoint_text(password, port)));
  }
  Meter meter = load_meter(dir);
  // The constructor is private, so std::make_shared cannot call it.
  std::shared_ptr<Gateway> gateway(new Gateway(dir, std::move(egress), std::move(settings),
                                               std::move(meter), port, std::move(password),
                                               std::move(options)));
  // The loop runs on the gateway's own thread, which the gateway's stop() or end joins.
  Result<std::jthread> loop = morvel_base::threads::try_start_thread(
      "morvel-gateway", [raw = gateway.get(), proxy = std::move(listener).value()]() mutable {
        // A raw pointer on purpose: a shared one held by the loop would keep the gateway alive,
        // and the destructor that stops the loop would not run.
        raw->run(std::move(proxy));
      });
  if (!loop.has_value()) {
    return Error("Brug startte niet");
  }
  const std::lock_guard lock(gateway->loop_lock_);
  gateway->loop_ = std::move(loop).value();
  return gateway;
}

Result<std::shared_ptr<Gateway>> Gateway::install(const fs::path& dir,
                                                  std::shared_ptr<Egress> egress, Options options) {
  Slot& process = slot();
  // Held during the whole build, so active() also waits while an installation runs. When build()
  // fails the slot stays empty, which is what lets install_at_start() try a second time.
  const std::lock_guard lock(process.lock);
  if (process.gateway != nullptr) {
    return process.gateway;
  }
  std::shared_ptr<Gateway> gateway = TRY(build(dir, std::move(egress), std::move(options), true));
  process.gateway = gateway;
  return gateway;
}

Result<std::shared_ptr<Gateway>> Gateway::start_detached(const fs::path& dir,
                                                         std::shared_ptr<Egress> egress,
                                                         Options options) {
  return build(dir, std::move(egress), std::move(options), false);
}

std::shared_ptr<Gateway> active() {
  Slot& process = slot();
  const std::lock_guard lock(process.lock);
  return process.gateway;
}

bool standalone() {
  const std::shared_ptr<Gateway> gateway = active();
  return gateway != nullptr && gateway->enabled();
}

bool no_periodic_bridge() {
  const std::shared_ptr<Gateway> gateway = active();
  if (gateway == nullptr) {
    return false;
  }
  if (gateway->enabled()) {
    return true;
  }
  if (gateway->direct_ok()) {
    return false;
  }
  // Reached with sharing off and no direct success yet. One known provider gives true; an empty
  // list gives false, since no bridge could carry the traffic anyway.
  return !gateway->candidates().empty();
}

Result<std::shared_ptr<Gateway>> install_at_start(const fs::path& dir,
                                                  std::shared_ptr<Egress> egress) {
  // The egress is copied here because a second attempt may still need it.
  Result<std::shared_ptr<Gateway>> installed = Gateway::install(dir, egress);
  // These three errors concern the contents of the settings file, so setting it aside can help.
  // Other failures, such as a port that cannot be bound, go straight back and leave the file in
  // place.
  if (!installed.has_value() &&
      (installed.error() == kSettingsDamaged || installed.error() == kSettingsTooLarge ||
       installed.error() == kIdentityInvalid)) {
    // The app must start: the damaged file stays readable beside the fresh one.
    TRY(set_aside_settings(dir));
    installed = Gateway::install(dir, std::move(egress));
  }
  if (!installed.has_value()) {
    return installed;
  }
  // Sharing starts off even when the file that was read had it on; a failure to write that makes
  // the whole start-up fail.
  TRY((*installed)->set_enabled(false));
  return installed;
}

Result<void> Gateway::set_enabled(bool enabled) {
  // Both branches refuse; the band is looked up just to choose the sentence.
  if (enabled) {
    if (!band_source_().has_value()) {
      return Error("Koppel eerst met de band; een online apparaatcode is voor de brug niet nodig");
    }
    return Error("Brug voor de band werkt op Android");
  }
  {
    // The file is written before the memory changes, under the same lock: a failed write leaves
    // the old setting in force and the route proof untouched, and two callers cannot leave file
    // and memory disagreeing. The id survives switching off.
    auto settings = TRY(settings_.lock());
    const Settings off{false, settings->id};
    TRY(save(dir_ / kSettingsFile, settings_text(off)));
    *settings = off;
  }
  raise_route_generation();
  clear_mobile_route_proof();
  cancel_sessions();
  return {};
}

bool Gateway::enabled() const {
  // A failed lock counts as not sharing.
  Result<morvel_base::Guarded<Settings>::ConstLocked> settings = settings_.lock();
  return settings.has_value() && (*settings)->enabled;
}

void Gateway::force_sharing_for_tests() {
  if (auto settings = settings_.lock()) {
    (*settings)->enabled = true;
  }
}

void Gateway::set_candidates_for_tests(std::vector<Candidate> candidates) {
  if (auto list = candidates_.lock()) {
    **list = std::move(candidates);
  }
}

std::optional<std::string> Gateway::settings_id() {
  Result<morvel_base::Guarded<Settings>::Locked> settings = settings_.lock();
  if (!settings.has_value()) {
    return std::nullopt;
  }
  return (*settings)->id;
}

void Gateway::suspend(bool suspended) {
  // The flag changes before the generation rises, so a proof begun earlier is refused afterwards.
  // Resuming raises the generation too, and thus needs a new proof, but leaves running sessions
  // alone.
  suspended_.exchange(suspended);
  raise_route_generation();
  clear_mobile_route_proof();
  if (suspended) {
    cancel_sessions();
  }
}

void Gateway::stop() {
  // Set before the sockets are shut down and before the join, so the lease sockets are already
  // ending when the wait for the loop begins. Simultaneous callers queue at loop_lock_.
  stopped_.store(true);
  raise_route_generation();
  clear_mobile_route_proof();
  cancel_sessions();
  const std::lock_guard lock(loop_lock_);
  morvel_base::threads::end_thread(loop_);
}

Gateway::~Gateway() { stop(); }

void Gateway::on_change(std::function<void()> hook) {
  if (auto slot_hook = change_hook_.lock()) {
    **slot_hook = std::move(hook);
  }
}

void Gateway::changed() {
  // The hook is copied and the lock released before the call, so a hook may itself call
  // on_change() without deadlock. A hook replaced at that moment can still run once more.
  std::function<void()> hook;
  if (auto slot_hook = change_hook_.lock()) {
    hook = **slot_hook;
  }
  if (hook) {
    hook();  // Outside every lock.
  }
}

std::vector<Candidate> Gateway::candidates() const {
  Result<morvel_base::Guarded<std::vector<Candidate>>::ConstLocked> list = candidates_.lock();
  if (!list.has_value()) {
    return {};
  }
  return **list;
}

void Gateway::record(std::string_view device, std::uint64_t up, std::uint64_t down) {
  // Held until the save is done, so a slower thread cannot overwrite the file with older totals. A
  // clock set before 1970 counts as second 0 instead of wrapping to a huge unsigned number.
  auto meter = meter_.lock();
  if (!meter.has_value()) {
    return;
  }
  const auto since_epoch = morvel_base::clock::wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  (*meter)->add(device, up, down, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  (void)save(dir_ / kMeterFile, (*meter)->text());  // A failed write is tried at the next one.
}

bool Gateway::proof_recent(bool sharing, const std::vector<Candidate>& candidates,
                           const std::optional<BandContext>& band) {
  auto slot_proof = proof_.lock();
  if (!slot_proof.has_value()) {
    return false;
  }
  std::optional<MobileRouteProof>& proof = **slot_proof;
  if (!proof.has_value()) {
    return false;
  }
  const auto now = morvel_base::clock::monotonic_now();
  const std::uint64_t generation = route_generation_.load();
  // These two early answers leave the proof stored, unlike the mismatches further down, which
  // delete it. This one also keeps the age computed below from being negative.
  if (proof->at > now) {
    return false;
  }
  if (proof->generation > generation) {
    return false;
  }
  const auto matches_route = [&] {
    // A sharing device needs a proof of its own mobile route, which has no candidate. Otherwise
    // the proven provider must still be listed with equal name, epoch, address and port; a
    // provider that returns on another port does not match.
    if (sharing) {
      return !proof->route.has_value();
    }
    if (!proof->route.has_value()) {
      return false;
    }
    for (const Candidate& candidate : candidates) {
      if (candidate == *proof->route) {
        return true;
      }
    }
    return false;
  };
  // A proof exactly 30 seconds old still holds. band.has_value() must stay ahead of the
  // comparisons that dereference the band.
  const bool holds = proof->generation == generation && now - proof->at <= kProofLifetime &&
                     proof->network == current() && band.has_value() &&
                     band->group == proof->band.group && !stopped_.load() && !suspended_.load() &&
                     matches_route() && band->key_digest == proof->band.key_digest;
  // Deleting makes a mismatch final: leaving a network and coming back to it does not revive the
  // old proof.
  if (!holds) {
    proof.reset();
  }
  return holds;
}

bj::value Gateway::status() {
  // Stays locked until the object is complete, so request and byte totals belong together, and
  // nothing called below may lock the meter again. The atomics are read one by one and may be from
  // slightly different moments.
  auto meter = meter_.lock();
  const bool sharing = enabled();
  const std::vector<Candidate> listed = candidates();
  std::optional<BandContext> band;
  if (const std::optional<Band> now = band_source_()) {
    band = BandContext::of(*now);
  }
  // More than a query: a proof that no longer holds is discarded here.
  const bool recent = proof_recent(sharing, listed, band);
  const bool paired = band_source_().has_value();
  const std::uint64_t leases = leases_.load();
  bj::object object;
  object["abnormal_usage"] = meter.has_value() && (*meter)->abnormal;
  object["active"] = leases;
  object["availability_revision"] = availability_revision_.load();
  object["available"] = !listed.empty();
  object["band_paired"] = paired;
  object["bytes_today"] = meter.has_value() ? (*meter)->up + (*meter)->down : 0;
  object["enabled"] = sharing;
  object["mobile_route_recent"] = recent;
  object["mobile_tunnel_active"] = tunnels_.load() != 0 && !stopped_.load() && !suspended_.load();
  object["requests_today"] = meter.has_value() ? (*meter)->requests : 0;
  object["standby"] = sharing && leases == 0;
  object["transferring"] = proxy_connections_.load() != 0;
  object["via_bridge"] = via_bridge_.load();
  return object;
}

Result<MobileLease> Gateway::mobile_lease(tcp::Stream handle) {
  // fetch_add returns the count before the addition: with 4 leases running, the fifth caller sees
  // 4, takes its addition back and is refused. Adding first keeps two callers from both taking the
  // last place; leases() may briefly read 5.
  if (leases_.fetch_add(1) >= kMaxLeases) {
    leases_.fetch_sub(1);
    return Error("Brug is bezet");
  }
  std::string id = morvel_base::uuid::new_v4();
  auto sessions = sessions_.lock();
  if (!sessions.has_value()) {
    // No MobileLease exists yet to lower the count, so it is done by hand here.
    leases_.fetch_sub(1);
    return Error(kBusy);
  }
  (*sessions)->insert_or_assign(id, std::move(handle));
  return MobileLease(*this, std::move(id));
}

void Gateway::end_lease(const std::string& id) {
  // The handle goes before the count drops, so a newcomer does not get the place while the old
  // handle is still held. If the lock fails, the count and the mobile route are still released.
  if (auto sessions = sessions_.lock()) {
    (*sessions)->erase(id);  // Closes the handle.
  }
  leases_.fetch_sub(1);
  egress_->release_mobile();
}

void Gateway::cancel_sessions() {
  if (auto sessions = sessions_.lock()) {
    // Entries stay in the map after the shutdown; each is erased when its own lease ends, which
    // keeps the count and the map in step.
    for (const auto& [id, handle] : **sessions) {
      handle.shutdown();
    }
  }
}

void Gateway::prove_mobile_route_at(const std::optional<MobileRoute>& route, const Band& band,
                                    const NetworkState& network, std::uint64_t generation,
                                    std::chrono::steady_clock::time_point at) {
  // With `generation` 7 and the counter now at 8, the route changed after the caller's observation
  // and nothing is stored.
  const auto still_current = [&] {
    return route_generation_.load() == generation && !stopped_.load() && !suspended_.load();
  };
  if (!still_current()) {
    return;
  }
  const std::optional<Band> now = band_source_();
  const BandContext context = BandContext::of(band);
  if (!now.has_value() || !(BandContext::of(*now) == context)) {
    return;
  }
  // No route means this device's own mobile network, valid while sharing; a provider's route is
  // valid while not sharing. proof_recent() applies the same pairing when it reads the proof.
  if (!route.has_value()) {
    if (!enabled()) {
      return;
    }
  } else {
    if (enabled()) {
      return;
    }
    auto list = candidates_.lock();
    if (!list.has_value()) {
      return;
    }
    bool listed = false;
    for (const Candidate& candidate : **list) {
      listed = listed || candidate == *route;
    }
    if (!listed) {
      return;
    }
  }
  if (!(current() == network)) {
    return;
  }
  auto slot_proof = proof_.lock();
  // The second check must happen under the proof's lock. Whoever invalidates the route raises the
  // generation first and clears second: either this check sees the new number, or the clearing
  // waits for the lock and removes what was just stored.
  if (!slot_proof.has_value() || !still_current()) {
    return;
  }
  **slot_proof = MobileRouteProof{context, route, network, at, generation};
}

void Gateway::clear_mobile_route_proof() {
  if (auto slot_proof = proof_.lock()) {
    (*slot_proof)->reset();
  }
}

}  // namespace morvel_network::gateway
