// The bridge's own identity: its id, the service it serves, its ECDSA P-256 key (PEM text of
// PKCS#8, parsed again on every use) and its installed certificate bundle; with the signatures,
// hashes and certificate checks everything else of the bridge uses. Plain data and pure
// functions: no threads, no files. The one state kept is a small process-wide cache of parsed
// certificates (see verify_leaf_at).
//
//   identity::Identity me = TRY(identity::Identity::create("setlist"));
//   const std::string csr = TRY(me.csr());               // Sent to the certificate authority.
//   TRY(me.install(bundle));                              // Its answer, checked first.
//   const std::string signature = TRY(me.sign(message));  // 88 characters of base64.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_browser_bridge::identity {

// The certificate bundle the online service issues for the bridge key. All twelve members are
// required when read; unknown members are skipped (and so dropped at the next write).
struct Bundle {
  std::string protocol;
  std::string id;
  std::string hostname;
  std::string namespace_;  // "namespace" in JSON.
  std::string service;
  std::string role;
  std::string certificate;       // PEM of the leaf.
  std::string intermediate;      // PEM of its issuer.
  std::string root;              // PEM of the band's root, the only trust anchor.
  std::string root_hash;         // Lower-case hex SHA-256 of the root's DER.
  std::uint64_t expires_at = 0;  // The leaf's notAfter in milliseconds.
  std::string profile_url;
};

// The rights written into a bridge certificate's scope extension.
struct CertificateScope {
  std::uint8_t version = 0;
  std::string namespace_;
  std::string service;
  std::string role;
  std::string id;
};

// What verify_leaf_at vouches for: the leaf's scope and its raw public key (for a bridge
// certificate the 65-byte uncompressed point), the form verify_signature takes.
struct VerifiedLeaf {
  CertificateScope scope;
  std::vector<std::uint8_t> public_key;
};

// The bridge key, parsed. Owns its OpenSSL key; movable, not copyable. Thread-safe for
// concurrent use once made.
class Signer {
 public:
  ~Signer();
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The standard base64 (88 characters) of the fixed-width r‖s ECDSA P-256 SHA-256 signature
  // over `message`, with a fresh random nonce. "Brugtoegang ondertekenen mislukt" when the
  // signing step fails.
  morvel_base::Result<std::string> sign(std::span<const std::uint8_t> message) const;
  morvel_base::Result<std::string> sign(std::string_view message) const;
  // The 65-byte uncompressed public point.
  const std::vector<std::uint8_t>& public_key() const;

