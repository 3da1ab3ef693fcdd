/*
 * Runs a browser bridge for one service: it loads the saved configuration, starts worker threads
 * around one shared Inner, and answers named commands with JSON. Workers receive Inner weakly,
 * while Service owns it and joins them when it stops. Changes to the saved state go through a
 * ConfigChange, whose copy must be committed before a new link or revocation is announced. The
 * assistant is told of pauses and revocations through the handler, outside the config lock.
 * Stopping a server is separate from ending its worker: disabling, sleeping and installing a
 * certificate only signal the servers, while stop() also ends the threads.
 */
#include "browser-bridge/src/server.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/bridge_workers.h"
#include "browser-bridge/src/config_change.h"
#include "browser-bridge/src/local_http/runtime.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/qr.h"
#include "browser-bridge/src/watch.h"
#include "browser-bridge/src/web_bridge.h"
#include "cloud/src/origin.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_base::Result;

// Seconds, added to the Unix time at which the code is made: a code made at 1000 expires at 1600.
constexpr std::uint64_t kPairingLife = 600;
// Counted in Unicode scalars, not bytes, so an accented letter stored in two bytes can still count
// as one.
constexpr std::size_t kMaxDeviceName = 80;
constexpr std::string_view kMixService = "mix";

constexpr std::string_view kNoBundleForPairing =
    "Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten";
constexpr std::string_view kTooManyPairings =
    "Er zijn maximaal 128 webkoppelingen mogelijk. Bestaande toegang blijft behouden.";

std::string host_of(const Config& config) {
  return protocol::host_name(config.identity.id, config.identity.service);
}

