/*
 * Answers the requests of paired browsers: it checks the link's claims and the shape of the body,
 * then hands the work to the controller or to the peer, output and cloud services.
 * SetlistHandler::call() dispatches by path to show(), samples() and exchange(), while profiles,
 * client files, the watch key and provisioning have entry points of their own. The services are
 * weak pointers upgraded for each request, so one that has gone becomes an error sentence or an
 * empty answer. The controller's lock is held only in short blocks, with the peer and cloud calls
 * outside them. create() ties the relay, handler and bridge service into a Runtime, whose stop()
 * ends them in order.
 */
#include "app/src/browser_bridge.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "app/src/assets.h"
#include "app/src/member_profile.h"
#include "app/src/service_origin.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "browser-bridge/src/stream.h"
#include "core/src/agenda.h"
#include "core/src/following.h"
#include "core/src/leadership.h"
#include "duvo/src/lib.h"

namespace morvel_setlist_app_lib::browser_bridge {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_show_core::following::ShowPosition;
using morvel_show_core::leadership::Leadership;

constexpr std::string_view kNoAccess = "Deze webkoppeling heeft geen toegang tot die functie";
constexpr std::string_view kPeerGone = "Bandverbinding gestopt";
constexpr std::string_view kStopped = "Diredadi gestopt";
// Passed to the controller's lock as its sentence when a request cannot get hold of the
// controller.
constexpr std::string_view kBusy = "Diredadi tijdelijk bezet";
constexpr std::string_view kBadLeadership = "Ongeldige leiderkeuze";
constexpr std::string_view kBadPosition = "Ongeldige nummerpositie";
constexpr std::string_view kAndroidOnly =
    "Bedien Dit toestel (Android-audio) rechtstreeks in de Diredadi-app op Android.";
// The one sample path that a read-only link may use, and that is still answered when the peer
// service refuses permission.
constexpr std::string_view kSamplesStatus = "output/samples_status";
constexpr std::string_view kSamplesPrefix = "output/samples_";
constexpr std::string_view kNotLinked =
    "Duvo werkt via dit bandtoestel, maar dat toestel is niet met de online bibliotheek "
    "gekoppeld.";

// The content types of the browser client's files, by their ending.
struct ClientType {
  std::string_view ending;
  std::string_view type;
};
// The endings are also the list of what may be served: an embedded file whose ending is not here
// gets no answer. The match is on the end of the name, so "/a.json" does not count as ".js".
constexpr std::array kClientTypes = {
    ClientType{".js", "text/javascript; charset=utf-8"},
    ClientType{".css", "text/css; charset=utf-8"},
    ClientType{".html", "text/html; charset=utf-8"},
    ClientType{".txt", "text/plain; charset=utf-8"},
    ClientType{".png", "image/png"},
    ClientType{".webmanifest", "application/json"},
    ClientType{".wasm", "application/wasm"},
};

// Only the exact text "1" counts; unset, "true" or "01" all mean a normal run.
bool headless() {
  const char* value = std::getenv("MORVEL_SHOW_HEADLESS");
  return value != nullptr && std::string_view(value) == "1";
}

// Whether `object` holds no key outside `allowed`.
bool only_keys(const bj::object& object, std::initializer_list<std::string_view> allowed) {
  // An empty object passes, so a caller that needs a key has to check for it separately.
  for (const auto& entry : object) {
    if (std::find(allowed.begin(), allowed.end(), entry.key()) == allowed.end()) {
      return false;
    }
  }
  return true;
}

// "expected" as a leadership record: none when it is absent or null.
Result<std::optional<Leadership>> optional_leadership(const bj::object& body) {
  const bj::value* expected = body.if_contains("expected");
  if (expected == nullptr || expected->is_null()) {
    return std::optional<Leadership>();
  }
  // A record that is present but malformed is an error, not "none", so a caller cannot mistake it
  // for a body that named no leadership.
  Result<Leadership> read = Leadership::from_json(*expected);
  if (!read.has_value()) {
    return Error(std::string(kBadLeadership));
  }
  return std::optional<Leadership>(std::move(*read));
}

// Copies value[outer][inner], and gives null as soon as a step is missing or is not an object.
// With {"network": {"id": "a"}}, the pair "network", "id" gives "a"; with {"network": 3} it gives
// null.
bj::value member_or_null(const bj::value& value, std::string_view outer, std::string_view inner) {
  const bj::object* object = value.if_object();
  const bj::value* found = object != nullptr ? object->if_contains(outer) : nullptr;
  const bj::object* nested = found != nullptr ? found->if_object() : nullptr;
  const bj::value* leaf = nested != nullptr ? nested->if_contains(inner) : nullptr;
  return leaf != nullptr ? *leaf : bj::value();
}

// The name the peer status gives the device `source`: its own name when it is this device,
// else the first known band device of that id; "Bandapparaat" when none has a text name.
bj::value source_name(const bj::value& status, const std::string& source) {
  const bj::value fallback("Bandapparaat");
  const bj::object* object = status.if_object();
  if (object == nullptr) {
    return fallback;
  }
  const bj::value* name = nullptr;
  // The device's own id is tried first. When it matches, the peers are not searched, even if its
  // name is missing or is not text; the fallback is then the answer.
  if (const bj::value* id = object->if_contains("id");
      id != nullptr && id->is_string() && id->get_string() == source) {
    name = object->if_contains("name");
  } else if (const bj::value* peers = object->if_contains("peers"); peers && peers->is_array()) {
    for (const bj::value& peer : peers->get_array()) {
      const bj::object* entry = peer.if_object();
      const bj::value* peer_id = entry != nullptr ? entry->if_contains("id") : nullptr;
      if (peer_id != nullptr && peer_id->is_string() && peer_id->get_string() == source) {
        // The first peer with this id decides: a later entry with the same id is not tried when
        // this one has no usable name.
        name = entry->if_contains("name");
        break;
      }
    }
  }
  return name != nullptr && name->is_string() ? *name : fallback;
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text.has_value()) {
    morvel_base::json::append_string(out, *text);
  } else {
    // The bare word, without quotes, so that no value stays distinct from the text "null".
    out += "null";
  }
}

