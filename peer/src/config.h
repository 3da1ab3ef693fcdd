// The band settings of this device as stored in peer.json: the record, its strict JSON form,
// its rules, and the helpers that turn user text into a band key or a seed address and a key
// into the band's discovery group. Pure values and functions; owns no file or thread.
//
//   const config::Config settings = TRY(config::Config::from_text(text));
//   TRY(settings.validate());
//   const std::array<std::uint8_t, 32> key = TRY(config::decode(*settings.key));
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/cue_ownership.h"
#include "core/src/leadership.h"

namespace morvel_peer::config {

using morvel_base::Result;

// The largest peer.json that is read.
inline constexpr std::size_t kMaxFile = 65'536;
// The TCP port of peer sessions, appended to a seed given without one.
inline constexpr std::uint16_t kDefaultPort = 17768;
// The most seed addresses a record holds.
inline constexpr std::size_t kMaxSeeds = 16;
// What a band code starts with; the band key follows it.
inline constexpr std::string_view kCodePrefix = "morvel-peer-1:";

using KeyBytes = std::array<std::uint8_t, 32>;

// An IPv4 socket address; ordered by its address bytes, then its port.
struct SocketAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  // Dotted decimal, a colon and the port: "192.168.1.20:17768".
  std::string text() const;
  // Exactly that form: four decimal octets of 1 to 3 digits, a colon and 1 to 5 digits of a
  // port up to 65535; nothing else.
  static std::optional<SocketAddress> parse(std::string_view text);

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// Whether `ip` lies in 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12 or
// 192.168.0.0/16: the addresses a band device may have on its local network.
bool is_local(const std::array<std::uint8_t, 4>& ip);

struct Config {
  std::string name;
  std::optional<std::string> key;  // 64 hexadecimal digits as stored.
  bool enabled = false;
  std::vector<SocketAddress> seeds;
  bool publish = false;
  std::optional<std::string> follow;  // Device id of the followed leader.
  bool auto_follow = false;
  bool bootstrap_blocked = false;
  std::optional<morvel_show_core::cue_ownership::Ownership> cue_owner;
  std::uint8_t cue_protocol = 0;
  std::optional<morvel_show_core::leadership::Leadership> leadership;

  // The record's rules in their fixed order; the first failure's sentence.
  Result<void> validate() const;
  // The band's discovery group: 32 lower-case hexadecimal digits derived from the key text
  // as stored; none without a key.
  std::optional<std::string> group() const;

  // The file form: keys in their fixed order, "auto_follow", "bootstrap_blocked",
  // "cue_owner", "cue_protocol" and "leadership" only when set.
  boost::json::value to_json() const;
  // Compact text of to_json(), as peer.json holds it.
  std::string to_text() const;
  // One JSON object of the file form (strict: no repeated or unknown key, no other type) with
  // nothing but white space after it; every key optional. Checks the shape, not the rules.
  // Failure is a neutral text.
  static Result<Config> from_text(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

// The 32 bytes of a band key text: exactly 64 ASCII hexadecimal digits, not all "0". Else
// "Bandcode is ongeldig".
Result<KeyBytes> decode(std::string_view key);
// A seed typed by the user: ":17768" is added when it has no colon; then
// "Gebruik een lokaal IPv4-adres, eventueel met :poort" unless it is an IPv4 socket address,
// and "Gebruik een lokaal adres en een poortnummer vanaf 1024." unless the address is local
// and the port at least 1024.
Result<SocketAddress> address(std::string_view seed);
// A fresh random band key: 64 lower-case hexadecimal digits.
std::string new_key();

}  // namespace morvel_peer::config
