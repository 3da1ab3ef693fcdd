// Nearby onboarding: the pending requests of new devices, advertised over multicast DNS as
// "_morvel-onboard._udp.local." with the request in the TXT record, heard by every running
// Discovery and listed for the band's administrator device. The system's Avahi daemon does
// the mDNS work; a Discovery owns its browse, the thread that files what it hears, and its
// one advertisement. Dropping it withdraws and stops both.
//
//   auto nearby = TRY(Discovery::create());
//   TRY(nearby->advertise(request, "Nieuw MORVEL-toestel", proof, expires_at));
//   const boost::json::array seen = nearby->list();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "base/src/result.h"

namespace morvel_browser_bridge::onboarding_discovery {

inline constexpr std::string_view kServiceType = "_morvel-onboard._udp";
inline constexpr std::size_t kMaxRequests = 32;
// The furthest expiry heard or advertised: ten minutes and one second ahead.
inline constexpr std::uint64_t kMaxAheadMillis = 601'000;

// Whether a request may be advertised or listed: a 64-hex-digit request code, a name of 1 to
// 40 characters without control characters, an 8-hex-digit verification code and an expiry
// after `now` and at most kMaxAheadMillis ahead (milliseconds since 1970).
bool valid(std::string_view request, std::string_view name, std::string_view proof,
           std::uint64_t expires, std::uint64_t now);
// valid() at the wall clock (onboarding::now).
bool valid(std::string_view request, std::string_view name, std::string_view proof,
           std::uint64_t expires);

// An "expires" TXT value: plain decimal digits, a leading "+" allowed, fitting 64 bits; 0
// for anything else.
std::uint64_t expiry_of(std::string_view text);

class Discovery {
 public:
  // Browses at once. "Automatisch vinden niet beschikbaar" when the daemon cannot be reached
  // or refuses the browse.
  static morvel_base::Result<std::unique_ptr<Discovery>> create();
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The unexpired requests heard, each {expires_at, name, request, verification}, in the
  // order of their full service names. Thread-safe.
  boost::json::array list() const;
  // Replaces this object's advertisement by the request. "Ongeldig toestelverzoek" (valid
  // refuses it; an earlier advertisement stays), "Toestel delen niet beschikbaar". Not
  // concurrently with itself or withdraw().
  morvel_base::Result<void> advertise(std::string_view request, std::string_view name,
                                      std::string_view proof, std::uint64_t expires);
  // Withdraws the advertisement, if any. Never fails.
  void withdraw();

  struct Shared;  // What the browse thread shares with the object.

 private:
  struct Parts;
  explicit Discovery(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace morvel_browser_bridge::onboarding_discovery