// The compact text of `stamped` (as StampedPosition::to_text writes it), appended without
// building a JSON tree: the watch key carries it five times a second.
void append_stamped(std::string& out, const morvel_show_core::following::StampedPosition& stamped) {
  // The literals fix the order of the keys, so equal positions give equal text. Session "s",
  // sequence 7, current "a", no set and index 2 become
  // {"session":"s","sequence":7,"position":{"current":"a","set":null,"index":2}}.
  out += R"({"session":)";
  morvel_base::json::append_string(out, stamped.session);
  out += R"(,"sequence":)";
  out += std::to_string(stamped.sequence);
  out += R"(,"position":{"current":)";
  append_optional_text(out, stamped.position.current);
  out += R"(,"set":)";
  append_optional_text(out, stamped.position.set);
  out += R"(,"index":)";
  out += stamped.position.index.has_value() ? std::to_string(*stamped.position.index) : "null";
  out += "}}";
}

// The bridge's sink of one request, as the relay sends through it.
class BridgeSink final : public morvel_duvo::web::Sink {
 public:
  // Adapts the bridge's sink to the interface the relay expects. The shared pointer keeps the
  // bridge's sink alive for as long as the relay holds this object.
  explicit BridgeSink(std::shared_ptr<morvel_browser_bridge::stream::DuvoSink> sink)
      : sink_(std::move(sink)) {}
  bool event(std::string_view name, bj::value data) override {
    return sink_->event(name, std::move(data));
  }
  bool cancelled() const override { return sink_->cancelled(); }

 private:
  const std::shared_ptr<morvel_browser_bridge::stream::DuvoSink> sink_;
};

}  // namespace

// The four services are stored weakly, so the handler does not prolong their lives; the relay is
// shared and lives at least as long as the handler.
SetlistHandler::SetlistHandler(std::filesystem::path data_dir,
                               std::weak_ptr<GuardedController> controller,
                               std::weak_ptr<morvel_peer::Service> peer,
                               std::weak_ptr<morvel_cloud::Service> cloud,
                               std::weak_ptr<morvel_output::Service> output,
                               std::shared_ptr<morvel_duvo::web::Relay> relay)
    : data_dir_(std::move(data_dir)),
      controller_(std::move(controller)),
      peer_(std::move(peer)),
      cloud_(std::move(cloud)),
      output_(std::move(output)),
      relay_(std::move(relay)) {}

