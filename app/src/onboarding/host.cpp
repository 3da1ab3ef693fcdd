/*
 * Carries out one band-management request: it takes the sync token, does the local work that must
 * come first, asks the onboarding service, then adapts the answer for the page. Revoking withdraws
 * a local grant before the service call, and approving puts a delivery into the input that is
 * sent. Status, invite and log change the answer afterwards. A failed step ends the request at
 * once, so a failure in the local preparation means the service is not asked for the operation.
 */
#include "app/src/onboarding/host.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "app/src/onboarding/files.h"
#include "app/src/onboarding/store.h"
#include "browser-bridge/src/onboarding.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace service = morvel_browser_bridge::onboarding;
using morvel_base::Error;

// The operation name is handed to the service call as it stands, so this list decides which names
// can get there. A new operation has to be added here as well as handled in host().
constexpr std::array<std::string_view, 7> kOperations = {
    "status", "invite", "accept-request", "approve", "revoke", "log", "cleanup-preview"};

// A value that is no object, a missing key and a non-string all give "", so the comparisons below
// simply fail to match and need no separate checks.
std::string text_or_empty(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object == nullptr ? nullptr : object->if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
}

// The id is passed on with whatever JSON type it has, and as null when absent; nothing here checks
// its form.
bj::value id_of(const bj::value& input) {
  const bj::object* object = input.if_object();
  const bj::value* id = object == nullptr ? nullptr : object->if_contains("id");
  return id == nullptr ? bj::value(nullptr) : *id;
}

Result<bj::value> detail(const std::string& token, const bj::value& input) {
  return service::http("detail", token, bj::object{{"id", id_of(input)}});
}

// A grant this device or the mixer app issued to a joined device goes before the service
// forgets the device.
Result<void> revoke_locally(const Context& context, const std::string& token,
                            const bj::value& input) {
  // The record is fetched from the service, so the grant and its kind come from there and not from
  // the page's input.
  const bj::value record = TRY(detail(token, input));
  const bj::object* object = record.if_object();
  const bj::value* grant = object == nullptr ? nullptr : object->if_contains("web_grant");
  // Without a grant string there is nothing to withdraw locally, and the revocation goes on to the
  // service.
  if (grant == nullptr || !grant->is_string()) {
    return {};
  }
  if (text_or_empty(record, "service") == "setlist") {
    TRY(context.bridge.api("bridge/revoke", bj::object{{"id", *grant}}));
  } else {
    TRY(mix(bj::object{{"op", "revoke"}, {"input", bj::object{{"id", *grant}}}}));
  }
  return {};
}

// The delivery of an approval, for requests this device or the mixer app admits.
Result<void> prepare_approval(const Context& context, const std::string& token, bj::value& input) {
  const bj::value record = TRY(detail(token, input));
  // Checked before a delivery is made, so a request already handled elsewhere does not get new
  // access.
  if (text_or_empty(record, "state") != "pending") {
    return Error("Koppelverzoek is intussen veranderd");
  }
  const std::string kind = text_or_empty(record, "service");
  // A native device needs no delivery from the bridge or the mixer app; its input goes to the
  // service unchanged.
  if (kind == "native") {
    return {};
  }
  bj::value delivery;
  if (kind == "setlist") {
    if (context.bridge.service() == nullptr) {
      return Error("Webbrug niet gereed");
    }
    delivery = TRY(context.bridge.service()->onboard_browser(
        text_or_empty(record, "browser_id"), text_or_empty(record, "public_key"),
        text_or_empty(record, "name"), std::nullopt));
  } else {
    delivery = TRY(mix(bj::object{{"op", "bridge"}, {"input", record}}));
  }
  if (!input.is_object()) {
    input = bj::object();
  }
  input.get_object()["delivery"] = std::move(delivery);
  return {};
}

}  // namespace

// A failed creation leaves the slot empty, so the next call tries again. The pointer belongs to
// the slot and must not be used after the lock is released.
Discovery* nearby_discovery(NearbySlot::Locked& slot) {
  if (*slot == nullptr) {
    Result<std::unique_ptr<Discovery>> made = Discovery::create();
    if (!made.has_value()) {
      return nullptr;
    }
    *slot = std::move(*made);
  }
  return slot->get();
}

Result<bj::value> host(const Context& context, const bj::value& body) {
  const std::optional<std::string> token = context.services.cloud->bridge_token();
  if (!token.has_value()) {
    return Error("Koppel de online bibliotheek op het beheertoestel");
  }
  const bj::object* request = body.if_object();
  const bj::value* op_value = request == nullptr ? nullptr : request->if_contains("op");
  if (op_value == nullptr || !op_value->is_string()) {
    return Error("Onboardingactie ontbreekt");
  }
  const std::string op(op_value->get_string());
  const bj::value* given = request->if_contains("input");
  // A copy, because prepare_approval adds "delivery" to it while the request body stays const.
  bj::value input = given == nullptr ? bj::value(nullptr) : *given;
  if (op == "revoke") {
    TRY(revoke_locally(context, *token, input));
  }
  if (op == "approve") {
    TRY(prepare_approval(context, *token, input));
  }
  if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end()) {
    return Error("Onbekende beheeractie");
  }
  bj::value answer = TRY(service::http(op, *token, input));
  bj::object* fields = answer.if_object();
  if (op == "status" && fields != nullptr) {
    // Nearby devices are an extra: when the slot cannot be locked or discovery cannot start, the
    // status answer goes out without "nearby" instead of failing.
    if (auto slot = context.runtime.nearby->lock(); slot.has_value()) {
      if (Discovery* nearby = nearby_discovery(*slot)) {
        (*fields)["nearby"] = nearby->list();
      }
    }
  }
  if (op == "invite") {
    const bj::value* url = fields == nullptr ? nullptr : fields->if_contains("url");
    if (url == nullptr || !url->is_string()) {
      return Error("Uitnodiging ontbreekt");
    }
    // The QR text must be made before "qr" is inserted, since inserting into the object may move
    // its members and leave `url` dangling.
    const std::string svg = TRY(service::qr(url->get_string()));
    (*fields)["qr"] = svg;
    // The page gets the link only as a QR image, not as text.
    fields->erase("url");
  }
  if (op == "log") {
    const bj::value* events = fields == nullptr ? nullptr : fields->if_contains("events");
    const std::string text = pretty_text(events == nullptr ? bj::value(nullptr) : *events);
    // The file and the answer's "text" hold the same string. Missing events are written as JSON
    // null, and a failed save fails the operation although the service has answered.
    TRY(save_log(context.runtime.data_dir, text));
    if (fields != nullptr) {
      (*fields)["text"] = text;
    }
  }
  return answer;
}

}  // namespace morvel_setlist_app_lib::onboarding
