/*
 * Fetches the leader's library from the online service, reads this device's stored identity and
 * link, and passes requests to the band-mixer app. fresh_store drives the download: it takes the
 * token out of the pairing code, gets the manifest, finds the leader's record there and gets the
 * snapshot that the record names. Both downloads go through get, which turns transport results
 * into sentences, and from there through service_get, which makes the HTTPS request.
 * read_cloud_file sorts the state of the link file so that each caller can word its own refusal.
 */
#include "app/src/onboarding/store.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "app/src/onboarding/files.h"
#include "app/src/service_origin.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/onboarding_local.h"
#include "network/src/companion.h"
#include "network/src/https.h"
#include "network/src/test_transport.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace suite = morvel_network::suite;
namespace local = morvel_browser_bridge::onboarding_local;
using morvel_base::Error;

// get appends its route directly, so the closing slash is needed.
constexpr std::string_view kApiPath = "/api/bandapp/v1/";
constexpr std::chrono::milliseconds kMixPause{100};

// Accepts upper and lower case digits. The cast matters because isxdigit is undefined for a
// negative char, which a byte above 127 can be.
bool hex64(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The text of `key` in `object`, when it is one.
const bj::string* text_at(const bj::value& value, std::string_view key) {
  // The pointer refers into `value`, which must outlive it. A value that is no object, an absent
  // key and a non-string all give null.
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return nullptr;
  }
  const bj::value* found = object->if_contains(key);
  return found == nullptr ? nullptr : found->if_string();
}

// The first device record of `leader` with a current snapshot.
const bj::object* leader_record(const bj::array& devices, std::string_view leader) {
  // A record of the leader without an object under "current" is passed over, so a later record of
  // the same installation can still match. The result points into `devices`.
  for (const bj::value& device : devices) {
    const bj::object* record = device.if_object();
    if (record == nullptr) {
      continue;
    }
    const bj::string* installation = text_at(device, "installation_id");
    const bj::value* current = record->if_contains("current");
    if (installation != nullptr && *installation == leader && current != nullptr &&
        current->is_object()) {
      return record;
    }
  }
  return nullptr;
}

}  // namespace

// The closing "|" ends the origin, so a code for a longer origin that merely begins with this one
// does not match.
std::string code_prefix() { return std::string(kCodeLabel) + std::string(kServiceOrigin) + "|"; }

// Reports how far the request came and leaves the judgement of the status to the caller. `limit`
// bounds the body in bytes, and `timeout` covers the whole exchange.
ServiceReply service_get(std::string_view path, std::string_view token,
                         std::chrono::milliseconds timeout, std::size_t limit) {
  namespace https = morvel_network::https;
  https::Request request;
  request.url = std::string(kServiceOrigin) + std::string(path);
  request.headers = {"Accept: application/json", "Authorization: Bearer " + std::string(token)};
  request.max_body = limit;
  // The smaller of the two, so connecting is not given more time than the whole request has.
  request.connect_timeout = std::min<std::chrono::milliseconds>(timeout, kConnectTimeout);
  request.total_timeout = timeout;
  request.route = https::Route::Direct;
  request.transport = morvel_network::test_transport_from_environment(
      morvel_network::kServicePortVariable, morvel_network::kServiceCaFileVariable);
  https::Response response = https::perform(request);
  ServiceReply reply;
  // Copied for every kind, not just Answered: existing() relies on the status of a reply whose
  // body went over the limit.
  reply.status = response.status;
  switch (response.kind) {
    // Sets nothing, so this case relies on the kind a new ServiceReply starts with.
    case https::Response::Kind::NoClient:
      break;
    case https::Response::Kind::Unreachable:
      reply.kind = ServiceReply::Kind::Unreachable;
      break;
    case https::Response::Kind::TooLarge:
      reply.kind = ServiceReply::Kind::TooLarge;
      break;
    case https::Response::Kind::BrokenOff:
      reply.kind = ServiceReply::Kind::BrokenOff;
      break;
    case https::Response::Kind::Answered:  // Outside 2xx judged by its status alone.
      reply.kind = ServiceReply::Kind::Answered;
      reply.body = std::move(response.body);
      break;
  }
  return reply;
}

