// This device's side of the band's online onboarding service: reading and drawing its QR
// links, the device key in onboarding-key.json that signs every device step, the caller's
// pending progress in onboarding-pending.json, and the HTTPS calls of the onboarding
// endpoints. Blocking calls on the caller's thread; a Client holds only its data folder, so
// the application makes one per command.
//
//   const onboarding::Client client(data_dir);
//   const boost::json::value answer = TRY(client.call("claim", std::move(payload)));
//   TRY(client.save(next_state));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_browser_bridge::onboarding {

// The largest compact body `http` sends and pending state `Client::pending` reads.
inline constexpr std::size_t kMaxBodyBytes = 48'000;
// The largest answer body `http` reads.
inline constexpr std::size_t kMaxAnswerBytes = 262'144;
// The largest device key file read.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

inline constexpr std::string_view kKeyFileName = "onboarding-key.json";
inline constexpr std::string_view kPendingFileName = "onboarding-pending.json";

// A scanned service link: its kind word ("uitnodiging" or "toestel") and 64-hex code.
struct Invitation {
  std::string kind;
  std::string code;
};

// Reads `scanned` as a link of the service origin: path "/k", no query or credentials, a
// fragment "<kind>=<64 lower-case hex digits>" read raw. Refuses with "Scan de QR op het
// beheertoestel" (no URL), "Dit is geen MORVEL-koppelcode" (another place), "Scan een nieuwe
// QR" (no "=") and "Ongeldige uitnodiging" (another kind word or code).
morvel_base::Result<Invitation> invitation(std::string_view scanned);

// The SVG of `link` as a QR code (level M, quiet zone 4, at least 320 pixels wide). Refuses
// with "Ongeldig MORVEL-koppeladres" (not under the service origin, or over 2000 bytes) and
// "QR te groot".
morvel_base::Result<std::string> qr(std::string_view link);

// Wall-clock milliseconds since 1970; 0 for a clock set before it.
std::uint64_t now();

// Posts the compact text of `body` to the endpoint of `action` (the five device steps and the
// eight management steps) and answers its JSON. `bearer` goes out only with a management
// step. No redirects are followed, 20 s in all; in a headless test run the service's test
// transport is used. Refuses an unknown action or a body over kMaxBodyBytes with "Onbekende
// koppelactie" before any traffic, then with the service's own "error" text or the
// sentences of the steps.
morvel_base::Result<boost::json::value> http(std::string_view action,
                                             const std::optional<std::string>& bearer,
                                             const boost::json::value& body);

// The device key: `id` a version 4 UUID, `key` the padded base64 of its P-256 PKCS#8 DER.
struct Identity {
  std::string id;
  std::string key;
};

class Client {
 public:
  explicit Client(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The stored device key, or a new one stored private and complete under its name before
  // any process can read it. "Toestelsleutel niet leesbaar", "Toestelsleutel ongeldig",
  // "Appopslag niet beschikbaar", "Toestelsleutel kon niet worden gemaakt", "Toestelsleutel
  // niet opgeslagen".
  morvel_base::Result<Identity> identity() const;
  // The signed envelope of a device step over `body`. "Onbekende koppelactie" for another
  // action (no key is made then), identity()'s sentences, "Toestelsleutel ongeldig",
  // "Toestelbewijs mislukt".
  morvel_base::Result<boost::json::object> envelope(std::string_view action,
                                                    boost::json::value body) const;
  // envelope(), then http() with it and no bearer token.
  morvel_base::Result<boost::json::value> call(std::string_view action,
                                               boost::json::value body) const;

  // Replaces the pending state, atomically and private. "Koppelstatus niet opgeslagen", also
  // for a state whose compact text the reader would refuse (over kMaxBodyBytes).
  morvel_base::Result<void> save(const boost::json::value& state) const;
  // The pending state; null when none was saved. "Koppelstatus niet beschikbaar",
  // "Koppelstatus ongeldig".
  morvel_base::Result<boost::json::value> pending() const;

 private:
  std::filesystem::path data_dir_;
};

// The text a device step's proof signs: label, action word, key id, milliseconds, nonce and
// the payload's SHA-256 (hex), joined by NUL bytes. For a check of an envelope.
std::string signed_text(std::string_view action, std::string_view id, std::uint64_t milliseconds,
                        std::string_view nonce, const boost::json::value& payload);

}  // namespace morvel_browser_bridge::onboarding