std::optional<server::Asset> SetlistHandler::local_asset(std::string_view path) const {
  // Built once from the program's own table; every answer is a copy of its bytes.
  static const Result<assets::Assets> client = assets::Assets::create(assets::browser_client());
  // The table is built on the first call and its result is kept, so a failure there leaves every
  // later request without a client file too.
  if (!client.has_value() || !path.starts_with('/')) {
    return std::nullopt;
  }
  // Only the bare "/" stands for the index page; a longer path ending in a slash is looked up as
  // it is.
  const std::string_view name = path == "/" ? "/index.html" : path;
  const assets::Embedded* entry = client->find(name);
  const auto type = std::find_if(kClientTypes.begin(), kClientTypes.end(),
                                 [&](const ClientType& t) { return name.ends_with(t.ending); });
  // Both tests come before the unpacking, so an unknown name takes no lock and adds nothing to the
  // map.
  if (entry == nullptr || type == kClientTypes.end()) {
    return std::nullopt;
  }
  // Each file is unpacked once: the WebAssembly core alone takes milliseconds to unpack,
  // which every browser of the band would otherwise wait for on every load. The client's
  // files together are a few megabytes.
  static std::mutex unpacking;
  // The transparent comparison lets find() take the string_view directly, without building a
  // string for each request.
  static std::map<std::string, std::string, std::less<>> unpacked;
  // Held through the unpacking as well: two browsers asking for the same new file at once cause
  // one unpacking, and the second finds the result. The price is that requests for other files
  // wait meanwhile.
  const std::lock_guard held(unpacking);
  auto found = unpacked.find(name);
  if (found == unpacked.end()) {
    Result<std::string> bytes = assets::decompress(*entry);
    if (!bytes.has_value()) {
      // A failure is not stored, so the next request for this file tries again.
      return std::nullopt;
    }
    found = unpacked.emplace(std::string(name), std::move(bytes).value()).first;
  }
  return server::Asset{std::string(type->type), found->second};
}

std::vector<std::string> SetlistHandler::features() const {
  std::vector<std::string> features{"usb-samples-1", "show-mode-1", "show-mode-2", "agenda-1"};
  // The assistant only while its relay can reach the service for this device.
  if (relay_ != nullptr && relay_->available()) {
    features.emplace_back("duvo-1");
  }
  return features;
}

Result<void> SetlistHandler::duvo(
    std::shared_ptr<morvel_browser_bridge::stream::DuvoRequest> request,
    std::shared_ptr<morvel_browser_bridge::stream::DuvoSink> sink) {
  if (relay_ == nullptr || request == nullptr || sink == nullptr) {
    return Error("Duvo-web is niet beschikbaar via dit toestel");
  }
  // The fields are moved out of the shared request, so whoever else holds it must not read them
  // after this call.
  morvel_duvo::web::Request relayed{std::move(request->claims), std::move(request->name),
                                    std::move(request->path), std::move(request->body)};
  return morvel_duvo::web::Relay::start(relay_, std::move(relayed),
                                        std::make_shared<BridgeSink>(std::move(sink)));
}

// Without an assistant relay there are no conversations to forget or pause.
void SetlistHandler::duvo_grants(std::string_view issuer, const std::vector<std::string>& ids) {
  if (relay_ != nullptr) {
    relay_->retain(issuer, ids);
  }
}

void SetlistHandler::duvo_revoke(std::string_view issuer, std::string_view id) {
  if (relay_ != nullptr) {
    relay_->revoke(issuer, id);
  }
}

void SetlistHandler::duvo_pause(bool paused) {
  if (relay_ != nullptr) {
    relay_->suspend(paused);
  }
}

// Two kinds of missing name are kept apart: a controller that has gone or cannot be locked gives
// the fallback name, while an identity without a text name gives an empty string.
std::string SetlistHandler::name() const {
  const std::shared_ptr<GuardedController> controller = controller_.lock();
  if (controller == nullptr) {
    return std::string(kFallbackName);
  }
  Result<GuardedController::Locked> held = controller->lock(kBusy);
  if (!held.has_value()) {
    return std::string(kFallbackName);
  }
  const bj::value identity = (*held)->device_identity();
  const bj::value* name = identity.is_object() ? identity.as_object().if_contains("name") : nullptr;
  return name != nullptr && name->is_string() ? std::string(name->get_string()) : std::string();
}

std::optional<server::Provisioning> SetlistHandler::provisioning() const {
  // A headless run offers no provisioning, even when the online library is linked and a token
  // exists.
  if (headless()) {
    return std::nullopt;
  }
  const std::shared_ptr<morvel_cloud::Service> cloud = cloud_.lock();
  std::optional<std::string> token = cloud != nullptr ? cloud->bridge_token() : std::nullopt;
  if (!token.has_value()) {
    return std::nullopt;
  }
  return server::Provisioning{std::move(*token), "library"};
}

