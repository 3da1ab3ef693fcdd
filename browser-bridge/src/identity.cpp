/*
 * Makes and keeps a bridge's P-256 key, signs with it, writes a certificate request for it, and
 * accepts the certificate bundle that comes back. Private keys go from PEM text through der, a
 * small DER reader and OpenSSL parameters to a key handle. Certificates go through a shared,
 * mutex-guarded cache of parsed certificates into a chain check, after which the scope in the leaf
 * is read and compared with the host name. An identity is created first, then asks for a request,
 * then installs a bundle; install_at replaces the held bundle only after its last check. The JSON
 * readers take in shape, not trust: validate_saved does the checking afterwards.
 */
#include "browser-bridge/src/identity.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/src/base64.h"
#include "base/src/civil.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_browser_bridge::identity {
namespace {

using morvel_base::Error;
using morvel_base::Result;
namespace record = morvel_base::record;

// The sentences that refusals below carry. Several causes may share one sentence, and the OpenSSL
// reason behind a failure is not passed on.
constexpr std::string_view kUnknownService = "Onbekende brugdienst";
constexpr std::string_view kKeyNotMade = "Brugsleutel kon niet worden gemaakt";
constexpr std::string_view kKeyDamaged = "Brugsleutel beschadigd";
constexpr std::string_view kSignFailed = "Brugtoegang ondertekenen mislukt";
constexpr std::string_view kSignatureInvalid = "Handtekening ongeldig";
constexpr std::string_view kSignatureWrong = "Handtekening klopt niet";
constexpr std::string_view kCertificateInvalid = "Brugcertificaat ongeldig";
constexpr std::string_view kLifeInvalid = "Certificaatduur ongeldig";
constexpr std::string_view kOtherInstallation = "Brugcertificaat hoort bij een andere installatie";
constexpr std::string_view kTrustKept = "Bestaand bandvertrouwen wordt niet automatisch vervangen";
constexpr std::string_view kLifeMismatch = "Certificaatduur klopt niet";
constexpr std::string_view kNotOwnKey =
    "Brugcertificaat hoort niet bij de eigen sleutel of rechten";
constexpr std::string_view kOwnKeyDamaged = "Eigen brugsleutel beschadigd";
constexpr std::string_view kHostInvalid = "Brugnaam ongeldig";
constexpr std::string_view kRequestFailed = "Brugaanvraag mislukt";
constexpr std::string_view kAuthorityInvalid = "Brugautoriteit ongeldig";
constexpr std::string_view kTrustMissing = "Brugvertrouwen ontbreekt";
constexpr std::string_view kChainRefused =
    "Brugcertificaat is verlopen of hoort bij een andere verbinding";
constexpr std::string_view kScopeMissing = "Brugrechten ontbreken in certificaat";
constexpr std::string_view kScopeInvalid = "Brugrechten ongeldig";
constexpr std::string_view kScopeWrong = "Brugidentiteit ongeldig";

// The certificate extension whose value holds the scope JSON. It is kept in dotted form because
// verify_leaf_at compares it as text.
constexpr std::string_view kScopeOid = "1.3.6.1.4.1.57264.1.1";
// The request's subject: the same for every bridge; the host name is in the subjectAltName.
constexpr std::string_view kRequestCommonName = "Morvel browser bridge";
// The size limit handed to the JSON parser in read_scope.
constexpr std::size_t kMaxScopeText = 4096;
// Counted in bytes and inclusive: a namespace of 80 bytes passes check_scope and one of 81 is
// refused.
constexpr std::size_t kMaxNamespace = 80;

// --- OpenSSL handles, one owner type each ---
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  // Frees the list but not the certificates in it: chain_verifies pushes a borrowed pointer whose
  // owner is a SharedX509. Freeing the elements too would release a cached certificate under its
  // other users.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
  // This list does own its elements, unlike the certificate list above, so the extensions go with
  // it.
  void operator()(STACK_OF(X509_EXTENSION) * p) const {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  // Clears the number before freeing it, because the private scalar passes through this type.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
// The pointer type picks the overload in Free. unique_ptr does not call its deleter for null, so a
// failed OpenSSL constructor simply gives an empty Owned that the caller tests.
template <typename T>
using Owned = std::unique_ptr<T, Free>;
using Pkey = Owned<EVP_PKEY>;
using SharedX509 = std::shared_ptr<X509>;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The data pointer belongs to the BIO, so the bytes are copied out before the BIO can be freed. An
// empty or failed read gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// --- A minimal DER reader for the one structure parsed by hand: the PKCS#8 EC key ---
// OpenSSL 3's generic key decoders cost many times a signature; the key is parsed on every
// use, so its few fields are read here and handed to OpenSSL as parameters.
struct Der {
  // What is left after the elements taken so far. A refused next leaves it as it was; a successful
  // one moves it past the element, which is how callers test for trailing bytes.
  std::span<const std::uint8_t> rest;

  // The contents of the next element if its tag is `tag`.
  std::optional<std::span<const std::uint8_t>> next(std::uint8_t tag) {
    if (rest.size() < 2 || rest[0] != tag) {
      return std::nullopt;
    }
    // A length below 0x80 is the length itself. Otherwise the low seven bits count the length
    // bytes that follow: 30 81 87 has one, giving length 0x87 = 135 and a header of 3 bytes.
    std::size_t length = rest[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      // A count of 0 is the indefinite form, which DER does not allow. More than two length bytes
      // would mean an element over 65535 bytes, far beyond a P-256 key.
      if (count == 0 || count > 2 || rest.size() < 2 + count) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) {
        length = (length << 8) | rest[2 + i];
      }
      header += count;
    }
    // The subtraction cannot wrap: the checks above have shown that rest holds at least header
    // bytes.
    if (rest.size() - header < length) {
      return std::nullopt;
    }
    const std::span<const std::uint8_t> contents = rest.subspan(header, length);
    rest = rest.subspan(header + length);
    return contents;
  }
  bool peek(std::uint8_t tag) const { return !rest.empty() && rest[0] == tag; }
};

// Both identifiers are the contents alone, without tag and length bytes, because that is what
// Der::next returns.
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t kPrime256v1Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The sizes are compared first because std::equal with three iterators reads as many elements from
// b as a has.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Both spans point into the buffer given to read_pkcs8_ec, so that buffer must live, unwiped, for
// as long as they are used.
struct EcKeyFields {
  std::span<const std::uint8_t> private_scalar;
  std::span<const std::uint8_t> public_point;  // Empty when the key leaves it out.
};

// PrivateKeyInfo { 0, { id-ecPublicKey, prime256v1 }, OCTET STRING { ECPrivateKey { 1,
// OCTET STRING d, [0] parameters OPTIONAL, [1] BIT STRING point OPTIONAL } } }.
std::optional<EcKeyFields> read_pkcs8_ec(std::span<const std::uint8_t> der_bytes) {
  Der outer{der_bytes};
  const auto info = outer.next(0x30);
  // Bytes after the outer sequence are refused. Inside it, anything behind the octet string is not
  // looked at, so the optional attributes of a PrivateKeyInfo do not stop a key from being read.
  if (!info || !outer.rest.empty()) {
    return std::nullopt;
  }
  Der fields{*info};
  const auto version = fields.next(0x02);
  const auto algorithm = fields.next(0x30);
  const auto wrapped = fields.next(0x04);
  if (!version || version->size() != 1 || (*version)[0] != 0 || !algorithm || !wrapped) {
    return std::nullopt;
  }
  Der ids{*algorithm};
  const auto kind = ids.next(0x06);
  const auto curve = ids.next(0x06);
  if (!kind || !curve || !same(*kind, kEcPublicKeyOid) || !same(*curve, kPrime256v1Oid)) {
    return std::nullopt;
  }
  Der inner_outer{*wrapped};
  const auto ec_key = inner_outer.next(0x30);
  if (!ec_key || !inner_outer.rest.empty()) {
    return std::nullopt;
  }
  Der ec{*ec_key};
  const auto ec_version = ec.next(0x02);
  const auto scalar = ec.next(0x04);
  // The scalar must have its full width of 32 bytes, leading zeros included; parse_private_key
  // later reads exactly 32 bytes from this span.
  if (!ec_version || ec_version->size() != 1 || (*ec_version)[0] != 1 || !scalar ||
      scalar->size() != 32) {
    return std::nullopt;
  }
  EcKeyFields out{*scalar, {}};
  // The two optional parts are peeked at, so an absent one is skipped without an error. They are
  // tried in the order in which ECPrivateKey puts them, [0] before [1].
  if (ec.peek(0xa0)) {
    Der parameters{*ec.next(0xa0)};
    const auto named = parameters.next(0x06);
    if (!named || !same(*named, kPrime256v1Oid)) {
      return std::nullopt;
    }
  }
  if (ec.peek(0xa1)) {
    Der tagged{*ec.next(0xa1)};
    const auto bits = tagged.next(0x03);
    // 66 bytes are one byte counting unused bits, which must be 0, and the 65-byte point, whose
    // first byte 0x04 marks the uncompressed form. Dropping the first byte leaves the point
    // itself.
    if (!bits || bits->size() != 66 || (*bits)[0] != 0 || (*bits)[1] != 0x04) {
      return std::nullopt;
    }
    out.public_point = bits->subspan(1);
  }
  return out;
}

// The uncompressed point of `scalar` on P-256, for a key that leaves its point out.
std::optional<std::vector<std::uint8_t>> point_of(const BIGNUM* scalar) {
  const std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  const std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(
      group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
  // 65 bytes: the 0x04 marker and two coordinates of 32 bytes each. EC_POINT_mul with only its
  // first number set multiplies the curve's generator by the scalar, which is the public point of
  // that private key.
  std::vector<std::uint8_t> out(65);
  if (!point || EC_POINT_mul(group.get(), point.get(), scalar, nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), nullptr) != out.size()) {
    return std::nullopt;
  }
  return out;
}

// An EC key of P-256 from its parameters: the private scalar (may be null) and the point
// (may be empty when there is a scalar: a signing key needs none, and the import is cheaper
// without it).
Pkey ec_key_from(const BIGNUM* scalar, std::span<const std::uint8_t> point) {
  // The builder keeps pointers to the pushed number and bytes until OSSL_PARAM_BLD_to_param copies
  // them, so scalar and point must stay alive until then. At least one of the two has to be given.
  const Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      (!point.empty() && OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                          point.data(), point.size()) != 1) ||
      (scalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    return nullptr;
  }
  const Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made,
                        scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return Pkey(made);
}