// Admits two fixed routes and the "snapshots/" prefix. What follows the prefix is not checked
// here, so the caller must validate it first, as fresh_store does.
Result<bj::value> get(std::string_view route, std::string_view token, std::size_t limit) {
  if (route != "manifest" && route != "pairing" && !route.starts_with("snapshots/")) {
    return Error("Onbekende bibliotheekroute");
  }
  const ServiceReply reply =
      service_get(std::string(kApiPath) + std::string(route), token, kGetTimeout, limit);
  switch (reply.kind) {
    case ServiceReply::Kind::NoClient:
      return Error("Koppelen niet beschikbaar");
    case ServiceReply::Kind::Unreachable:
      return Error("Koppelen heeft internet nodig; bestaande gegevens blijven staan");
    case ServiceReply::Kind::TooLarge:
      return Error("Bibliotheekantwoord te groot");
    case ServiceReply::Kind::BrokenOff:
      return Error("Bibliotheekoverdracht onderbroken");
    case ServiceReply::Kind::Answered:
      break;
  }
  // Tested before parsing, so an error page gives this sentence and not the one for an invalid
  // answer.
  if (reply.status < 200 || reply.status > 299) {
    return Error(
        "De nieuwe online koppeling kon nog niet worden bevestigd. Bestaande gegevens blijven "
        "staan.");
  }
  Result<bj::value> value = morvel_base::json::parse_document(reply.body, limit);
  if (!value.has_value()) {
    return Error("Bibliotheekantwoord ongeldig");
  }
  return std::move(*value);
}

// Writes nothing to disk: each failure returns before the caller has anything to adopt. The order
// of the checks decides which sentence the member sees.
Result<morvel_show_core::CheckedTransfer> fresh_store(const bj::value& delivery) {
  const bj::string* code = text_at(delivery, "code");
  if (code == nullptr) {
    return Error("Apparaatcode ontbreekt");
  }
  const std::string prefix = code_prefix();
  // Checked before any request, so a code made for another origin sends no token out.
  if (!std::string_view(*code).starts_with(prefix)) {
    return Error("Onbekende koppelherkomst");
  }
  // The remainder after the prefix is the token: prefix plus "abc" gives "abc".
  const std::string token(std::string_view(*code).substr(prefix.size()));
  const bj::value manifest = TRY(get("manifest", token, kMaxManifestBytes));
  const bj::object* delivered = delivery.if_object();
  // `delivered` cannot be null here, because text_at found "code" and that requires an object.
  const bj::value* pairing = delivered->if_contains("pairing");
  const bj::string* leader = pairing == nullptr ? nullptr : text_at(*pairing, "leader");
  if (leader == nullptr) {
    return Error("Leider ontbreekt");
  }
  const bj::value* devices =
      manifest.is_object() ? manifest.get_object().if_contains("devices") : nullptr;
  if (devices == nullptr || !devices->is_array()) {
    return Error("Apparatenlijst ontbreekt");
  }
  const bj::object* record = leader_record(devices->get_array(), *leader);
  if (record == nullptr) {
    return Error(
        "De leider heeft nog geen online bibliotheek. Werk de leider eerst bij; bestaande "
        "gegevens blijven staan.");
  }
  const bj::value* id = record->if_contains("id");
  if (id == nullptr || !id->is_string()) {
    return Error("Bibliotheekbron ontbreekt");
  }
  // at() cannot throw here: leader_record returns a record only when "current" is present and an
  // object.
  const bj::string* hash = text_at(record->at("current"), "hash");
  if (hash == nullptr) {
    return Error("Bibliotheekversie ontbreekt");
  }
  // Both values become path segments of the next request. A UUID and 64 hex digits cannot hold a
  // slash or a query sign, so the manifest cannot steer the request to another route.
  if (!uuid(id->get_string()).has_value() || !hex64(*hash)) {
    return Error("Bibliotheekbron ongeldig");
  }
  const std::string route = "snapshots/" + std::string(id->get_string()) + "/" + std::string(*hash);
  bj::value snapshot = TRY(get(route, token, kMaxSnapshotBytes));
  Result<morvel_show_core::sync::Store> store =
      morvel_show_core::sync::Store::from_json(std::move(snapshot));
  if (!store.has_value()) {
    return Error("Bibliotheekpakket ongeldig");
  }
  // A store that parses is not enough; the result is the checked form, or the error of that check.
  return morvel_show_core::CheckedTransfer::check(std::move(*store));
}