std::optional<std::string> SetlistHandler::watch_key() const {
  // The peer service first, without the controller's lock: it may take that lock itself.
  const std::shared_ptr<morvel_peer::Service> peer = peer_.lock();
  if (peer == nullptr) {
    return std::nullopt;
  }
  // The position has two levels: a failed read ends in no key at all, while a successful read
  // without a position is written as null below.
  auto position = peer->browser_position();
  Result<bj::value> leadership = peer->browser_leadership();
  if (!position.has_value() || !leadership.has_value()) {
    return std::nullopt;
  }
  const std::shared_ptr<GuardedController> controller = controller_.lock();
  if (controller == nullptr) {
    return std::nullopt;
  }
  // Written straight as the compact text of [digest, position, leadership, agenda stamp]:
  // the watch loop asks five times a second.
  std::string key = "[";
  {
    // One lock covers both the digest and the agenda stamp, so they describe the same state of the
    // controller. The position and leadership were read just before and may be slightly older.
    Result<GuardedController::Locked> held = controller->lock(kBusy);
    if (!held.has_value()) {
      return std::nullopt;
    }
    morvel_base::json::append_string(key, (*held)->revision_digest());
    key += ',';
    // Each of the four places is filled, with null when there is nothing, so a value cannot shift
    // into its neighbour's place. Digest "d", no position, leadership L and no agenda give
    // ["d",null,L,null].
    if (position->has_value()) {
      key += '[';
      morvel_base::json::append_string(key, (*position)->first);
      key += ',';
      append_stamped(key, (*position)->second);
      key += ']';
    } else {
      key += "null";
    }
    key += ',';
    morvel_base::json::append_record(key, *leadership);
    key += ',';
    // Only the stamp is read: the cache's events are not copied.
    if (const std::optional<morvel_show_core::agenda::Cache>& cache =
            (*held)->data().online_agenda) {
      morvel_base::json::append_string(key, cache->fetched_at);
    } else {
      key += "null";
    }
  }
  key += ']';
  return key;
}

Result<bj::value> SetlistHandler::member_profile(const grants::Claims& claims,
                                                 const local_access::LocalAccess& ticket,
                                                 const bj::value& body) {
  // A personal link is a read-only setlist link that names no member. A writable link is refused
  // here, although call() accepts it.
  if (claims.service != "setlist" || claims.writable || claims.member.has_value()) {
    return Error("Alleen een persoonlijke Diredadi-koppeling heeft profieltoegang");
  }
  const std::shared_ptr<morvel_cloud::Service> cloud = cloud_.lock();
  // The token is fetched anew for each request, so linking or unlinking the online library takes
  // effect without a restart.
  const std::optional<std::string> token = cloud != nullptr ? cloud->bridge_token() : std::nullopt;
  if (!token.has_value()) {
    return Error(
        "Online bibliotheek niet gekoppeld; persoonlijke instellingen blijven lokaal bewaard");
  }
  return profile_request(claims, *token, ticket, body);
}

Result<bj::value> SetlistHandler::profile_request(const grants::Claims& claims,
                                                  std::string_view token,
                                                  const local_access::LocalAccess& ticket,
                                                  const bj::value& body) const {
  // The member comes from the profile itself: the link names only its namespace.
  return member_profile::request(data_dir_, kServiceOrigin, token, "", claims.namespace_, &ticket,
                                 body);
}