// The grant ids that still admit a browser: unexpired and not revoked by this bridge.
std::vector<std::string> live_grants(const Config& config, std::uint64_t now) {
  std::vector<std::string> ids;
  for (const auto& [id, link] : config.issued) {
    // The comparison is strict: a link whose expiry equals `now` is already left out.
    if (link.expires > now && !config.revoked_here(id)) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Two fresh version 4 UUIDs in their simple form: 64 lower-case hex digits.
std::string pairing_code() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string code;
  code.reserve(64);
  for (int i = 0; i < 2; ++i) {
    // Each UUID has 16 bytes and each byte gives two digits, high half first: 0xa7 becomes "a7".
    // Two UUIDs thus fill the 64 reserved characters.
    for (const std::uint8_t byte : morvel_base::uuid::new_v4_bytes()) {
      code.push_back(kHex[byte >> 4]);
      code.push_back(kHex[byte & 0x0f]);
    }
  }
  return code;
}

// The mixer's rule: one roster member, whose mix the bundle's role may control.
bool mix_member_allowed(const std::optional<std::string>& member, const identity::Bundle& bundle) {
  // The has_value test must come first, as both later tests dereference `member`. An "admin"
  // bundle may name any roster member; another role may name only the member equal to itself.
  return member.has_value() && grants::in_roster(*member) &&
         (bundle.role == "admin" || bundle.role == *member);
}

bool valid_device_name(std::string_view name) {
  // The UTF-8 check comes before the counting and decoding, which work on scalars. A name of 80
  // scalars passes and one of 81 fails; an empty name passes.
  if (!text::is_utf8(name) || text::scalar_count(name) > kMaxDeviceName) {
    return false;
  }
  for (std::size_t pos = 0; pos < name.size();) {
    // next_scalar moves `pos` past the scalar it returns, which is why the loop header has no
    // increment.
    if (text::is_control(text::next_scalar(name, pos))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The signal that stops a running server at once; nothing when none runs or the lock is
// poisoned (the server then stops through its own checks).
void signal_shutdown(morvel_base::Guarded<std::optional<ShutdownHandle>>& handle) {
  std::optional<ShutdownHandle> held;
  // The lock lives in the initialiser of this if, so it is released at the end of the statement,
  // before the handle is called below.
  if (Result<morvel_base::Guarded<std::optional<ShutdownHandle>>::Locked> locked = lock(handle);
      locked.has_value() && (*locked)->has_value()) {
    held = **locked;  // Called outside the lock: the handle may take the server's own locks.
  }
  // The second test is for an empty std::function inside a filled optional; calling one would
  // throw.
  if (held.has_value() && *held) {
    (*held)();
  }
}

Result<Config> copy_config(Inner& inner) {
  // The lock lasts until the return value has been built, so the copy cannot mix two states.
  // Callers can then work on it without holding up a swap.
  const auto config = TRY(lock(inner.config));
  return Config(*config);
}

// Each Guarded member takes the text to report for a poisoned lock first, then its starting value.
// The state path, bind address, handler and local_enabled are const and stay as given here for the
// life of the bridge.
Inner::Inner(std::filesystem::path state_path_, std::optional<boost::asio::ip::tcp::endpoint> bind_,
             std::shared_ptr<Handler> handler_, Config config_, bool local_enabled_,
             LocalStore local_store_)
    : state_path(std::move(state_path_)),
      bind(std::move(bind_)),
      handler(std::move(handler_)),
      config(std::string(kRestart), std::move(config_)),
      local_store(std::string(kRestart), std::move(local_store_)),
      local_enabled(local_enabled_) {}

std::vector<Endpoint> endpoints(Inner& inner, std::string_view root, std::string_view namespace_,
                                std::string_view service) {
  std::vector<Endpoint> found;
  Result<morvel_base::Guarded<std::map<std::string, Endpoint>>::Locked> known =
      lock(inner.endpoints);
  // A poisoned lock reads as an empty list, so a caller cannot tell it from a network without
  // matching bridges.
  if (!known.has_value()) {
    return found;
  }
  for (const auto& [id, endpoint] : **known) {
    // Counts matches, not entries looked at. The map is walked in id order, so when there are more
    // than the limit the lowest ids are kept.
    if (found.size() == kMaxEndpoints) {
      break;
    }
    if (endpoint.root == root && endpoint.namespace_ == namespace_ && endpoint.service == service) {
      found.push_back(endpoint);
    }
  }
  return found;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080". An empty host or port is refused here, which also makes host.front()
  // below valid.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    // At least one character must stand between the brackets, so "[]" is refused before the
    // address is parsed.
    if (host.size() < 3 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end test is what refuses
  // "80x". A sign is refused too, and 65536 fails the range test; port 0 is accepted.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code failed;
  // Only literal addresses are read: nothing is looked up, so "localhost" is refused. The
  // error_code overload reports a bad address without throwing.
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), failed);
  if (failed || address.is_v6() != bracketed) {
    return std::nullopt;
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

Result<std::unique_ptr<Service>> Service::create(
    std::string_view service, const std::filesystem::path& state_path,
    std::shared_ptr<Handler> handler, std::optional<boost::asio::ip::tcp::endpoint> bind) {
  // A failed load returns here, before the handler has been told anything or a thread exists.
  Config config = TRY(load(state_path, service));
  // The saved pause, live grants and revocations reach the handler before the workers start, so no
  // bridge thread runs ahead of them. These calls must also stay above the point where `handler`
  // is moved into Inner.
  handler->duvo_pause(!config.enabled);
  handler->duvo_grants(config.identity.id, live_grants(config, grants::now()));
  for (const Revocation& revocation : config.revoked) {
    handler->duvo_revoke(revocation.issuer, revocation.id);
  }
  // The local access server serves the browser client's files: without them it has nothing
  // to offer, and its session store is then never read or written.
  const bool local_enabled =
      (service == "setlist" || service == kMixService) && handler->local_asset("/").has_value();
  LocalStore local_store = local::Store{};
  if (local_enabled) {
    Result<local::Store> loaded = local::Store::load(local::store_path(state_path));
    // A store that fails to load does not fail the creation: its error text takes the store's
    // place, and status() shows it as "local_error".
    local_store = loaded.has_value() ? LocalStore(std::move(*loaded)) : LocalStore(loaded.error());
  }
  auto inner = std::make_shared<Inner>(state_path, std::move(bind), std::move(handler),
                                       std::move(config), local_enabled, std::move(local_store));
  // The serving threads (web server, certificate and revocation workers, watch loop) start
  // here, each holding `inner` weakly, as they join the bridge.
  auto bridge = std::unique_ptr<Service>(new Service(inner));
  // A thread that cannot start fails the creation: the bridge going with it stops and joins
  // those that did, and the application goes on without a bridge, saying why.
  const std::weak_ptr<Inner> weak = inner;
  // Starts one worker in `slot` and tells whether it started. The thread captures the weak
  // pointer, not `inner`, so it does not itself keep the state alive; on failure the slot keeps
  // its empty jthread.
  const auto start = [&weak](std::jthread& slot, const char* name, auto work) {
    Result<std::jthread> thread = morvel_base::threads::try_start_thread(
        name, [weak, work](std::stop_token stop) { work(weak, stop); });
    if (thread.has_value()) {
      slot = std::move(thread).value();
    }
    return thread.has_value();
  };
  // The && chain ends at the first thread that fails, so later ones are not started. The local
  // worker is skipped, and counts as started, when local access does not apply.
  const bool serving =
      start(bridge->web_worker_, "morvel-web-bridge", &web_worker) &&
      start(bridge->certificates_, "morvel-bridge-cert", &certificate_worker) &&
      start(bridge->revocations_, "morvel-bridge-rev", &revocation_worker) &&
      (!local_enabled || start(bridge->local_worker_, "morvel-local-web", &local::worker)) &&
      start(bridge->watch_, "morvel-bridge-watch", &watch_loop);
  if (!serving) {
    return Error("Webbrug kan niet starten");
  }
  return bridge;
}

Service::~Service() { stop(); }

// The mutex is held through the joins, so a second caller waits until the first is done and then
// finds no joinable thread. A bridge thread must not call this, as it would be joining itself.
void Service::stop() {
  const std::lock_guard held(stop_mutex_);
  inner_->handler->duvo_pause(true);
  // Set before the servers are signalled, so a worker whose server ends because of that signal can
  // already see that it should not serve again.
  inner_->stopping.store(true);
  stop_servers();
  // All asked first, so they wind down together; the certificate and revocation workers
  // first, as they may be inside a request to the maker's service or another bridge.
  std::jthread* const threads[] = {&certificates_, &revocations_, &watch_, &local_worker_,
                                   &web_worker_};
  for (std::jthread* thread : threads) {
    thread->request_stop();
  }
  for (std::jthread* thread : threads) {
    // False for a thread that was never started, as after a failed create(), and for one an
    // earlier stop() has joined; join() would throw on either.
    if (thread->joinable()) {
      thread->join();
    }
  }
}

// Leaves `stopping` and the worker threads alone, which is what lets the workers serve again after
// a wake-up, an enable or a new certificate.
void Service::stop_servers() const {
  local::shutdown(*inner_);
  signal_shutdown(inner_->server);
}

Result<bj::value> Service::api(std::string_view action, bj::value body) {
  if (action == "bridge/pair") {
    return pair(body);
  }
  if (action == "bridge/status") {
    return status();
  }
  if (action == "bridge/enable") {
    return enable(body);
  }
  if (action == "bridge/revoke") {
    return revoke(body);
  }
  if (action == "bridge/certificate-request") {
    return certificate_request();
  }
  if (action == "bridge/install-certificate") {
    Result<identity::Bundle> bundle = identity::read_bundle(body);
    // A bundle that cannot be read gets this one general sentence, while a refusal by the
    // installation itself is passed on unchanged.
    if (!bundle.has_value()) {
      return Error("Brugcertificaat ongeldig");
    }
    TRY(install_certificate(std::move(*bundle)));
    return status();
  }
  return Error("Onbekende webbrugfunctie");
}

// Opens a pairing code and returns it as a link and a QR image. A "member" or "writable" of the
// wrong type is treated as absent, which means no member and writable.
Result<bj::value> Service::pair(const bj::value& body) {
  const bj::object* fields = body.if_object();
  std::optional<std::string> member;
  bool writable = true;
  if (fields != nullptr) {
    if (const bj::value* given = fields->if_contains("member"); given && given->is_string()) {
      member = std::string(given->get_string());
    }
    if (const bj::value* given = fields->if_contains("writable"); given && given->is_bool()) {
      writable = given->get_bool();
    }
  }
  // Held until the code is open: no pairing takes a code meanwhile.
  ConfigChange change = TRY(ConfigChange::begin(*inner_));
  Config& config = change.copy();
  // The bundle supplies the root hash and namespace that go into the link, and the role that the
  // mix check compares.
  if (!config.identity.bundle.has_value()) {
    return Error(std::string(kNoBundleForPairing));
  }
  const std::string service = config.identity.service;
  // The two services have opposite rules: "setlist" refuses any member, even an empty string,
  // while the mixer requires one.
  if (service == "setlist" && member.has_value()) {
    return Error("Kies een Diredadi-koppeling");
  }
  if (service == kMixService && !mix_member_allowed(member, *config.identity.bundle)) {
    return Error("Kies de toegestane persoonlijke mix");
  }
  // What the code names, kept apart from the copy, which a commit takes.
  const std::string bridge_id = config.identity.id;
  const std::string root_hash = config.identity.bundle->root_hash;
  const std::string namespace_ = config.identity.bundle->namespace_;
  // Expired links can never be used again: they make room before the cap is looked at.
  const std::uint64_t now = grants::now();
  const bool pruned = config.drop_expired_links(now);
  // Measured before the commit, which takes the copy. Pruning is saved even when the list is still
  // full and the request is then refused.
  const bool full = config.issued.size() >= kMaxLinks;
  if (pruned) {
    TRY(change.commit());
  }
  if (full) {
    return Error(std::string(kTooManyPairings));
  }
  const std::string code = pairing_code();
  // The link carries the port, so no code can be made while the web server has none. The value is
  // read once, so the one tested is the one sent.
  const std::uint16_t port = inner_->port.load();
  if (port == 0) {
    return Error("De lokale brug start nog; probeer opnieuw");
  }
  // Saturating, so a clock value near the top of the range gives the largest expiry instead of
  // wrapping round to a time long past.
  const std::uint64_t expires = grants::saturating_add(now, kPairingLife);
  {
    // There is one slot, so a new code replaces the one before it, used or not. Only the hash is
    // stored; the readable code leaves in the answer alone.
    auto pairing = TRY(lock(inner_->pairing));
    *pairing = Pairing{identity::hash(code), member, std::nullopt, expires, writable};
  }
  // The entries have no names, so their order carries the meaning: service, bridge id, port, root
  // hash, namespace, code and expiry follow the leading number. Moving one changes what a reader
  // of the link gets.
  const bj::array payload = {2,
                             bj::string_view(service),
                             bj::string_view(bridge_id),
                             port,
                             bj::string_view(root_hash),
                             bj::string_view(namespace_),
                             bj::string_view(code),
                             expires};
  const std::string encoded = morvel_base::base64::encode_url(bj::serialize(payload));
  // The payload sits behind the "#". Browsers do not send that part of an address to the server,
  // so the pairing code stays out of the page request; the URL form of base64 avoids characters
  // with a meaning of their own there.
  const std::string url = std::string(morvel_cloud::kServiceOrigin) + "/apps/" +
                          (service == kMixService ? "mix" : "diredadi") + "/#koppelen=" + encoded;
  std::optional<std::string> svg = qr::svg(url);
  if (!svg.has_value()) {
    return Error("Webkoppelcode te groot");
  }
  bj::object answer;
  answer["url"] = url;
  answer["qr"] = std::move(*svg);
  answer["expires"] = expires;
  answer["member"] = member.has_value() ? bj::value(*member) : bj::value();
  return answer;
}

Result<bj::value> Service::enable(const bj::value& body) {
  const bj::object* fields = body.if_object();
  const bj::value* given = fields != nullptr ? fields->if_contains("enabled") : nullptr;
  // A missing or non-boolean value is refused rather than taken as false, so a malformed request
  // cannot switch the bridge off.
  if (given == nullptr || !given->is_bool()) {
    return Error("Kies aan of uit");
  }
  const bool enabled = given->get_bool();
  // Saved first: if this fails, the return leaves the assistant and the servers as they were.
  TRY(ConfigChange::apply(*inner_, [enabled](Config& copy) -> Result<void> {
    copy.enabled = enabled;
    return {};
  }));
  if (enabled) {
    // Enabling during the idle pause keeps the assistant paused; suspend(false) lifts that later.
    // No server is started here, as that is left to the workers.
    inner_->handler->duvo_pause(inner_->sleeping.load());
  } else {
    inner_->handler->duvo_pause(true);
    stop_servers();
  }
  return status();
}

Result<bj::value> Service::revoke(const bj::value& body) {
  const bj::object* fields = body.if_object();
  const bj::value* given = fields != nullptr ? fields->if_contains("id") : nullptr;
  if (given == nullptr || !given->is_string()) {
    return Error("Koppeling ontbreekt");
  }
  const std::string id(given->get_string());
  std::string bridge;
  {
    // The block ends the change before the handler is called below, as no bridge lock may be held
    // during that call.
    ConfigChange change = TRY(ConfigChange::begin(*inner_));
    Config& copy = change.copy();
    // Only links still in the list can be revoked. A revoked link stays listed, so asking again
    // for the same id succeeds without a second record.
    if (!copy.issued.contains(id)) {
      return Error("Onbekende webkoppeling");
    }
    bridge = copy.identity.id;
    // Only this bridge's own revocation makes its own connections refuse the link: another
    // bridge's revocation of the same grant does not count as done here.
    if (!copy.revoked_here(id)) {
      // The record carries the bundle's certificate and intermediate beside the signature, so
      // without a bundle it cannot be made.
      if (!copy.identity.bundle.has_value()) {
        return Error("Brug niet ingericht");
      }
      const std::uint64_t at = grants::now();
      // The signed text covers bridge, id and time, and the same `at` is stored in the record.
      // Reading the clock a second time could leave a record whose signature does not match its
      // own time.
      std::string signature = TRY(copy.identity.sign(revocation_text(bridge, id, at)));
      const identity::Bundle& bundle = *copy.identity.bundle;
      Revocation revocation{
          id, bridge, at, std::move(signature), bundle.certificate, bundle.intermediate};
      // `bundle` refers into the copy, so the record has to be complete before the commit takes
      // that copy.
      copy.drop_expired_revocations(at);
      copy.revoked.push_back(std::move(revocation));
      TRY(change.commit());
    }
  }
  // Also reached when the link was already revoked, so a repeated request tells the assistant
  // again. After a failed save it is not reached.
  inner_->handler->duvo_revoke(bridge, id);
  return status();
}

Result<bj::value> Service::status() const {
  // Held to the end, so the identity, bundle and device list describe one state. The locks on
  // web_error and local_store are taken inside it, in the order Inner prescribes.
  auto config = TRY(lock(inner_->config));
  // Sleeping and port are read once each, so that "ready", "sleeping" and "port" cannot contradict
  // one another within one record.
  const bool sleeping = inner_->sleeping.load();
  const std::uint16_t port = inner_->port.load();
  const std::optional<identity::Bundle>& bundle = config->identity.bundle;
  bj::object out;
  out["enabled"] = config->enabled;
  out["sleeping"] = sleeping;
  // Says nothing about `enabled`, which is a field of its own; a caller that wants to know whether
  // the bridge is switched on must look at both.
  out["ready"] = bundle.has_value() && !sleeping && port != 0;
  out["id"] = config->identity.id;
  out["service"] = config->identity.service;
  out["host"] = host_of(*config);
  out["port"] = port;
  out["clients"] = inner_->clients.load();
  out["expires_at"] = bundle.has_value() ? bj::value(bundle->expires_at) : bj::value();
  out["profile_url"] = bundle.has_value() ? bj::value(bundle->profile_url) : bj::value();
  out["root_hash"] = bundle.has_value() ? bj::value(bundle->root_hash) : bj::value();
  {
    auto error = TRY(lock(inner_->web_error));
    out["error"] = *error;
  }
  bj::array devices;
  devices.reserve(config->issued.size());
  // Revoked links are listed with their flag, and expired ones remain until a pairing or an
  // onboarding prunes them.
  for (const auto& [id, link] : config->issued) {
    bj::object device;
    device["id"] = id;
    device["name"] = link.name;
    device["member"] = link.member.has_value() ? bj::value(*link.member) : bj::value();
    device["expires"] = link.expires;
    device["revoked"] = config->revoked_here(id);
    devices.emplace_back(std::move(device));
  }
  out["devices"] = std::move(devices);
  out["role"] = bundle.has_value() ? bj::value(bundle->role) : bj::value();
  out["local_ipv4"] = morvel_base::record::texts_to_json(local::addresses());
  const std::uint16_t local_port = inner_->local_port.load();
  // The address is left out while the bridge is off or asleep, even if the local server still has
  // a port.
  if (local_port != 0 && config->enabled && !sleeping) {
    out["local_port"] = local_port;
    out["local_url"] = "http://" + (inner_->bind.has_value() ? "127.0.0.1" : host_of(*config)) +
                       ":" + std::to_string(local_port) + "/";
  }
  {
    auto store = TRY(lock(inner_->local_store));
    // A load failure of the store takes precedence over a later server error. A poisoned
    // local_error only leaves the field out, while a poisoned local_store fails the whole status.
    if (const std::string* failure = std::get_if<std::string>(&*store)) {
      out["local_error"] = *failure;
    } else if (auto error = lock(inner_->local_error); error.has_value() && !(*error)->empty()) {
      out["local_error"] = **error;
    }
  }
  return out;
}

void Service::suspend(bool sleeping) {
  // Set before the servers are signalled, so a worker that reacts to the stop already reads the
  // new value.
  inner_->sleeping.exchange(sleeping);
  if (sleeping) {
    inner_->handler->duvo_pause(true);
    stop_servers();
    return;
  }
  // Starts as paused, so that an unreadable configuration leaves the assistant paused. The lock
  // ends with the if below, before the handler is called.
  bool paused = true;
  if (auto config = lock(inner_->config); config.has_value()) {
    paused = !(*config)->enabled;
  }
  inner_->handler->duvo_pause(paused);
}

void Service::set_activity(const std::shared_ptr<activity::Activity>& activity) {
  // Only a weak reference is kept, so the caller must hold the activity for as long as it should
  // count. With a poisoned lock the call does nothing.
  if (auto held = lock(inner_->activity); held.has_value()) {
    **held = activity;
  }
}

Result<bj::value> Service::onboard_browser(std::string_view browser, std::string_view public_key,
                                           std::string_view name,
                                           const std::optional<std::string>& member) {
  // Checked before the save lock is taken, so a bad name holds up no other change.
  if (!valid_device_name(name)) {
    return Error("Ongeldige toestelnaam");
  }
  // Declared outside the block because the answer is put together after the change has ended.
  Endpoint own;
  bj::value grant;
  {
    ConfigChange change = TRY(ConfigChange::begin(*inner_));
    Config& copy = change.copy();
    // Expired links can never be used again: they make room for this one.
    copy.drop_expired_links(grants::now());
    if (copy.issued.size() >= kMaxLinks) {
      return Error("Maximaal 128 webkoppelingen");
    }
    if (!copy.identity.bundle.has_value()) {
      return Error("Webbrug nog niet ingericht");
    }
    // Before anything is issued or saved: a refusal here must cost the caller no link.
    const std::uint16_t port = inner_->port.load();
    if (port == 0) {
      return Error("Webbrug start nog; probeer opnieuw");
    }
    const grants::Grant issued =
        TRY(grants::Grant::issue(copy.identity, browser, public_key, member, true));
    // The link is recorded from the claims in the issued payload, not from the arguments, so the
    // saved id, browser, member and expiry are those the browser's grant states.
    Result<grants::Claims> claims = grants::Claims::read(issued.payload);
    if (!claims.has_value()) {
      return Error("Webkoppeling ongeldig");
    }
    copy.issued[claims->id] =
        Issued{claims->browser, std::string(name), claims->member, claims->expires};
    const identity::Bundle& bundle = *copy.identity.bundle;
    own = Endpoint{copy.identity.id, host_of(copy),     port, copy.identity.service,
                   bundle.root_hash, bundle.namespace_, {}};
    // A failed save returns here, before the grant is copied out, so a browser cannot receive a
    // grant that this bridge has no record of.
    TRY(change.commit());
    grant = issued.to_json();
  }
  bj::array list;
  list.emplace_back(own.to_json());
  for (const Endpoint& other : endpoints(*inner_, own.root, own.namespace_, own.service)) {
    // This bridge is already first in the list, so a known endpoint with its id is skipped. With
    // the limit of 64 known bridges the list holds at most 65.
    if (other.id != own.id) {
      list.emplace_back(other.to_json());
    }
  }
  bj::object answer;
  answer["grant"] = std::move(grant);
  answer["root"] = own.root;
  answer["namespace"] = own.namespace_;
  answer["endpoints"] = std::move(list);
  return answer;
}

Result<bj::value> Service::certificate_request() const {
  auto config = TRY(lock(inner_->config));
  std::string csr = TRY(config->identity.csr());
  bj::object answer;
  answer["id"] = config->identity.id;
  answer["service"] = config->identity.service;
  answer["csr"] = std::move(csr);
  // A bridge without a bundle has no role yet, so the field is absent rather than null.
  if (config->identity.bundle.has_value()) {
    answer["role"] = config->identity.bundle->role;
  }
  if (inner_->local_enabled) {
    local::advertise(answer, config->identity.service);
  }
  return answer;
}

Result<void> Service::install_certificate(identity::Bundle bundle) {
  // The lambda moves out of `bundle`, so it is good for a single call. When the identity refuses
  // the bundle or the save fails, the return keeps the servers running as they were.
  TRY(ConfigChange::apply(*inner_, [&](Config& copy) -> Result<void> {
    return copy.identity.install_at(std::move(bundle), grants::now());
  }));
  stop_servers();  // Both start again with the new certificate.
  return {};
}

}  // namespace morvel_browser_bridge::server
