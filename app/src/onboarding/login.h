// Member login: joins this device to the band as one of its five members with the band
// password through the maker's native login, and adopts what it answers (the fixed band
// identity, the leader's library, the online link, the band pairing); the identity change
// renames the fixed member through the same native login, checked with and handed to the
// band-mixer app. Both share their checks and steps; each is blocking, on the caller's thread,
// which holds the band-action guard.
//
//   const Services services{data_dir, controller, cloud, peer};
//   const boost::json::value done = TRY(login(services, body));
#pragma once

#include <filesystem>
#include <memory>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "peer/src/service.h"

namespace morvel_setlist_app_lib::onboarding {

using morvel_base::Result;
using SharedController =
    std::shared_ptr<morvel_base::guarded::Guarded<morvel_show_core::Controller>>;

// The services a band action changes; shared with the application, none null.
struct Services {
  std::filesystem::path data_dir;
  SharedController controller;
  std::shared_ptr<morvel_cloud::Service> cloud;
  std::shared_ptr<morvel_peer::Service> peer;
};

inline constexpr std::string_view kControllerBusy = "Diredadi bezet";
inline constexpr std::string_view kOtherMember =
    "Dit toestel heeft al een andere vaste gebruiker. Bestaande gegevens blijven staan.";

// `body` {"member", "password"}. {"state": "complete", "member", "welcome": true}, or the
// first refusal (kOtherMember when this device already has another fixed member): every
// check that protects this device's data runs before its first change. The password goes
// out in the signed native-login request only.
Result<boost::json::value> login(const Services& services, const boost::json::value& body);
// `body` {"member", "password", "expected_member", "confirm": true}: the fixed member
// "expected_member" becomes "member", the band library left as it is. Answers as login().
Result<boost::json::value> change_identity(const Services& services,
                                           const boost::json::value& body);

// The device identity {id, name, ...} from the controller, locked for that one call.
// kControllerBusy for a poisoned lock.
Result<boost::json::value> device_identity(const SharedController& controller);
// The library's revision digest, the same way.
Result<std::string> revision_digest(const SharedController& controller);

}  // namespace morvel_setlist_app_lib::onboarding
