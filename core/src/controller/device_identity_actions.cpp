// The device actions: how this device names and describes itself to the band's other
// devices. A device is only ever renamed or completed, never left without a name.
#include <string>
#include <string_view>
#include <utility>

#include "base/src/text.h"
#include "core/src/controller.h"
#include "core/src/device_identity.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kNameMissing = "Geef dit apparaat een naam";
constexpr std::string_view kIdentityInvalid = "Apparaatgegevens ongeldig";
constexpr std::string_view kUnknownDeviceAction = "Onbekende apparaatactie";

// The "device/rename" body: a record of the one text field "name", as an object without
// other keys or as a one-entry array.
Result<std::string> read_rename(const bj::value& body) {
  const bj::value* name = nullptr;
  if (const bj::object* object = body.if_object(); object != nullptr && object->size() == 1) {
    name = object->if_contains("name");
  } else if (const bj::array* array = body.if_array(); array != nullptr && array->size() == 1) {
    name = &array->front();
  }
  if (name == nullptr || !name->is_string()) {
    return Error(kNameMissing);
  }
  return std::string(name->get_string());
}

// The new identity a device action asks for, from the stored one.
Result<device_identity::Identity> requested_identity(std::string_view action, const bj::value& body,
                                                     const device_identity::Identity& stored) {
  device_identity::Identity identity = stored;
  if (action == "device/rename") {
    const std::string name = TRY(read_rename(body));
    identity.name = std::string(morvel_base::text::trim(name));
    return identity;
  }
  if (action == "device/initialize") {
    Result<device_identity::Identity> read = device_identity::Identity::from_json(body);
    if (!read.has_value()) {
      return Error(kIdentityInvalid);
    }
    const device_identity::Identity given = std::move(read).value();
    TRY(given.validate());
    // Initialising only completes an identity: a field once set stays as it is.
    if (identity.name.empty()) {
      identity.name = std::string(morvel_base::text::trim(given.name));
    }
    if (identity.platform.empty()) {
      identity.platform = given.platform;
    }
    if (identity.model.empty()) {
      identity.model = given.model;
    }
    return identity;
  }
  return Error(kUnknownDeviceAction);
}

}  // namespace

Result<bj::value> Controller::device_api(std::string_view action, const bj::value& body) {
  const device_identity::Identity stored = data_.identity;
  const device_identity::Identity identity = TRY(requested_identity(action, body, stored));
  TRY(identity.validate());
  if (identity.name.empty()) {
    return Error(kNameMissing);
  }
  if (identity != stored) {
    TRY(change([&](Data& data) -> Result<void> {
      data.identity = identity;
      return {};
    }));
  }
  bj::value snapshot = state();
  bj::object answer(snapshot.storage());
  answer.emplace("state", std::move(snapshot));
  return answer;
}

}  // namespace morvel_show_core