// The fixed-width r‖s form of a DER ECDSA-Sig-Value.
std::optional<std::array<std::uint8_t, 64>> fixed_width(std::span<const std::uint8_t> der_sig) {
  const unsigned char* cursor = der_sig.data();
  const Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_sig.size())));
  std::array<std::uint8_t, 64> out{};
  // BN_bn2binpad pads on the left with zeros, so an r that needs only 31 bytes still fills 32 and
  // s still starts at byte 32. A number too large for 32 bytes is reported as a failure, not cut
  // short.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
    return std::nullopt;
  }
  return out;
}

// The DER ECDSA-Sig-Value of a fixed-width r‖s signature.
std::optional<std::vector<std::uint8_t>> der_signature(std::span<const std::uint8_t> fixed) {
  if (fixed.size() != 64) {
    return std::nullopt;
  }
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(fixed.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(fixed.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 stands last so that it runs only when all three allocations succeeded. On
  // success the signature owns r and s; on every path into this branch they are still owned here
  // and must be freed, and BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // With a null output pointer i2d_ECDSA_SIG allocates the buffer itself, and owned releases it on
  // both ways out. The same pattern returns for the key and the request below.
  unsigned char* out = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &out);
  const Owned<unsigned char> owned(out);
  if (length <= 0) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(out, out + length);
}

// Takes the 64-byte r‖s form and hands OpenSSL the DER form it expects. A signature of another
// length gives no DER form, so the answer is false before sig is dereferenced.
bool verify_with(EVP_PKEY* key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> fixed) {
  const std::optional<std::vector<std::uint8_t>> sig = der_signature(fixed);
  const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return sig.has_value() && ctx &&
         EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) ==
             1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), message.data(), message.size()) == 1;
}

