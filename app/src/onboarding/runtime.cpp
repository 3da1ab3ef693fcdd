/*
 * Runs the band actions asked for over the local onboarding server and judges whether this
 * device's stored online link still works. create() builds the shared lock and slot first, then
 * starts the server with a handler that carries a copy of them. Each request enters local_handler,
 * which takes the band-action guard before it looks at the request and holds it until the chosen
 * operation has answered. existing() stands apart from that path: it reads the link file, compares
 * its origin and asks the service, and changes nothing on disk.
 */
#include <utility>

#include <boost/json.hpp>

#include "app/src/onboarding/files.h"
#include "app/src/onboarding/onboarding.h"
#include "app/src/onboarding/store.h"
#include "app/src/service_origin.h"
#include "base/src/json.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace activity = morvel_browser_bridge::activity;
namespace local = morvel_browser_bridge::onboarding_local;
namespace suite = morvel_network::suite;
using morvel_base::Error;

// Also caps the connect time, since service_get takes the smaller of this and its own connect
// limit.
constexpr std::chrono::seconds kExistingTimeout{10};
// The largest member file "identity" passes on.
constexpr std::size_t kMaxIdentityBytes = 4'095;

// The stored profile wins; the member file is read when there is no profile. A missing, unreadable
// or too large member file all give JSON null, so the asker sees "no identity" and not an error.
// Text that was read but does not parse is an error.
Result<bj::value> identity_answer(const std::filesystem::path& dir) {
  if (const std::optional<suite::Profile> profile = TRY(suite::load(dir))) {
    return bj::object{{"id", profile->device_id},
                      {"member", profile->member},
                      {"applied", true},
                      {"revision", profile->revision}};
  }
  const MemberText member = read_member(dir, kMaxIdentityBytes);
  if (member.found != MemberText::Found::Read) {
    return bj::value(nullptr);
  }
  Result<bj::value> value = morvel_base::json::parse(member.text, kMaxIdentityBytes);
  if (!value.has_value()) {
    return Error("Toestelidentiteit ongeldig");
  }
  // Passed on as parsed: unlike existing_profile, nothing here checks "applied" or the fields.
  return std::move(*value);
}

// The fields are checked in the order browser_id, public_key, name, so the sentence names the
// first one missing. A non-string value counts as missing.
Result<bj::value> bridge_admission(const browser_bridge::Runtime& bridge, const bj::value& input) {
  if (bridge.service() == nullptr) {
    return Error("Webbrug niet gereed");
  }
  const bj::object* object = input.if_object();
  // Gives null for an input that is no object, an absent key and a value of another type, so the
  // callers need one test. The pointer refers into `input`.
  const auto text = [&](std::string_view key) -> const bj::string* {
    const bj::value* found = object == nullptr ? nullptr : object->if_contains(key);
    return found == nullptr ? nullptr : found->if_string();
  };
  const bj::string* browser = text("browser_id");
  if (browser == nullptr) {
    return Error("Toestel ontbreekt");
  }
  const bj::string* key = text("public_key");
  if (key == nullptr) {
    return Error("Sleutel ontbreekt");
  }
  const bj::string* name = text("name");
  if (name == nullptr) {
    return Error("Naam ontbreekt");
  }
  return bridge.service()->onboard_browser(*browser, *key, *name, std::nullopt);
}

}  // namespace

void Runtime::suspend(bool paused) const {
  if (!paused || nearby == nullptr) {
    return;
  }
  // Declared outside the inner block so that the object outlives the slot's lock; destroyed inside
  // it, its teardown would run with the lock held.
  std::unique_ptr<Discovery> dropped;
  {
    auto slot = nearby->lock();
    // A poisoned slot is left as it is, since this method has no way to report a failure.
    if (!slot.has_value()) {
      return;
    }
    dropped = std::move(**slot);
  }
  dropped.reset();  // Withdraws and stops browsing, with the slot's lock released.
}

