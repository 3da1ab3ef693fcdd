// The signed envelope that browser grants and local access tickets share: the payload (the
// exact bytes signed after a domain label), its signature, and the signing certificate with
// its intermediate. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace morvel_browser_bridge::envelope {

struct Texts {
  std::string payload;
  std::string signature;
  std::string certificate;
  std::string intermediate;
};

// The four texts of an object with exactly these string members; nullopt for anything else
// (another type, a member missing, unknown or not a string).
std::optional<Texts> read(const boost::json::value& json);
// The object of the four members in the order above.
boost::json::object write(std::string_view payload, std::string_view signature,
                          std::string_view certificate, std::string_view intermediate);

// The bytes a signature covers: `label`, one NUL byte, then `payload`.
std::string signed_text(std::string_view label, std::string_view payload);

}  // namespace morvel_browser_bridge::envelope