// --- Certificates ---

// Parsed certificates by their DER bytes. OpenSSL 3 spends most of a certificate's parse in
// its generic public-key decoder, several times the chain check itself; the bridge meets
// the same few certificates (its band's root, intermediate and bridges) on every connection,
// so they are parsed once. A parse is a pure function of the bytes, so every answer is the
// one an uncached parse gives. Bounded: when full it starts over.
class ParsedCertificates {
 public:
  SharedX509 get(std::span<const std::uint8_t> der_bytes) {
    // The key is the full DER, so certificates that differ in a single byte never share an entry.
    std::string key(reinterpret_cast<const char*>(der_bytes.data()), der_bytes.size());
    {
      // The lock covers the lookup and, later, the insert, but not the parse between them, so a
      // slow parse does not hold up other threads. Two threads may then parse the same certificate
      // at once; emplace keeps the first, and the other's copy stays valid for its own caller.
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto found = parsed_.find(key);
      if (found != parsed_.end()) {
        return found->second;
      }
    }
    const unsigned char* cursor = der_bytes.data();
    X509* made = d2i_X509(nullptr, &cursor, static_cast<long>(der_bytes.size()));
    // d2i_X509 moves the cursor past what it read, so a cursor short of the end means trailing
    // bytes, which are refused. Failures are not stored: the same bad bytes are parsed again next
    // time.
    if (made == nullptr || cursor != der_bytes.data() + der_bytes.size()) {
      X509_free(made);
      return nullptr;
    }
    // The extension cache is filled now, under OpenSSL's own lock, so later readers on any
    // thread only read.
    X509_check_purpose(made, -1, 0);
    SharedX509 shared(made, X509_free);
    const std::lock_guard<std::mutex> lock(mutex_);
    // With 64 entries held, the next insert empties the map and leaves one. Certificates still in
    // use elsewhere survive this because each holder has its own shared_ptr.
    if (parsed_.size() >= kCapacity) {
      parsed_.clear();
    }
    parsed_.emplace(std::move(key), shared);
    return shared;
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  std::mutex mutex_;
  std::map<std::string, SharedX509> parsed_;  // Guarded by mutex_.
};

ParsedCertificates& parsed_certificates() {
  // Never destroyed: bridge threads that are never joined may still check a chain while the
  // process ends.
  static ParsedCertificates* const cache = new ParsedCertificates();
  return *cache;
}

SharedX509 parse_certificate(std::span<const std::uint8_t> der_bytes) {
  return parsed_certificates().get(der_bytes);
}

// Seconds since the epoch of an ASN.1 time, with its offset; nullopt when it cannot be read.
std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  std::tm parts{};
  // The null test matters: ASN1_TIME_to_tm reads a null time as the current time, which would pass
  // for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes year
  // 2024, month 1.
  const std::int64_t days =
      morvel_base::civil::days_from_civil(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

// The verify callback. OpenSSL counts a certificate's notAfter second as expired; here that
// very second still counts as valid. The band's root is a pinned anchor whose own validity
// period plays no part: its expiry (or a notBefore still ahead) is forgiven for that one
// certificate, the one the store holds. Nothing else is forgiven.
int forgive_anchor_and_not_after_second(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL passes 1 when a step went well and 0 when it found an error. Returning 1 lets
  // verification go on; errors other than the two time errors, such as a wrong host or a bad
  // signature, keep their refusal.
  if (ok == 1) {
    return ok;
  }
  const int error = X509_STORE_CTX_get_error(ctx);
  if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID) {
    return ok;
  }
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  const auto* anchor = static_cast<const X509*>(X509_STORE_CTX_get_app_data(ctx));
  if (cert != nullptr && anchor != nullptr && X509_cmp(cert, anchor) == 0) {
    // The recorded error is cleared along with returning 1, so the forgiven check leaves no trace
    // in the context.
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  // From here on the certificate is not the anchor, and a start date still ahead is final.
  if (error != X509_V_ERR_CERT_HAS_EXPIRED) {
    return ok;
  }
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const std::optional<std::int64_t> not_after =
      cert != nullptr ? unix_seconds(X509_get0_notAfter(cert)) : std::nullopt;
  // The comparison uses the time set by chain_verifies, not the wall clock; setting that time also
  // raises the flag tested here. With notAfter 1000, a check at 1000 is forgiven and a check at
  // 1001 is refused.
  if (not_after.has_value() && (X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_USE_CHECK_TIME) &&
      *not_after == static_cast<std::int64_t>(X509_VERIFY_PARAM_get_time(param))) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return ok;
}

// RFC 1123 host name: dot-separated labels of 1 to 63 letters, digits and hyphens, not
// starting or ending with a hyphen; at most 253 characters.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    // For "a.b" the labels are "a" and then "b", where no further dot ends the loop. After a
    // trailing dot, start equals the size of the host; substr then gives an empty label, so "a."
    // is refused.
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool letter_or_digit =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_or_digit && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

// Returns true only for a chain that holds at `time` for `host`. On false, `setup` tells the two
// cases apart: it carries an error when the check could not be prepared, and stays good when
// OpenSSL refused the chain. The certificates are borrowed and must outlive the call.
bool chain_verifies(X509* root, X509* intermediate, X509* leaf, const std::string& host,
                    std::uint64_t time, Result<void>& setup) {
  const Owned<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), root) != 1) {
    setup = Error(std::string(kAuthorityInvalid));
    return false;
  }
  // The intermediate is offered as a building block, not as an anchor: it counts only if it in
  // turn leads to the root in the store. The context is declared last, so it is destroyed before
  // the list and store it refers to.
  const Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
  const Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx || sk_X509_push(untrusted.get(), intermediate) <= 0 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    setup = Error(std::string(kTrustMissing));
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Only the root anchors the chain; CRLs and OCSP are not consulted (no CRL flags set).
  X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The caller chooses the moment of the check, which is how validate_saved can look at a
  // certificate as it stood in the past.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(time));
  // The host has to match a name in the subjectAltName; the common name is not consulted, which
  // fits requests that carry the same common name for every bridge.
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
    setup = Error(std::string(kTrustMissing));
    return false;
  }
  // The callback recognises the anchor through this pointer, so it has to be set before
  // X509_verify_cert runs.
  X509_STORE_CTX_set_app_data(ctx.get(), root);
  X509_STORE_CTX_set_verify_cb(ctx.get(), forgive_anchor_and_not_after_second);
  return X509_verify_cert(ctx.get()) == 1;
}