// Exchanges a personal profile through the peer service. The checks run from the link to the
// ticket, then the snapshot key, the online token, the identity and the snapshot's owner; the peer
// service is reached only after all of them pass.
Result<bj::value> SetlistHandler::member_profile_lan(
    const grants::Claims& claims, const std::optional<local_access::LocalAccess>& ticket,
    const bj::value& body) {
  if (claims.service != "setlist" || claims.writable || claims.member.has_value()) {
    return Error("Alleen een persoonlijke Diredadi-koppeling heeft offline profieltoegang");
  }
  if (!ticket.has_value()) {
    return Error("Lokaal Diredaditicket ontbreekt");
  }
  Result<local_access::LocalClaims> local = ticket->claims();
  if (!local.has_value()) {
    return Error("Lokaal Diredaditicket ongeldig");
  }
  // The ticket must agree with the link on namespace, browser and issuer together. Without these
  // comparisons, a ticket made for one link would open the profile exchange for another.
  if (local->service != "setlist" || local->member != "library" || local->writable ||
      local->namespace_ != claims.namespace_ || local->browser != claims.browser ||
      local->issuer != claims.issuer) {
    return Error("Diredaditicket hoort niet bij deze koppeling");
  }
  const bj::object* fields = body.if_object();
  const bj::value* snapshot = fields != nullptr ? fields->if_contains("snapshot") : nullptr;
  // The key has to be present, but its value may be null: a missing key is an error, while null
  // asks for an exchange without a snapshot to hand in.
  if (snapshot == nullptr) {
    return Error("Profielsnapshot ontbreekt");
  }
  const std::shared_ptr<morvel_cloud::Service> cloud = cloud_.lock();
  const std::optional<std::string> token = cloud != nullptr ? cloud->bridge_token() : std::nullopt;
  if (!token.has_value()) {
    return Error("Online bibliotheek niet gekoppeld; profiel blijft lokaal");
  }
  Result<std::pair<std::string, std::string>> identity =
      member_profile::cached_identity(data_dir_, *token, *ticket);
  if (!identity.has_value()) {
    // When the cache gives no identity, one GET goes to the online profile service and the cache
    // is read again. The second read relies on that request having filled it; a failed request
    // returns its own error at once.
    TRY(profile_request(claims, *token, *ticket, bj::value({{"method", "GET"}})));
    identity = member_profile::cached_identity(data_dir_, *token, *ticket);
    if (!identity.has_value()) {
      return Error(std::move(identity).error());
    }
  }
  const auto& [namespace_, member] = *identity;
  // The ticket was compared with the link above; this compares the identity found for it, which
  // comes from the cache and could name another namespace.
  if (namespace_ != claims.namespace_) {
    return Error("Profielnamespace hoort niet bij deze koppeling");
  }
  std::optional<bj::value> entry;
  if (!snapshot->is_null()) {
    const bj::object* given = snapshot->if_object();
    const bj::value* ns = given != nullptr ? given->if_contains("namespace") : nullptr;
    const bj::value* who = given != nullptr ? given->if_contains("member") : nullptr;
    // Both namespace and member must be text and equal to the identity. Checking one alone would
    // let a snapshot of another member in the same namespace through.
    if (ns == nullptr || !ns->is_string() || ns->get_string() != namespace_ || who == nullptr ||
        !who->is_string() || who->get_string() != member) {
      return Error("Profielsnapshot hoort bij een andere persoonlijke gebruiker");
    }
    entry = *snapshot;
  }
  const std::shared_ptr<morvel_peer::Service> peer = peer_.lock();
  if (peer == nullptr) {
    return Error("Lokale profieluitwisseling niet beschikbaar");
  }
  // The entry is still empty here when the snapshot was null.
  return peer->member_profile_exchange(namespace_, member, entry);
}

Result<bj::value> SetlistHandler::call(const grants::Claims& claims, std::string_view path,
                                       bj::value body, const std::optional<std::string>&) {
  // Five is the length of "show/", the shortest prefix tested below, so a shorter path cannot
  // match anything. A link that names a member is refused for all paths.
  if (claims.service != "setlist" || claims.member.has_value() || path.size() < 5) {
    return Error(std::string(kNoAccess));
  }
  if (path.starts_with("show/")) {
    return show(claims, path, body);
  }
  if (path.size() >= kSamplesPrefix.size() && path.starts_with(kSamplesPrefix)) {
    // This handler and exchange() take the body by value because they change it: samples() erases
    // a key and exchange() moves the store out. show() only reads, so it gets a reference.
    return samples(claims, path, std::move(body));
  }
  if (path == "library/exchange") {
    return exchange(claims, std::move(body));
  }
  return Error(std::string(kNoAccess));
}

