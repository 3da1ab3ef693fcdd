// The bridge's lasting state, browser-bridge.json: its identity, the on/off switch, the web
// links it issued and the revocations it knows; how that file is read (strictly, size first)
// and written (temporary file, flush, rename, owner-only), and the lock every bridge mutex is
// taken through. Plain records and functions; the file is only touched by load() and save().
//
//   server::Config config = TRY(server::load(path, "setlist"));
//   server::Config copy = config;            // Change a copy ...
//   copy.enabled = false;
//   TRY(server::save(path, copy));           // ... save it ...
//   config = std::move(copy);                // ... and only then take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/identity.h"

namespace morvel_browser_bridge::server {

// The largest state file, read or written.
inline constexpr std::size_t kMaxStateBytes = 2'097'152;
// The most web links the state holds.
inline constexpr std::size_t kMaxLinks = 128;
// The sentence of every poisoned bridge mutex.
inline constexpr std::string_view kRestart = "Herstart de lokale brug";

// One web link: a browser that received a grant.
struct Issued {
  std::string browser;
  std::string name;
  std::optional<std::string> member;
  std::uint64_t expires = 0;  // Unix seconds.

  friend bool operator==(const Issued&, const Issued&) = default;
};

// One signed revocation of a grant, this bridge's own or another bridge's.
struct Revocation {
  std::string id;      // The revoked grant.
  std::string issuer;  // The bridge that issued the grant and signs this.
  std::uint64_t at = 0;
  std::string signature;
  std::string certificate;   // The issuer's leaf (PEM).
  std::string intermediate;  // Its issuer (PEM).

  // The generic object (keys in ascending byte order once written canonically), as browsers
  // and other bridges receive it.
  boost::json::object to_json() const;
  // Reads strictly: exactly the six members, `at` a non-negative integer. Neutral failure.
  static morvel_base::Result<Revocation> read(const boost::json::value& json);

  friend bool operator==(const Revocation&, const Revocation&) = default;
};

// A web bridge found on the local network. Never read back from JSON.
struct Endpoint {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  std::string service;
  std::string root;  // Hash of its certificate root.
  std::string namespace_;
  std::vector<std::string> addresses;  // IPv4 found for the host; in memory only.

  // {"host", "id", "namespace", "port", "root", "service"}: `addresses` is never written.
  boost::json::object to_json() const;
};

// The whole of browser-bridge.json. Copies are deep.
struct Config {
  identity::Identity identity;
  bool enabled = true;
  std::map<std::string, Issued> issued;  // By grant id; written in this (byte) order.
  std::vector<Revocation> revoked;

  // Drops the links whose grant expired before `now` (Unix seconds): they can never be
  // used again, and only room for new ones is won. Revoked links that have not expired
  // stay, so the status keeps showing them. True when something was dropped.
  bool drop_expired_links(std::uint64_t now);
  // Drops the revocations whose `at` lies more than a grant's longest life before `now`: the
  // grant each names has expired, so it refuses itself. True when something was dropped.
  bool drop_expired_revocations(std::uint64_t now);
  // Whether this bridge revoked the grant `id` itself (a revocation with its own issuer).
  bool revoked_here(std::string_view id) const;
};

// The text a revocation's signature covers: the revocation label, then the issuing bridge's
// id, the grant id and `at` in decimal, each after one NUL byte.
std::string revocation_text(std::string_view issuer, std::string_view grant_id, std::uint64_t at);

// The state file's compact text: members in declaration order, `member` null when absent.
std::string to_text(const Config& config);
// Reads a state text strictly: every member present (only `member` may be missing), no
// unknown member, numbers non-negative integers of 64 bits. Neutral failure.
morvel_base::Result<Config> from_text(std::string_view text);

// The state at `path` for the bridge of `service`. A missing file gives a new identity,
// enabled and without links, saved at once. Refuses, leaving the file exactly as it was:
// "Bruggegevens niet leesbaar", "Bruggegevens te groot; origineel bewaard" (over
// kMaxStateBytes), "Bruggegevens beschadigd; bestaand vertrouwen is bewaard", "Brugidentiteit
// ongeldig; origineel bewaard" (another service, or an id that is no UUID), or the saved
// identity's own check. Thread-safe as long as nobody else writes the file.
morvel_base::Result<Config> load(const std::filesystem::path& path, std::string_view service);

// Writes `config` to `path` through its sibling "<stem>.tmp", mode 0600, flushed, renamed.
// Refuses "Brugopslag ontbreekt" (no parent folder in `path`), "Brugopslag niet beschikbaar",
// "Brugtoegangshistorie is vol; bestaande koppelingen behouden" (over kMaxStateBytes, before
// anything is written) and "Bruggegevens niet bewaard" (the target untouched). One writer at
// a time: the caller holds the save lock (ConfigChange).
morvel_base::Result<void> save(const std::filesystem::path& path, const Config& config);

// Takes a bridge mutex: its guard, or kRestart when it is poisoned.
template <typename T>
morvel_base::Result<typename morvel_base::Guarded<T>::Locked> lock(morvel_base::Guarded<T>& m) {
  return m.lock(kRestart);
}
template <typename T>
morvel_base::Result<typename morvel_base::Guarded<T>::ConstLocked> lock(
    const morvel_base::Guarded<T>& m) {
  return m.lock(kRestart);
}

}  // namespace morvel_browser_bridge::server