// A setlist bridge has the single role "library"; a mix bridge is either "admin" or named after a
// roster member. Other services have no valid role.
bool valid_role(std::string_view service, std::string_view role) {
  if (service == "setlist") {
    return role == "library";
  }
  return service == "mix" && (role == "admin" || grants::in_roster(role));
}

Result<void> check_scope(const CertificateScope& scope, std::string_view host) {
  // Ties the signed scope to the name the chain was checked for: the host name is computed again
  // from the scope's id and service and must equal `host`. A certificate with a matching name but
  // another id in its scope is therefore refused.
  const bool fits = scope.version == 1 && morvel_base::uuid::is_uuid(scope.id) &&
                    (scope.service == "setlist" || scope.service == "mix") &&
                    protocol::host_name(scope.id, scope.service) == host &&
                    !scope.namespace_.empty() && scope.namespace_.size() <= kMaxNamespace &&
                    valid_role(scope.service, scope.role);
  if (!fits) {
    return Error(std::string(kScopeWrong));
  }
  return {};
}

// The raw subjectPublicKey bits of a certificate.
std::vector<std::uint8_t> public_key_bits(X509* cert) {
  X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert);
  const unsigned char* data = nullptr;
  int length = 0;
  if (pubkey == nullptr || X509_PUBKEY_get0_param(nullptr, &data, &length, nullptr, pubkey) != 1 ||
      length < 0) {
    return {};
  }
  return std::vector<std::uint8_t>(data, data + length);
}

// --- PEM ---

struct PemBlock {
  // Both views point into the text given to first_pem_block, which must outlive them.
  std::string_view label;
  std::string_view body;
};