Result<bj::value> SetlistHandler::show(const grants::Claims& claims, std::string_view path,
                                       const bj::value& body) const {
  const std::shared_ptr<morvel_peer::Service> peer = peer_.lock();
  if (peer == nullptr) {
    return Error(std::string(kPeerGone));
  }
  const bj::object* fields = body.if_object();
  if (path == "show/mode") {
    const bj::value* mode = fields != nullptr ? fields->if_contains("mode") : nullptr;
    // The order matters: a mode that was found proves that the body is an object, which makes it
    // right to dereference the fields in the last test.
    if (mode == nullptr || !mode->is_string() || !only_keys(*fields, {"mode", "expected"})) {
      return Error("Ongeldige volgkeuze");
    }
    const std::optional<Leadership> expected = TRY(optional_leadership(*fields));
    // Only the type of the mode was checked here; which texts are valid modes is left to the peer
    // service.
    const bj::value state =
        TRY(peer->web_show_mode(claims.browser, std::string_view(mode->get_string()), expected));
    // Just two values of the returned state go to the browser, each null when the state has no
    // "network" object or lacks that member.
    return bj::value({{"leadership", member_or_null(state, "network", "leadership")},
                      {"source", member_or_null(state, "network", "id")}});
  }
  if (path == "show/position") {
    if (fields == nullptr || !only_keys(*fields, {"expected", "position"})) {
      return Error(std::string(kBadPosition));
    }
    const std::optional<Leadership> expected = TRY(optional_leadership(*fields));
    // Unlike a mode change, where "expected" may be left out, setting a position requires it:
    // absent and null are both refused.
    if (!expected.has_value()) {
      return Error(std::string(kBadLeadership));
    }
    const bj::value* given = fields->if_contains("position");
    // A missing position becomes the same error as a malformed one, so the single check below
    // covers both.
    Result<ShowPosition> position =
        given != nullptr ? ShowPosition::from_json(*given) : Error(std::string(kBadPosition));
    if (!position.has_value()) {
      return Error(std::string(kBadPosition));
    }
    return peer->web_show_position(claims.browser, *expected, *position);
  }
  return Error(std::string(kNoAccess));
}

Result<bj::value> SetlistHandler::samples(const grants::Claims& claims, std::string_view path,
                                          bj::value body) const {
  const std::shared_ptr<morvel_output::Service> output = output_.lock();
  if (output == nullptr) {
    return Error(std::string(kStopped));
  }
  const bool status = path == kSamplesStatus;
  bj::object* fields = body.if_object();
  const bj::value* route = fields != nullptr ? fields->if_contains("route") : nullptr;
  // Refused before anything else, for status requests too: the download path whatever its body,
  // and any sample path whose body asks for the "device" route.
  if (path == "output/samples_download" ||
      (route != nullptr && route->is_string() && route->get_string() == "device")) {
    return Error(std::string(kAndroidOnly));
  }
  if (!status) {
    // A command need not name a route, so the output service's own route is asked as well. Status
    // skips this block and stays available to read-only links.
    const bool on_device = TRY(output->sample_device_route());
    if (on_device) {
      return Error(std::string(kAndroidOnly));
    }
    if (!claims.writable) {
      return Error("Deze koppeling kan samples niet bedienen");
    }
  }
  const std::shared_ptr<morvel_peer::Service> peer = peer_.lock();
  if (peer == nullptr) {
    return Error(std::string(kPeerGone));
  }
  // Stays empty when the body is not an object or names no leadership. A malformed record ends the
  // request here, even for status.
  std::optional<Leadership> expected;
  if (fields != nullptr) {
    std::optional<Leadership> read = TRY(optional_leadership(*fields));
    expected = std::move(read);
  }
  const Result<void> permission = peer->web_output_permission(claims.browser, expected);
  // A refusal stops commands only. Status continues, and the refusal is written into its answer
  // further down.
  if (!permission.has_value() && !status) {
    return Error(permission.error());
  }
  // Tested after the permission, so a command without permission gets that error first, whatever
  // its body looks like.
  if (fields == nullptr) {
    return Error("Ongeldige samplebediening");
  }
  // The key served the permission check above; the output service gets the body without it.
  fields->erase("expected");
  bj::value answer = TRY(output->api(path, body));
  // The output service does not report this browser's missing permission in its own answer, so it
  // is added here: {"settings": {"can_start": true}} goes out with "can_start" false and a
  // "permission_error". An answer that is not an object passes unchanged.
  if (status && !permission.has_value()) {
    bj::object* object = answer.if_object();
    if (object != nullptr) {
      // The index operator inserts null when the key is missing, so one test covers both a missing
      // and a malformed "settings", and the two writes below have an object to go into.
      bj::value& settings = (*object)["settings"];
      if (!settings.is_object()) {
        settings = bj::object();
      }
      settings.as_object()["can_start"] = false;
      settings.as_object()["permission_error"] =
          "Volgen en Zelf bedienen kunnen geen samples starten; alleen de gekozen leider kan dat.";
    }
  }
  return answer;
}