Result<Runtime> create(const std::filesystem::path& data_dir, const browser_bridge::Runtime& bridge,
                       const std::shared_ptr<activity::Activity>& activity,
                       const SharedController& controller,
                       const std::shared_ptr<morvel_cloud::Service>& cloud,
                       const std::shared_ptr<morvel_peer::Service>& peer) {
  Runtime runtime;
  runtime.data_dir = data_dir;
  runtime.lock = std::make_shared<activity::Lock>(std::string(activity::kSerialPoisoned));
  runtime.nearby = std::make_shared<NearbySlot>(std::string(activity::kSerialPoisoned));
  // Copied after lock and nearby are set but before local is, so the handler shares both while its
  // copy of local stays null. Copying it later would make the server own a handler that owns the
  // server, and neither would be freed.
  const Context context{runtime, Services{data_dir, controller, cloud, peer}, bridge, activity};
  auto handler = [context](const std::string& /*actor*/, const bj::value& body) {
    return local_handler(context, body);
  };
  // Holds the activity weakly, so this callback does not prolong its life. Once the activity is
  // gone, connections are accepted.
  auto accept = [weak = std::weak_ptr<activity::Activity>(activity)] {
    const std::shared_ptr<activity::Activity> held = weak.lock();
    return held == nullptr || !held->sleeping();
  };
  // Started last: a request may arrive as soon as the server runs, and by then the handler has all
  // it needs.
  std::unique_ptr<local::Server> server =
      TRY(local::Server::start_guarded(data_dir, std::move(handler), std::move(accept)));
  runtime.local = std::move(server);
  return runtime;
}

Result<bj::value> local_handler(const Context& context, const bj::value& body) {
  // Read at the start of the request, so the guard is checked against this moment and not against
  // the time the server was created.
  const std::uint64_t epoch = context.activity->epoch();
  // Must stay alive to the end of the function: the operations below run under it, and an unknown
  // op also waits for it.
  const auto held = TRY(context.activity->serialized_guard(*context.runtime.lock, epoch));
  const bj::object* request = body.if_object();
  const bj::value* op = request == nullptr ? nullptr : request->if_contains("op");
  const bj::value* given = request == nullptr ? nullptr : request->if_contains("input");
  // An absent "input" becomes null, which each operation then treats like any other malformed
  // body.
  const bj::value input = given == nullptr ? bj::value(nullptr) : *given;
  if (op != nullptr && op->is_string()) {
    if (op->get_string() == "identity-change") {
      return change_identity(context.services, input);
    }
    if (op->get_string() == "identity") {
      return identity_answer(context.runtime.data_dir);
    }
    if (op->get_string() == "bridge") {
      return bridge_admission(context.bridge, input);
    }
  }
  return Error("Onbekende lokale onboardingactie");
}

Result<bool> existing(const std::filesystem::path& data_dir) {
  std::error_code error;
  (void)std::filesystem::status(data_dir / "cloud.json", error);
  // Any status error, a missing file included, means no link, and the file is not opened.
  if (error) {
    return false;
  }
  const CloudFile file = read_cloud_file(data_dir);
  switch (file.problem) {
    case CloudFile::Problem::Unreadable:
      return Error("Bestaande koppeling niet leesbaar; niets vervangen");
    case CloudFile::Problem::TooLarge:
    case CloudFile::Problem::Invalid:
      return Error("Bestaande koppeling ongeldig; niets vervangen");
    case CloudFile::Problem::None:
      break;
  }
  // A link without a token cannot be accepted by the service, so it counts as none and needs no
  // request.
  if (!file.config.has_value() || !file.config->token.has_value()) {
    return false;
  }
  // Compared before the request, so a token stored for another origin is not sent to this one. A
  // link with no origin at all also differs and is refused.
  if (file.config->origin != std::optional<std::string>(std::string(kServiceOrigin))) {
    return Error("Bestaande koppeling heeft een andere herkomst; niets vervangen");
  }
  // Only the status counts: no byte of the body is taken.
  const ServiceReply reply =
      service_get("/api/bandapp/v1/manifest", *file.config->token, kExistingTimeout, 0);
  switch (reply.kind) {
    case ServiceReply::Kind::NoClient:
      return Error("Internet niet beschikbaar");
    case ServiceReply::Kind::Unreachable:
      return Error(
          "Kan de bestaande koppeling niet controleren. Verbind met internet; niets vervangen.");
    // TooLarge and BrokenOff pass through here together with Answered. With a body limit of 0 an
    // accepted manifest may be reported as too large, yet its 200 still counts below.
    default:
      break;
  }
  if (reply.status >= 200 && reply.status <= 299) {
    return true;
  }
  // The token is no longer accepted, so there is no working link to protect. Other statuses, such
  // as 500, prove nothing about the link and end in a refusal.
  if (reply.status == 401) {
    return false;
  }
  return Error("De bestaande koppeling kon niet worden gecontroleerd. Niets vervangen.");
}

}  // namespace morvel_setlist_app_lib::onboarding