// Finds the first block and ignores text around it. The label is returned, not judged, so the same
// code serves private keys, public keys and certificates; the END line must repeat the label of
// the BEGIN line.
std::optional<PemBlock> first_pem_block(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t label_start = begin + kBegin.size();
  const std::size_t label_end = pem.find(kDashes, label_start);
  if (label_end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view label = pem.substr(label_start, label_end - label_start);
  // A line break here means the closing dashes were found on a later line, so the BEGIN line
  // itself was not complete.
  if (label.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t body_start = label_end + kDashes.size();
  const std::string end_line = "-----END " + std::string(label) + std::string(kDashes);
  const std::size_t body_end = pem.find(end_line, body_start);
  if (body_end == std::string_view::npos) {
    return std::nullopt;
  }
  return PemBlock{label, pem.substr(body_start, body_end - body_start)};
}

// What the parsed key is for: signing only, or also writing out its public half.
enum class KeyUse { Signing, Whole };

// The key of `key_pem` and its point (in `point`); `failure` for any fault on the way.
Result<Pkey> parse_private_key(std::string_view key_pem, std::vector<std::uint8_t>& point,
                               std::string_view failure, KeyUse use) {
  // The error of der speaks of a certificate, so it is replaced by the sentence the caller chose
  // for its key.
  Result<std::vector<std::uint8_t>> bytes = der(key_pem);
  if (!bytes) {
    return Error(std::string(failure));
  }
  // The decoded key is wiped when this call ends, whichever way it ends.
  const std::unique_ptr<std::vector<std::uint8_t>, void (*)(std::vector<std::uint8_t>*)> wipe(
      &*bytes, [](std::vector<std::uint8_t>* b) { OPENSSL_cleanse(b->data(), b->size()); });
  // The spans in fields point into the decoded bytes, which are wiped and freed on return. That is
  // why the scalar and the point are copied out below. The wipe is declared after the bytes and so
  // runs before their memory is released.
  const std::optional<EcKeyFields> fields = read_pkcs8_ec(*bytes);
  if (!fields) {
    return Error(std::string(failure));
  }
  const Owned<BIGNUM> scalar(BN_bin2bn(fields->private_scalar.data(), 32, nullptr));
  // Zero is no private key: it has no usable public point.
  if (!scalar || BN_is_zero(scalar.get())) {
    return Error(std::string(failure));
  }
  // The caller gets a point even for KeyUse::Signing, where OpenSSL is not given one:
  // Signer::public_key and the comparison in install_at depend on it.
  if (fields->public_point.empty()) {
    std::optional<std::vector<std::uint8_t>> computed = point_of(scalar.get());
    if (!computed) {
      return Error(std::string(failure));
    }
    point = std::move(*computed);
  } else {
    point.assign(fields->public_point.begin(), fields->public_point.end());
  }
  Pkey key = ec_key_from(scalar.get(), use == KeyUse::Whole ? std::span<const std::uint8_t>(point)
                                                            : std::span<const std::uint8_t>());
  if (!key) {
    return Error(std::string(failure));
  }
  return key;
}

Result<std::string> pem_of(std::string_view label, std::span<const std::uint8_t> bytes) {
  const std::string body = morvel_base::base64::encode(bytes);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // Breaks the base64 into lines of 64 characters. A body of 100 characters gives lines of 64 and
  // 36, since append stops at the end of the body.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(body, at, 64).push_back('\n');
  }
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

// --- JSON ---

constexpr std::string_view kBundleFields[] = {
    "protocol",    "id",           "hostname", "namespace", "service",    "role",
    "certificate", "intermediate", "root",     "root_hash", "expires_at", "profile_url"};
// The readers below fetch members by their position in these lists, so a list and its reader must
// change together: swapping two names here would silently swap the values of two text members.
constexpr std::string_view kIdentityFields[] = {"id", "service", "key", "bundle"};
constexpr std::string_view kScopeFields[] = {"version", "namespace", "service", "role", "id"};

}  // namespace

// --- Signer ---

struct Signer::Key {
  // The handle was imported without its public half, so the point is kept beside it.
  Pkey pkey;
  std::vector<std::uint8_t> point;
};

Signer::Signer(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// The destructor and moves are defined here because unique_ptr needs the complete Key to delete
// it, and Key is complete only in this file.
Signer::~Signer() = default;
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;

// Signs the SHA-256 digest of the message and returns standard r‖s as base64 of 64 bytes, the form
// verify_signature takes. A moved-from Signer holds no key and must not be asked to sign.
Result<std::string> Signer::sign(std::span<const std::uint8_t> message) const {
  const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The longest DER signature for P-256 is 72 bytes: a 2-byte header and two integers of at most 2
  // + 33 bytes, the extra byte being a leading zero. EVP_DigestSign reads the room from length and
  // writes the real size back.
  std::array<std::uint8_t, 80> der_sig{};
  std::size_t length = der_sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_->pkey.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), der_sig.data(), &length, message.data(), message.size()) != 1) {
    return Error(std::string(kSignFailed));
  }
  const std::optional<std::array<std::uint8_t, 64>> fixed =
      fixed_width(std::span<const std::uint8_t>(der_sig.data(), length));
  if (!fixed) {
    return Error(std::string(kSignFailed));
  }
  return morvel_base::base64::encode(*fixed);
}

Result<std::string> Signer::sign(std::string_view message) const { return sign(as_bytes(message)); }

// The reference points into the key object on the heap, so it stays good when the Signer is moved,
// but not after the Signer that holds the key is destroyed.
const std::vector<std::uint8_t>& Signer::public_key() const { return key_->point; }

// --- Identity ---

Result<Identity> Identity::create(std::string_view service) {
  if (service != "setlist" && service != "mix") {
    return Error(std::string(kUnknownService));
  }
  const Pkey key(EVP_EC_gen("P-256"));
  const Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Error(std::string(kKeyNotMade));
  }
  Identity identity;
  identity.id = morvel_base::uuid::new_v4();
  identity.service = std::string(service);
  identity.key = bio_text(bio.get());
  return identity;
}

// Parses the key once for repeated use; keep the Signer when signing several messages, since
// Identity::sign parses the key anew for each one.
Result<Signer> Identity::signer() const {
  auto parsed = std::make_unique<Signer::Key>();
  parsed->pkey = TRY(parse_private_key(key, parsed->point, kKeyDamaged, KeyUse::Signing));
  return Signer(std::move(parsed));
}

Result<std::string> Identity::sign(std::span<const std::uint8_t> message) const {
  const Signer parsed = TRY(signer());
  return parsed.sign(message);
}

Result<std::string> Identity::sign(std::string_view message) const {
  return sign(as_bytes(message));
}