// Returns the stored profile, or builds one from an older-style member file and saves it, so a
// call may write to `data_dir`. `installation_id` is used in that second case alone. An empty
// optional means this device has no fixed member yet.
Result<std::optional<suite::Profile>> existing_profile(const std::filesystem::path& data_dir,
                                                       std::string_view installation_id) {
  if (std::optional<suite::Profile> stored = TRY(suite::load(data_dir))) {
    return stored;
  }
  const Error invalid("Bestaande gebruiker ongeldig");
  MemberText member = read_member(data_dir, kMaxProfileMemberBytes);
  // Missing is the one result that means "no member". The others are refused, so a file that is
  // there but cannot be used is not mistaken for a free device.
  switch (member.found) {
    case MemberText::Found::Missing:
      return std::optional<suite::Profile>();
    case MemberText::Found::Unreadable:
      return Error("Bestaande gebruiker niet leesbaar");
    case MemberText::Found::TooLarge:
      return invalid;
    case MemberText::Found::Read:
      break;
  }
  const Result<bj::value> file = morvel_base::json::parse(member.text, kMaxProfileMemberBytes);
  if (!file.has_value()) {
    return invalid;
  }
  const bj::object* object = file->if_object();
  const bj::value* applied = object == nullptr ? nullptr : object->if_contains("applied");
  // A member file whose "applied" is absent, not a boolean or false does not fix a member, so
  // nothing is saved.
  if (applied == nullptr || !applied->is_bool() || !applied->get_bool()) {
    return std::optional<suite::Profile>();
  }
  const bj::string* name = text_at(*file, "member");
  const bj::string* device = text_at(*file, "id");
  suite::Profile profile;
  profile.namespace_ = "morvel";
  // An absent name or id becomes empty text and is left to validate to judge.
  profile.member = name == nullptr ? "" : std::string(*name);
  profile.installation_id = std::string(installation_id);
  profile.device_id = device == nullptr ? "" : std::string(*device);
  // Runs before the save, so a rejected profile does not reach the disk.
  TRY(suite::Profile::validate(profile));
  TRY(suite::save(data_dir, profile));
  return std::optional<suite::Profile>(std::move(profile));
}

// An absent part enters as null, so it differs from empty text: [null,null] and ["",""] hash
// differently. The fixed order keeps origin and token from being exchanged, and the canonical text
// gives equal pairs equal hashes.
std::string fingerprint(const std::optional<std::string>& origin,
                        const std::optional<std::string>& token) {
  bj::array pair;
  pair.emplace_back(origin.has_value() ? bj::value(*origin) : bj::value(nullptr));
  pair.emplace_back(token.has_value() ? bj::value(*token) : bj::value(nullptr));
  return morvel_browser_bridge::identity::hash(morvel_base::json::canonical_text(pair));
}

// A missing file is no problem: `problem` stays None and `config` empty. Callers must therefore
// test both, first the problem and then the config.
CloudFile read_cloud_file(const std::filesystem::path& data_dir) {
  namespace files = morvel_base::files;
  CloudFile file;
  Result<std::optional<std::string>> text =
      files::read_file_if_exists(data_dir / "cloud.json", kMaxCloudFileBytes);
  if (!text.has_value()) {
    // The reader reports failures as sentences, so the size case is recognised by comparing with
    // its constant.
    file.problem = text.error() == files::kTooLarge ? CloudFile::Problem::TooLarge
                                                    : CloudFile::Problem::Unreadable;
    return file;
  }
  if (!text->has_value()) {
    return file;
  }
  // The online library's own reader, so both forms it writes and reads are links here too.
  Result<morvel_cloud::Config> config = morvel_cloud::config::from_text(**text);
  if (!config.has_value()) {
    file.problem = CloudFile::Problem::Invalid;
    return file;
  }
  file.config = std::move(*config);
  return file;
}

Result<std::string> cloud_fingerprint(const std::filesystem::path& data_dir) {
  const CloudFile file = read_cloud_file(data_dir);
  switch (file.problem) {
    case CloudFile::Problem::Unreadable:
      return Error("Koppelstatus niet leesbaar");
    case CloudFile::Problem::TooLarge:
      return Error("Koppelstatus te groot");
    case CloudFile::Problem::Invalid:
      return Error("Koppelstatus ongeldig");
    case CloudFile::Problem::None:
      break;
  }
  if (!file.config.has_value()) {
    // No link file gives the same fingerprint as a link with neither origin nor token.
    return fingerprint(std::nullopt, std::nullopt);
  }
  return fingerprint(file.config->origin, file.config->token);
}

// Blocks the calling thread until the app answers or the wait runs out.
Result<bj::value> mix(const bj::value& body) {
  TRY(morvel_network::companion::ensure(morvel_network::companion::App::sorvane));
  // Taken after ensure, so the time spent starting the app does not count. The monotonic clock
  // keeps a change of the system time from altering the wait.
  const auto deadline = morvel_base::clock::monotonic_now() + kMixWait;
  while (true) {
    // Looked up again in each round, because the endpoint may appear or change while the app is
    // starting.
    const Result<local::Endpoint> endpoint = local::desktop_endpoint("sorvane");
    if (endpoint.has_value() && local::probe(*endpoint).has_value()) {
      // Sent once, after a successful probe. Its error is returned and not retried, so the same
      // request is not delivered twice from here.
      return local::request_as(*endpoint, "native-setlist-onboarding", body);
    }
    // Tested after the attempt, so at least one probe is made even when the wait has already
    // passed.
    if (morvel_base::clock::monotonic_now() >= deadline) {
      return Error(
          "Sorvane is gestart maar nog niet gereed. Open Sorvane en probeer opnieuw; de "
          "Diredadi-koppeling blijft bewaard.");
    }
    std::this_thread::sleep_for(kMixPause);
  }
}

}  // namespace morvel_setlist_app_lib::onboarding
