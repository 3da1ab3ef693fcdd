// How this device presents itself to the page, the online library and onboarding: a name,
// a platform and a model, kept in the library root record and never exchanged with peers.
// The device id is the library's actor id. Pure values and functions.
//
//   const device_identity::Identity identity = TRY(device_identity::Identity::from_json(body));
//   TRY(identity.validate());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_show_core::device_identity {

using morvel_base::Result;

inline constexpr std::string_view kInvalidIdentity =
    "Gebruik een apparaatnaam van maximaal 40 tekens, zonder speciale besturingstekens.";

inline constexpr std::size_t kMaxName = 40;
inline constexpr std::size_t kMaxPlatform = 20;
inline constexpr std::size_t kMaxModel = 100;

struct Identity {
  std::string name;
  std::string platform;
  std::string model;

  // Success, or kInvalidIdentity (which names the name limit whichever field is at fault)
  // when the name has more than 40, the platform more than 20 or the model more than 100
  // characters, or any of them is not well-formed UTF-8 or holds a control character. Empty
  // texts pass.
  Result<void> validate() const;

  // {"name", "platform", "model"}, always all three, in that order.
  boost::json::value to_json() const;
  // An object whose keys are among the three (missing ones read as empty text, any other
  // key refuses the whole object) or an array of up to three texts in declaration order.
  // Does not validate. Failures are the reader's neutral description.
  static Result<Identity> from_json(const boost::json::value& json);

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The device identity value: {"id": `actor`, "name", "platform", "model"}, all four always
// present, built afresh (written canonically as id, model, name, platform). Never fails.
boost::json::value value(std::string_view actor, const Identity& identity);

}  // namespace morvel_show_core::device_identity