// Encodes the parsed key again instead of returning the decoded PEM, so a key stored without its
// public point comes out with it. This is why it asks for KeyUse::Whole.
Result<std::vector<std::uint8_t>> Identity::private_der() const {
  std::vector<std::uint8_t> point;
  const Pkey pkey = TRY(parse_private_key(key, point, kKeyDamaged, KeyUse::Whole));
  const Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(pkey.get()));
  unsigned char* out = nullptr;
  const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : -1;
  const Owned<unsigned char> owned(out);
  if (length <= 0) {
    return Error(std::string(kKeyDamaged));
  }
  return std::vector<std::uint8_t>(out, out + length);
}

// Lets OpenSSL write the public key as PEM and uses der to take the armour off again, which leaves
// the SubjectPublicKeyInfo bytes.
Result<std::vector<std::uint8_t>> Identity::public_spki() const {
  std::vector<std::uint8_t> point;
  const Pkey pkey = TRY(parse_private_key(key, point, kKeyDamaged, KeyUse::Whole));
  const Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) {
    return Error(std::string(kKeyDamaged));
  }
  const Result<std::vector<std::uint8_t>> bytes = der(bio_text(bio.get()));
  if (!bytes) {
    return Error(std::string(kKeyDamaged));
  }
  return *bytes;
}

Result<std::string> Identity::csr() const {
  std::vector<std::uint8_t> point;
  const Pkey pkey = TRY(parse_private_key(key, point, kOwnKeyDamaged, KeyUse::Whole));
  const std::string host = protocol::host_name(id, service);
  // An IA5String holds ASCII only, and a zero byte could make readers disagree on where the name
  // ends.
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\0';
  });
  if (!ascii) {
    return Error(std::string(kHostInvalid));
  }
  const Owned<X509_REQ> request(X509_REQ_new());
  // Version 0 is the encoding of version 1, the one version of a PKCS#10 request.
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(request.get()), NID_commonName,
                                 MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kRequestCommonName.data()),
                                 static_cast<int>(kRequestCommonName.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), pkey.get()) != 1) {
    return Error(std::string(kRequestFailed));
  }
  // The name as a dNSName: an IA5String of exactly the host's bytes.
  const Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  // Until GENERAL_NAME_set0_value below, name and dns are separate and both must be freed on
  // failure. After it, name owns dns and freeing name is enough; after the push, the list owns
  // name.
  if (!names || name == nullptr || dns == nullptr ||
      ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(dns);
    return Error(std::string(kRequestFailed));
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return Error(std::string(kRequestFailed));
  }
  Owned<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
  // Encodes the names into a new extension, so the list of names stays with its own owner. The
  // extension belongs to this function until the push succeeds.
  X509_EXTENSION* alt_name = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || alt_name == nullptr ||
      sk_X509_EXTENSION_push(extensions.get(), alt_name) <= 0) {
    X509_EXTENSION_free(alt_name);
    return Error(std::string(kRequestFailed));
  }
  // The extensions go in before signing because the signature covers them. X509_REQ_sign returns
  // the signature's size, so zero or less is failure.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), pkey.get(), EVP_sha256()) <= 0) {
    return Error(std::string(kRequestFailed));
  }
  unsigned char* out = nullptr;
  const int length = i2d_X509_REQ(request.get(), &out);
  const Owned<unsigned char> owned(out);
  if (length <= 0) {
    return Error(std::string(kRequestFailed));
  }
  return pem_of("CERTIFICATE REQUEST",
                std::span<const std::uint8_t>(out, static_cast<std::size_t>(length)));
}

// Checks `next` from the cheapest claims to the full chain at the moment `now`, and assigns it
// only at the end, so a refusal leaves the held bundle as it was.
Result<void> Identity::install_at(Bundle next, std::uint64_t now) {
  if (next.protocol != protocol::kBundleProtocol || next.id != id || next.service != service ||
      next.hostname != protocol::host_name(id, service)) {
    return Error(std::string(kOtherInstallation));
  }
  const std::vector<std::uint8_t> root_der = TRY(der(next.root));
  // The hash is taken over the decoded root, so different line breaks in the PEM do not change it.
  // The profile path is then required to contain that same hash.
  if (hash(root_der) != next.root_hash) {
    return Error(std::string(kOtherInstallation));
  }
  if (next.profile_url != std::string(protocol::kProfilePathPrefix) + next.root_hash +
                              std::string(protocol::kProfilePathSuffix)) {
    return Error(std::string(kOtherInstallation));
  }
  // A renewal may bring a new certificate, intermediate and expiry, but the root, namespace and
  // role stay those of the first bundle. Without this, any bundle consistent in itself could move
  // the bridge to another root.
  if (bundle.has_value() && (next.root_hash != bundle->root_hash ||
                             next.namespace_ != bundle->namespace_ || next.role != bundle->role)) {
    return Error(std::string(kTrustKept));
  }
  const std::uint64_t expiry = TRY(actual_expiry(next.certificate));
  // The bundle counts in milliseconds and the certificate in whole seconds: 1700000000999 / 1000
  // gives 1700000000, which matches that expiry. The fraction of a second is ignored.
  if (next.expires_at / 1000 != expiry) {
    return Error(std::string(kLifeMismatch));
  }
  const VerifiedLeaf leaf =
      TRY(verify_leaf_at(next.root, next.intermediate, next.certificate, next.hostname, now));
  // A valid chain alone does not show that the certificate is for this bridge. The leaf must carry
  // the bridge's own public key, and its signed scope must agree with the identity and with the
  // unsigned role and namespace in the bundle.
  const Signer own = TRY(signer());
  if (own.public_key() != leaf.public_key || leaf.scope.id != id || leaf.scope.service != service ||
      leaf.scope.role != next.role || leaf.scope.namespace_ != next.namespace_) {
    return Error(std::string(kNotOwnKey));
  }
  bundle = std::move(next);
  return {};
}