// One round trip of the whole library: takes in the browser's store if it sent one, then returns
// the digest, the store and agenda where the browser's copies differ, and who is sharing which
// position.
Result<bj::value> SetlistHandler::exchange(const grants::Claims& claims, bj::value body) const {
  bj::object* fields = body.if_object();
  if (fields == nullptr || !only_keys(*fields, {"store", "agenda_at", "digest"})) {
    return Error(std::string(kNoAccess));
  }
  bj::value* store = fields->if_contains("store");
  // A store that is null or not text counts as none, so a read-only link can still use this path
  // to fetch.
  const bool sends = store != nullptr && store->is_string();
  if (sends && !claims.writable) {
    return Error("Deze webkoppeling kan alleen lezen en volgen");
  }
  // The size is counted in bytes: 6,291,456 is accepted and 6,291,457 is refused, before anything
  // is imported.
  if (sends && store->get_string().size() > kMaxStore) {
    return Error("Bibliotheekpakket is te groot");
  }
  // The store moves into the import's body: a library of megabytes is never copied here.
  std::optional<bj::value> import;
  if (sends) {
    import.emplace(bj::object{{ "text", std::move(*store) }});
  }
  const std::shared_ptr<morvel_peer::Service> peer = peer_.lock();
  if (peer == nullptr) {
    return Error(std::string(kPeerGone));
  }
  // As for the watch key, the peer service is asked before the controller is locked, because it
  // may take that lock itself.
  const auto position = TRY(peer->browser_position());
  const bj::value status = TRY(peer->status());
  const bj::value leadership = status.is_object() && status.as_object().contains("leadership")
                                   ? status.as_object().at("leadership")
                                   : bj::value();
  const std::shared_ptr<GuardedController> controller = controller_.lock();
  if (controller == nullptr) {
    return Error(std::string(kStopped));
  }
  std::string after;
  bj::value exported;
  bj::value agenda;
  bool changed = false;
  {
    // One lock spans import, digests, export and agenda. Nothing can change the library in
    // between, so the returned digest belongs to the returned store, and a difference from the
    // first digest comes from this import.
    auto held = TRY(controller->lock(kBusy));
    const std::string before = held->revision_digest();
    if (import.has_value()) {
      // A failed import ends the request here: nothing is exported and no sync is asked for.
      TRY(held->api("sync/import_text", *import));
    }
    after = held->revision_digest();
    changed = after != before;
    const bj::value* digest = fields->if_contains("digest");
    // Compared with the digest after the import. A browser that names "d1" and whose import leads
    // to "d2" gets the merged store back; if it names "d2" next time and nothing has changed,
    // "store" is null. A missing or non-text digest always gets the store.
    if (digest == nullptr || !digest->is_string() || digest->get_string() != after) {
      bj::value text = TRY(held->api("sync/export_text", bj::object()));
      exported = std::move(text);
    }
    // Without this key the browser is not asking for the agenda, and "agenda" stays null.
    if (const bj::value* agenda_at = fields->if_contains("agenda_at")) {
      const std::optional<morvel_show_core::agenda::Cache>& cache = held->data().online_agenda;
      // Text is current when it equals the cached stamp; any other value, such as null, is current
      // only when there is no cache. So "t1" against a cache of "t2" sends the cache, and null
      // against no cache sends nothing.
      const bool current = agenda_at->is_string()
                               ? cache.has_value() && cache->fetched_at == agenda_at->get_string()
                               : !cache.has_value();
      if (!current && cache.has_value()) {
        agenda = cache->to_json();
      }
    }
  }
  // Done once the lock is released, and only when the digest moved: importing a store that changes
  // nothing starts no sync.
  if (changed) {
    peer->request_sync();
    if (const std::shared_ptr<morvel_cloud::Service> cloud = cloud_.lock()) {
      cloud->request_sync();
    }
  }
  bj::object answer;
  answer["digest"] = after;
  answer["store"] = std::move(exported);
  // Without a shared position, "source" and "position" are null, "sharing" is false and
  // "source_name" is the general device name.
  answer["source"] = position.has_value() ? bj::value(position->first) : bj::value();
  answer["position"] = position.has_value() ? position->second.to_json() : bj::value();
  answer["sharing"] = position.has_value();
  answer["source_name"] =
      position.has_value() ? source_name(status, position->first) : bj::value("Bandapparaat");
  answer["leadership"] = leadership;
  answer["agenda"] = std::move(agenda);
  return answer;
}

