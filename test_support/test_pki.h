// A band's certificate authority for tests, made at test time (no key is ever committed): a
// root, an intermediate under it, and leaves for bridge keys (from a certificate request) or
// for fresh keys, with their subjectAltName and scope extension and the variants the chain
// check must refuse. Also the signatures that issuers make with a leaf key (local access
// tickets, revocations) and the certificate bundle the online service answers with. Built
// on OpenSSL alone, apart from the code it checks. Tests only.
//
//   const TestPki pki;
//   const std::string bundle = pki.bundle_for_request(answer_json, {});  // Bundle JSON.
//   const TestPki::KeyedLeaf issuer = pki.leaf_with_new_key(spec);
//   const std::string signature = TestPki::sign(issuer.key, ticket_text);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_test_support {

// The scope extension's OID and the JSON texts of its content.
inline constexpr std::string_view kScopeOid = "1.3.6.1.4.1.57264.1.1";
std::string scope_object(int version, std::string_view namespace_, std::string_view service,
                         std::string_view role, std::string_view id);
std::string scope_array(int version, std::string_view namespace_, std::string_view service,
                        std::string_view role, std::string_view id);

class TestPki {
 public:
  // A certificate with the key it was made for, both PEM.
  struct Keyed {
    std::string certificate;
    std::string key;
  };
  using KeyedLeaf = Keyed;

  enum class Usage { ServerAuth, ClientAuthOnly, NoExtendedUsage };

  struct LeafSpec {
    std::string host;                 // The one dNSName of the subjectAltName.
    std::vector<std::string> scopes;  // Content of each scope extension, in order.
    std::int64_t not_before = 0;      // Unix seconds; 0: an hour ago.
    std::int64_t not_after = 0;       // Unix seconds; 0: 90 days from now.
    Usage usage = Usage::ServerAuth;
    bool unknown_critical_extension = false;
  };

  // What bundle_for_request writes beyond the request's answer.
  struct BundleSpec {
    std::string namespace_ = "band";
    std::optional<std::string> role;  // Default: the answer's "role", else "library" for
                                      // "setlist" and "admin" for "mix".
    std::int64_t not_before = 0;      // 0: an hour ago.
    std::int64_t not_after = 0;       // 0: 90 days from now.
  };

  // A new root (valid from 2000 to 2100) and an intermediate under it (the same). Ends the
  // test program if OpenSSL fails: no test can run without it.
  TestPki();
  // The same with a root valid only from `not_before` to `not_after` (Unix seconds): a root
  // past its notAfter, or one not valid yet, over an intermediate valid from 2000 to 2100.
  static TestPki with_root_validity(std::int64_t not_before, std::int64_t not_after);
  // The authority saved in `folder` by save(), or a new one saved there when the folder holds
  // none. For programs that sign for several runs of one test.
  static TestPki in_folder(const std::filesystem::path& folder);
  void save(const std::filesystem::path& folder) const;

  const Keyed& root() const { return root_; }
  const Keyed& intermediate() const { return intermediate_; }
  // The lower-case hex SHA-256 of the root's DER.
  std::string root_hash() const;

  // Another intermediate under this root, valid from `not_before` to `not_after`.
  Keyed make_intermediate(std::int64_t not_before, std::int64_t not_after) const;

  // A leaf for the public key of the PKCS#10 request `csr` (PEM), issued by `issuer` (by
  // default this PKI's intermediate). Empty when the request does not parse or verify.
  std::string leaf_for_request(std::string_view csr, const LeafSpec& spec,
                               const Keyed* issuer = nullptr) const;
  // A leaf for a fresh P-256 key.
  Keyed leaf_with_new_key(const LeafSpec& spec, const Keyed* issuer = nullptr) const;

  // The Bundle JSON text for a "bridge/certificate-request" answer ({"id", "service", "csr",
  // optional "role"}): a leaf for its request with the host "<id>.<service>" + the host
  // suffix and the scope of `spec`; expires_at is the leaf's notAfter in milliseconds. Empty
  // when the answer or its request does not read.
  std::string bundle_for_request(std::string_view answer_json, const BundleSpec& spec) const;

  // The standard base64 of the fixed-width r‖s ECDSA P-256 SHA-256 signature over `message`
  // with the PEM key `key`, as ticket issuers and other bridges sign.
  static std::string sign(std::string_view key, std::string_view message);
  // The text of a local access ticket with `payload`, and of a revocation.
  static std::string ticket_text(std::string_view payload);
  static std::string revocation_text(std::string_view issuer, std::string_view grant_id,
                                     std::uint64_t at);
  // The 65-byte uncompressed point of the PEM key `key`.
  static std::vector<std::uint8_t> public_point(std::string_view key);
  // The notAfter of the certificate `pem` in Unix seconds.
  static std::int64_t not_after(std::string_view pem);

 private:
  TestPki(Keyed root, Keyed intermediate)
      : root_(std::move(root)), intermediate_(std::move(intermediate)) {}
  Keyed root_;
  Keyed intermediate_;
};

}  // namespace morvel_test_support