Result<void> Identity::install(Bundle next) { return install_at(std::move(next), grants::now()); }

Result<void> Identity::validate_saved() {
  if (!bundle.has_value()) {
    // Without a bundle there is no certificate to check. Building a request and dropping it shows
    // that the key can be read and that the id and service give a usable host name.
    TRY(csr());
    return {};
  }
  Bundle copy = *bundle;
  const std::uint64_t expiry = TRY(actual_expiry(copy.certificate));
  // An expired certificate must not make a saved identity unreadable, so the check is made no
  // later than its last full second. With expiry 1000, a clock at 5000 checks at 999 and a clock
  // at 400 checks at 400. The test for zero keeps the unsigned subtraction from wrapping.
  const std::uint64_t last_valid = expiry > 0 ? expiry - 1 : 0;
  return install_at(std::move(copy), std::min(last_valid, grants::now()));
}

// --- Free functions ---

std::string hash(std::span<const std::uint8_t> bytes) {
  return morvel_base::sha256::to_hex(morvel_base::sha256::digest(bytes));
}

std::string hash(std::string_view bytes) { return hash(as_bytes(bytes)); }

// Returns the decoded bytes of the first PEM block, whatever its label. They need not be DER: the
// parsers that receive them decide that.
Result<std::vector<std::uint8_t>> der(std::string_view pem) {
  const std::optional<PemBlock> block = first_pem_block(pem);
  if (!block) {
    return Error(std::string(kCertificateInvalid));
  }
  std::string compact;
  compact.reserve(block->body.size());
  for (const char c : block->body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
      compact.push_back(c);
    }
  }
  std::optional<std::vector<std::uint8_t>> bytes = morvel_base::base64::decode(compact);
  if (!bytes || bytes->empty()) {
    return Error(std::string(kCertificateInvalid));
  }
  return std::move(*bytes);
}

Result<void> verify_signature(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> message, std::string_view signature) {
  // Text that is not base64 gets "ongeldig"; a signature that decodes but has the wrong size, a
  // wrong key form or a failed check gets "klopt niet".
  const std::optional<std::vector<std::uint8_t>> fixed = morvel_base::base64::decode(signature);
  if (!fixed) {
    return Error(std::string(kSignatureInvalid));
  }
  // 64 bytes are r and s of 32 each; 65 bytes starting with 0x04 are an uncompressed point. The
  // size test comes before the first byte is read, so an empty key is refused without touching it.
  if (fixed->size() != 64 || public_key.size() != 65 || public_key[0] != 0x04) {
    return Error(std::string(kSignatureWrong));
  }
  const Pkey key = ec_key_from(nullptr, public_key);
  if (!key || !verify_with(key.get(), message, *fixed)) {
    return Error(std::string(kSignatureWrong));
  }
  return {};
}

Result<void> verify_signature(std::span<const std::uint8_t> public_key, std::string_view message,
                              std::string_view signature) {
  return verify_signature(public_key, as_bytes(message), signature);
}

Result<std::uint64_t> actual_expiry(std::string_view pem) {
  const std::vector<std::uint8_t> bytes = TRY(der(pem));
  const SharedX509 cert = parse_certificate(bytes);
  if (!cert) {
    return Error(std::string(kCertificateInvalid));
  }
  const std::optional<std::int64_t> seconds = unix_seconds(X509_get0_notAfter(cert.get()));
  // A date before 1970 gives a negative number, which the cast below would turn into an enormous
  // expiry.
  if (!seconds || *seconds < 0) {
    return Error(std::string(kLifeInvalid));
  }
  return static_cast<std::uint64_t>(*seconds);
}