Result<AssistantTarget> assistant_target(const std::weak_ptr<GuardedController>& controller,
                                         const std::weak_ptr<morvel_cloud::Service>& cloud) {
  // Read in a block of its own, so the controller's lock is released before the cloud service is
  // asked for its token.
  std::string device_name;
  {
    const std::shared_ptr<GuardedController> shared = controller.lock();
    if (shared == nullptr) {
      return Error(std::string(kStopped));
    }
    // A lock that fails gives the same sentence as a controller that has gone; the assistant does
    // not tell the two apart.
    Result<GuardedController::Locked> held = shared->lock(kStopped);
    if (!held.has_value()) {
      return Error(std::string(kStopped));
    }
    const bj::value identity = (*held)->device_identity();
    const bj::value* name =
        identity.is_object() ? identity.as_object().if_contains("name") : nullptr;
    device_name = name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
  }
  // The developer origin goes first and needs no link to the online library. If it is set but its
  // token is missing or not UTF-8, that is an error; there is no falling back to the service
  // origin.
  if (std::optional<std::string> origin = morvel_duvo::dev_origin()) {
    const char* token = std::getenv("MORVEL_DUVO_DEV_TOKEN");
    if (token == nullptr || !morvel_base::text::is_utf8(token)) {
      return Error("Duvo-testbackend mist een code");
    }
    return AssistantTarget{std::move(*origin), token, std::move(device_name)};
  }
  const std::shared_ptr<morvel_cloud::Service> online = cloud.lock();
  std::optional<std::string> token = online != nullptr ? online->bridge_token() : std::nullopt;
  if (!token.has_value()) {
    return Error(std::string(kNotLinked));
  }
  return AssistantTarget{std::string(kServiceOrigin), std::move(*token), std::move(device_name)};
}

Result<bj::value> Runtime::api(std::string_view action, bj::value body) const {
  if (service_ != nullptr) {
    return service_->api(action, std::move(body));
  }
  // Without a service, status is still a successful answer with the reason in "error", while other
  // actions fail with that same reason.
  if (action == "bridge/status") {
    return bj::value(
        {{"ready", false}, {"enabled", false}, {"error", error_}, {"devices", bj::array()}});
  }
  return Error(error_);
}

std::shared_ptr<morvel_duvo::web::Relay> make_relay(
    const std::filesystem::path& data_dir, const std::weak_ptr<GuardedController>& controller,
    const std::weak_ptr<morvel_cloud::Service>& cloud) {
  // The callback captures copies of the weak pointers, so a relay that keeps it does not keep the
  // controller or cloud service alive. Each call works out the target afresh, with the device name
  // and token of that moment.
  Result<std::shared_ptr<morvel_duvo::web::Relay>> relay = morvel_duvo::web::Relay::create(
      data_dir, "setlist", [controller, cloud]() -> Result<morvel_duvo::web::Target> {
        AssistantTarget target = TRY(assistant_target(controller, cloud));
        return morvel_duvo::web::Target{std::move(target.origin), std::move(target.token),
                                        std::move(target.device_name)};
      });
  // The reason for a failure is dropped: callers only see null, and the handler then leaves the
  // assistant out of its features.
  return relay.has_value() ? std::move(relay).value() : nullptr;
}

Runtime create(const std::filesystem::path& data_dir,
               const std::shared_ptr<GuardedController>& controller,
               const std::shared_ptr<morvel_peer::Service>& peer,
               const std::shared_ptr<morvel_cloud::Service>& cloud,
               const std::shared_ptr<morvel_output::Service>& output) {
  // Made before the handler, which takes it at construction. The Runtime keeps a second reference
  // so that stop() can reach it.
  std::shared_ptr<morvel_duvo::web::Relay> relay = make_relay(data_dir, controller, cloud);
  auto handler = std::make_shared<SetlistHandler>(data_dir, controller, peer, cloud, output, relay);
  std::optional<boost::asio::ip::tcp::endpoint> bind;
  // The address is used only in a headless run; in a normal run the variable has no effect and the
  // service gets no bind address.
  if (const char* address = std::getenv("MORVEL_BROWSER_TEST_BIND");
      address != nullptr && headless()) {
    bind = server::parse_socket_address(address);
  }
  Result<std::unique_ptr<server::Service>> service = server::Service::create(
      "setlist", data_dir / "browser-bridge.json", std::move(handler), bind);
  if (!service.has_value()) {
    return Runtime(service.error());
  }
  return Runtime(std::shared_ptr<server::Service>(std::move(*service)), std::move(relay));
}

void Runtime::stop() const {
  // create() hands over a relay only together with a service, so without a service there is no
  // relay to end either.
  if (service_ == nullptr) {
    return;
  }
  // The service goes first, so that it has stopped serving browsers before the relay behind its
  // handler ends its maintenance.
  service_->stop();
  if (relay_ != nullptr) {
    relay_->stop_maintenance();
  }
}

}  // namespace morvel_setlist_app_lib::browser_bridge