 private:
  friend struct Identity;
  struct Key;
  explicit Signer(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

struct Identity {
  std::string id;       // A lower-case hyphenated version 4 UUID.
  std::string service;  // "setlist" or "mix".
  std::string key;      // PEM of the PKCS#8 private key, kept exactly as made.
  std::optional<Bundle> bundle;

  // A new identity for `service` ("setlist" or "mix", exactly; else "Onbekende brugdienst")
  // with a fresh id and key and no bundle. "Brugsleutel kon niet worden gemaakt" when the key
  // cannot be made.
  static morvel_base::Result<Identity> create(std::string_view service);

  // The parsed key; "Brugsleutel beschadigd" when `key` is no readable P-256 PKCS#8 PEM key.
  morvel_base::Result<Signer> signer() const;
  // signer().sign(message): the key is parsed for this call only.
  morvel_base::Result<std::string> sign(std::span<const std::uint8_t> message) const;
  morvel_base::Result<std::string> sign(std::string_view message) const;
  // The PKCS#8 DER of the key (the TLS server key). "Brugsleutel beschadigd" as signer().
  morvel_base::Result<std::vector<std::uint8_t>> private_der() const;
  // The DER SubjectPublicKeyInfo of the key. "Brugsleutel beschadigd" as signer().
  morvel_base::Result<std::vector<std::uint8_t>> public_spki() const;

  // The PKCS#10 request (PEM, 64-character lines, line feeds only) for this key, naming only
  // the bridge's host name as its one subjectAltName. Signed afresh on each call. Refuses
  // "Eigen brugsleutel beschadigd", "Brugnaam ongeldig" (a host name that is not 7-bit
  // ASCII) and "Brugaanvraag mislukt".
  morvel_base::Result<std::string> csr() const;

  // Installs `next` after checking, in this order, that it belongs to this installation,
  // that its root is the one already trusted (when a bundle is installed), that its expiry
  // matches the leaf, that the chain verifies at `now` (Unix seconds) and that the leaf holds
  // this key and the bundle's rights. The first failing check's sentence is returned and the
  // identity stays as it was.
  morvel_base::Result<void> install_at(Bundle next, std::uint64_t now);
  // install_at() at the current wall-clock second.
  morvel_base::Result<void> install(Bundle next);
  // The check of a saved identity at load: without a bundle, that a request can be made;
  // with one, that it installs again at the smaller of its last valid second and now (an
  // expired certificate still passes here). Leaves the identity as it was.
  morvel_base::Result<void> validate_saved();
};

// The SHA-256 of `bytes` as 64 lower-case hex digits. Thread-safe.
std::string hash(std::span<const std::uint8_t> bytes);
std::string hash(std::string_view bytes);

// The decoded body of the first PEM block in `pem`, whatever its label; "Brugcertificaat
// ongeldig" when there is none, it is broken or its base64 is not canonical. Thread-safe.
morvel_base::Result<std::vector<std::uint8_t>> der(std::string_view pem);

// Checks `signature` (88 characters of standard base64 of r‖s) over `message` with the
// uncompressed P-256 point `public_key`. "Handtekening ongeldig" when the text is not
// canonical base64; "Handtekening klopt niet" for every other failure, a key that is no
// valid point included. Thread-safe.
morvel_base::Result<void> verify_signature(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> message,
                                           std::string_view signature);
morvel_base::Result<void> verify_signature(std::span<const std::uint8_t> public_key,
                                           std::string_view message, std::string_view signature);

// The notAfter of the certificate `pem` in Unix seconds. "Brugcertificaat ongeldig" when it
// does not parse, "Certificaatduur ongeldig" when it lies before 1970. Thread-safe.
morvel_base::Result<std::uint64_t> actual_expiry(std::string_view pem);

// The one chain-and-scope check of every certificate the bridge accepts: `leaf`, issued by
// `intermediate`, chains to `root` (its only trust anchor, no partial chain) as a TLS server
// certificate for `host` (its subjectAltName only) at `time` (Unix seconds; notBefore and
// notAfter themselves count as valid), without CRL or OCSP; then its scope extension must
// read and agree with `host`. The sentences, in the order of the checks:
// "Brugcertificaat ongeldig", "Brugautoriteit ongeldig", "Brugvertrouwen ontbreekt",
// "Brugnaam ongeldig", "Brugcertificaat is verlopen of hoort bij een andere verbinding",
// "Brugrechten ontbreken in certificaat", "Brugrechten ongeldig", "Brugidentiteit ongeldig".
// Parsed certificates are kept in a small process-wide cache by their DER bytes (parsing is
// pure, so the answers are the same as without it). Thread-safe.
morvel_base::Result<VerifiedLeaf> verify_leaf_at(std::string_view root,
                                                 std::string_view intermediate,
                                                 std::string_view leaf, std::string_view host,
                                                 std::uint64_t time);

// Reads the content of a scope extension: the JSON text of an object with exactly the five
// members, or an array of the five values in field order; `version` 0 to 255. A neutral
// failure otherwise. Thread-safe.
morvel_base::Result<CertificateScope> read_scope(std::string_view text);

// The JSON forms, members in declaration order. A missing or null "bundle" reads as none; an
// unknown member of the identity is refused. The failures are neutral descriptions for the
// caller to replace.
boost::json::object to_json(const Bundle& bundle);
morvel_base::Result<Bundle> read_bundle(const boost::json::value& json);
boost::json::object to_json(const Identity& identity);
morvel_base::Result<Identity> read_identity(const boost::json::value& json);

}  // namespace morvel_browser_bridge::identity