// Checks the chain first and reads the scope only from a leaf that passed, so the result holds
// signed values. `time` is in Unix seconds and comes from the caller.
Result<VerifiedLeaf> verify_leaf_at(std::string_view root, std::string_view intermediate,
                                    std::string_view leaf, std::string_view host,
                                    std::uint64_t time) {
  const std::vector<std::uint8_t> root_der = TRY(der(root));
  const std::vector<std::uint8_t> intermediate_der = TRY(der(intermediate));
  const std::vector<std::uint8_t> leaf_der = TRY(der(leaf));
  const SharedX509 root_cert = parse_certificate(root_der);
  if (!root_cert) {
    return Error(std::string(kAuthorityInvalid));
  }
  const std::string host_text(host);
  if (!valid_host(host_text)) {
    return Error(std::string(kHostInvalid));
  }
  const SharedX509 intermediate_cert = parse_certificate(intermediate_der);
  const SharedX509 leaf_cert = parse_certificate(leaf_der);
  if (!intermediate_cert || !leaf_cert) {
    return Error(std::string(kChainRefused));
  }
  // A larger value would not survive the cast to time_t and would be checked as some other moment.
  if (time > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    return Error(std::string(kChainRefused));
  }
  Result<void> setup;
  if (!chain_verifies(root_cert.get(), intermediate_cert.get(), leaf_cert.get(), host_text, time,
                      setup)) {
    // An error in setup means the check never ran and is passed on as it is; otherwise the chain
    // itself was refused.
    if (!setup) {
      return Error(std::move(setup).error());
    }
    return Error(std::string(kChainRefused));
  }
  const ASN1_OBJECT* scope_oid = nullptr;
  const X509_EXTENSION* scope_extension = nullptr;
  for (int index = 0; index < X509_get_ext_count(leaf_cert.get()); ++index) {
    const X509_EXTENSION* extension = X509_get_ext(leaf_cert.get(), index);
    std::array<char, 80> dotted{};
    scope_oid = X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(extension));
    // The last argument asks for the dotted numbers even when OpenSSL knows a name for the object.
    // An identifier too long for the buffer is cut off, but then it is far longer than kScopeOid
    // and cannot match. The first matching extension is used.
    if (OBJ_obj2txt(dotted.data(), static_cast<int>(dotted.size()), scope_oid, 1) > 0 &&
        std::string_view(dotted.data()) == kScopeOid) {
      scope_extension = extension;
      break;
    }
  }
  if (scope_extension == nullptr) {
    return Error(std::string(kScopeMissing));
  }
  const ASN1_OCTET_STRING* value =
      X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(scope_extension));
  // The extension's octets are taken directly as JSON text, with no further ASN.1 inside. The view
  // points into the certificate, which leaf_cert keeps alive until the end of the call.
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value)));
  const Result<CertificateScope> scope = read_scope(text);
  if (!scope) {
    return Error(std::string(kScopeInvalid));
  }
  TRY(check_scope(*scope, host));
  return VerifiedLeaf{*scope, public_key_bits(leaf_cert.get())};
}

Result<CertificateScope> read_scope(std::string_view text) {
  const boost::json::value json = TRY(morvel_base::json::parse(text, kMaxScopeText));
  // A bare string, number, boolean or null is refused here; objects and arrays go on to the field
  // reader.
  if (!json.is_object() && !json.is_array()) {
    return Error(std::string(kScopeInvalid));
  }
  const record::Fields fields = TRY(record::Fields::read(json, kScopeFields, {}));
  CertificateScope scope;
  scope.version = TRY(fields.integer<std::uint8_t>(0));
  scope.namespace_ = TRY(fields.text(1));
  scope.service = TRY(fields.text(2));
  scope.role = TRY(fields.text(3));
  scope.id = TRY(fields.text(4));
  return scope;
}

// The member names must match kBundleFields, or a written bundle cannot be read back.
boost::json::object to_json(const Bundle& bundle) {
  boost::json::object out;
  out.reserve(12);
  out["protocol"] = bundle.protocol;
  out["id"] = bundle.id;
  out["hostname"] = bundle.hostname;
  out["namespace"] = bundle.namespace_;
  out["service"] = bundle.service;
  out["role"] = bundle.role;
  out["certificate"] = bundle.certificate;
  out["intermediate"] = bundle.intermediate;
  out["root"] = bundle.root;
  out["root_hash"] = bundle.root_hash;
  out["expires_at"] = bundle.expires_at;
  out["profile_url"] = bundle.profile_url;
  return out;
}

// Reads the shape only. Hashes, dates and certificates are compared in install_at, so a bundle
// from here has proved nothing yet.
Result<Bundle> read_bundle(const boost::json::value& json) {
  if (!json.is_object()) {
    return Error("Het record is geen JSON-object.");
  }
  const record::Fields fields =
      TRY(record::Fields::read(json, kBundleFields, {record::UnknownKeys::Skip}));
  Bundle bundle;
  bundle.protocol = TRY(fields.text(0));
  bundle.id = TRY(fields.text(1));
  bundle.hostname = TRY(fields.text(2));
  bundle.namespace_ = TRY(fields.text(3));
  bundle.service = TRY(fields.text(4));
  bundle.role = TRY(fields.text(5));
  bundle.certificate = TRY(fields.text(6));
  bundle.intermediate = TRY(fields.text(7));
  bundle.root = TRY(fields.text(8));
  bundle.root_hash = TRY(fields.text(9));
  bundle.expires_at = TRY(fields.integer<std::uint64_t>(10));
  bundle.profile_url = TRY(fields.text(11));
  return bundle;
}

// The result contains the private key as PEM and must be kept as carefully as the key itself.
boost::json::object to_json(const Identity& identity) {
  boost::json::object out;
  out.reserve(4);
  out["id"] = identity.id;
  out["service"] = identity.service;
  out["key"] = identity.key;
  // An identity without a bundle writes null, so the member is present in both cases.
  out["bundle"] =
      identity.bundle.has_value() ? boost::json::value(to_json(*identity.bundle)) : nullptr;
  return out;
}

// The key is not parsed and the certificates are not checked here; validate_saved does that on the
// result.
Result<Identity> read_identity(const boost::json::value& json) {
  if (!json.is_object()) {
    return Error("Het record is geen JSON-object.");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kIdentityFields, {}));
  Identity identity;
  identity.id = TRY(fields.text(0));
  identity.service = TRY(fields.text(1));
  identity.key = TRY(fields.text(2));
  // An absent bundle is the normal state before the first install and leaves the optional empty. A
  // bundle that is present but unreadable fails the whole identity.
  if (!fields.absent(3)) {
    Bundle bundle = TRY(read_bundle(*fields.find(3)));
    identity.bundle = std::move(bundle);
  }
  return identity;
}

}  // namespace morvel_browser_bridge::identity
