/*
 * Builds a small certificate authority with OpenSSL and issues leaves, signatures and bundles from
 * it. Certificates and keys pass between methods as PEM text in Keyed; the helpers parse them into
 * Owned handles that free themselves. make_certificate fills in the shared fields, its callers add
 * their extensions, and sign_certificate must come last because the signature covers everything
 * before it. bundle_for_request goes through leaf_for_request to leaf_for_key, which
 * leaf_with_new_key also uses with a key of its own. A failing OpenSSL step mostly ends the
 * program through failed(), while an unreadable request gives an empty string.
 */
#include "test_support/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_test_support {
namespace {

namespace fs = std::filesystem;
namespace protocol = morvel_browser_bridge::protocol;

// One deleter for the OpenSSL types held here: overload resolution picks the free function that
// matches the pointer. Owning another type through Owned needs another overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Unix seconds of 1 January 2000 and 2100, midnight UTC. ASN1_TIME_set writes dates from 2050 on
// as GeneralizedTime, so an authority's two bounds are encoded in different forms.
constexpr std::int64_t kYear2000 = 946'684'800;
constexpr std::int64_t kYear2100 = 4'102'444'800;
constexpr std::int64_t kDay = 86'400;

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The BIO keeps ownership of the buffer that `data` points at, so the text is copied out before
// the caller frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The BIO reads the caller's bytes in place and by length, so `pem` needs no terminating zero. The
// result is null when no key parses; callers must check it before use.
Owned<EVP_PKEY> read_key(std::string_view pem) {
  const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Owned<X509> read_certificate(std::string_view pem) {
  const Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string key_pem(EVP_PKEY* key) {
  const Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Without a cipher and passphrase the key is written as unencrypted PKCS#8, which read_key can
  // load without asking for a password.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    failed("PEM_write_bio_PKCS8PrivateKey");
  }
  return bio_text(bio.get());
}

std::string certificate_pem(X509* cert) {
  const Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    failed("PEM_write_bio_X509");
  }
  return bio_text(bio.get());
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates to compute values such as "hash" and
  // "keyid:always" from. A self-issued certificate is passed as its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const Owned<X509_EXTENSION> extension(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
  // X509_add_ext stores a copy, so the Owned original is still freed here. Position -1 appends.
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    failed("X509_add_ext");
  }
}

// Puts `value` into the extension as its bare octets, with no DER string type wrapped around it,
// for extensions that OpenSSL has no text form for. The 1 given to OBJ_txt2obj accepts only dotted
// numbers, not names.
void add_raw_extension(X509* cert, std::string_view oid, bool critical, std::string_view value) {
  const Owned<ASN1_OBJECT> object(OBJ_txt2obj(std::string(oid).c_str(), 1));
  const Owned<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
  if (!object || !data ||
      ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) != 1) {
    failed("scope extension");
  }
  const Owned<X509_EXTENSION> extension(
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, data.get()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    failed("X509_add_ext");
  }
}

// The fields of a certificate for `key` named `common_name` under `issuer` (null:
// self-issued), valid from `not_before` to `not_after`; signed once its extensions are in.
Owned<X509> make_certificate(EVP_PKEY* key, std::string_view common_name, X509* issuer,
                             std::int64_t not_before, std::int64_t not_after) {
  Owned<X509> cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) {
    failed("X509_new");
  }
  // Keeps the serial within 16 encoded bytes: a first byte of 0x80 or more would make DER put a
  // zero byte in front to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // This integer belongs to the certificate and is filled in place; only `number` has to be freed.
  ASN1_INTEGER* serial_number = X509_get_serialNumber(cert.get());
  if (number == nullptr || BN_to_ASN1_INTEGER(number, serial_number) == nullptr) {
    failed("serial");
  }
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The field counts versions from zero, so 2 means X.509 v3, which extensions require. The order
  // of the chain matters: the common name goes in before the issuer name is set, because a
  // self-issued certificate copies its issuer from that same `name`.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) !=
          1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    failed("certificate fields");
  }
  // The identifier is a hash of the public key, so this has to follow X509_set_pubkey.
  add_extension(cert.get(), issuer != nullptr ? issuer : cert.get(), NID_subject_key_identifier,
                "hash");
  // Copies the issuer's subject key identifier, which is there because the issuer came through
  // this function too; "always" makes a missing one an error. A self-issued certificate goes
  // without.
  if (issuer != nullptr) {
    add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  }
  return cert;
}

void sign_certificate(X509* cert, EVP_PKEY* issuer_key) {
  // X509_sign returns the signature's size on success, not 1, so failure is tested as zero or
  // less.
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) {
    failed("X509_sign");
  }
}

TestPki::Keyed make_authority(std::string_view common_name, const TestPki::Keyed* issuer,
                              std::int64_t not_before, std::int64_t not_after) {
  const Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) {
    failed("EVP_EC_gen");
  }
  // Without an issuer both handles stay null, and below the new certificate serves as its own
  // issuer and is signed with its own key.
  const Owned<X509> issuer_cert =
      issuer != nullptr ? read_certificate(issuer->certificate) : Owned<X509>();
  const Owned<EVP_PKEY> issuer_key = issuer != nullptr ? read_key(issuer->key) : Owned<EVP_PKEY>();
  const Owned<X509> cert =
      make_certificate(key.get(), common_name, issuer_cert.get(), not_before, not_after);
  // pathlen:0 lets an intermediate issue leaves but no further authority below it. The root
  // carries no such limit.
  add_extension(cert.get(), issuer_cert ? issuer_cert.get() : cert.get(), NID_basic_constraints,
                issuer != nullptr ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE");
  add_extension(cert.get(), issuer_cert ? issuer_cert.get() : cert.get(), NID_key_usage,
                "critical,keyCertSign,cRLSign");
  sign_certificate(cert.get(), issuer_key ? issuer_key.get() : key.get());
  return {certificate_pem(cert.get()), key_pem(key.get())};
}

// Only the public half of `key` is used, so a key taken from a certificate request is enough; the
// signature comes from the issuer's key.
std::string leaf_for_key(EVP_PKEY* key, const TestPki::LeafSpec& spec,
                         const TestPki::Keyed& issuer) {
  const Owned<X509> issuer_cert = read_certificate(issuer.certificate);
  const Owned<EVP_PKEY> issuer_key = read_key(issuer.key);
  if (!issuer_cert || !issuer_key) {
    failed("issuer");
  }
  const std::int64_t now = unix_now();
  // Zero selects a bound relative to now: 90 * 86,400 puts the default end 7,776,000 seconds
  // ahead. The default start an hour back keeps a new leaf valid for a clock that runs slightly
  // behind.
  const Owned<X509> cert = make_certificate(key, "bridge", issuer_cert.get(),
                                            spec.not_before != 0 ? spec.not_before : now - 3600,
                                            spec.not_after != 0 ? spec.not_after : now + 90 * kDay);
  add_extension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,digitalSignature");
  switch (spec.usage) {
    case TestPki::Usage::ServerAuth:
      add_extension(cert.get(), issuer_cert.get(), NID_ext_key_usage, "serverAuth");
      break;
    case TestPki::Usage::ClientAuthOnly:
      add_extension(cert.get(), issuer_cert.get(), NID_ext_key_usage, "clientAuth");
      break;
    case TestPki::Usage::NoExtendedUsage:
      break;
  }
  const std::string alt_name = "DNS:" + spec.host;
  add_extension(cert.get(), issuer_cert.get(), NID_subject_alt_name, alt_name.c_str());
  // Each entry becomes its own extension under the same OID: an empty list gives a leaf without a
  // scope, and two entries give one with the extension repeated.
  for (const std::string& scope : spec.scopes) {
    add_raw_extension(cert.get(), kScopeOid, false, scope);
  }
  // A verifier must reject a certificate with a critical extension it does not recognise.
  if (spec.unknown_critical_extension) {
    add_raw_extension(cert.get(), "1.3.6.1.4.1.57264.1.99", true, "{}");
  }
  sign_certificate(cert.get(), issuer_key.get());
  return certificate_pem(cert.get());
}

std::vector<std::uint8_t> der_of(std::string_view pem) {
  const Owned<X509> cert = read_certificate(pem);
  unsigned char* out = nullptr;
  // With `out` null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the copy.
  // A certificate that does not parse gives an empty vector.
  const int length = cert ? i2d_X509(cert.get(), &out) : -1;
  if (length <= 0) {
    return {};
  }
  std::vector<std::uint8_t> bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    failed("writing the authority");
  }
}

std::string json_text(const boost::json::value& value) {
  return morvel_base::json::record_text(value);
}

}  // namespace

std::string scope_object(int version, std::string_view namespace_, std::string_view service,
                         std::string_view role, std::string_view id) {
  boost::json::object scope;
  scope["version"] = version;
  scope["namespace"] = namespace_;
  scope["service"] = service;
  scope["role"] = role;
  scope["id"] = id;
  return json_text(scope);
}

std::string scope_array(int version, std::string_view namespace_, std::string_view service,
                        std::string_view role, std::string_view id) {
  return json_text(boost::json::array{version, namespace_, service, role, id});
}

TestPki::TestPki() {
  // The root comes first, since its PEM key signs the intermediate.
  root_ = make_authority("Test band root", nullptr, kYear2000, kYear2100);
  intermediate_ = make_authority("Test band intermediate", &root_, kYear2000, kYear2100);
}

TestPki TestPki::with_root_validity(std::int64_t not_before, std::int64_t not_after) {
  Keyed root = make_authority("Test band root", nullptr, not_before, not_after);
  Keyed intermediate = make_authority("Test band intermediate", &root, kYear2000, kYear2100);
  return TestPki(std::move(root), std::move(intermediate));
}

TestPki TestPki::in_folder(const fs::path& folder) {
  // root.pem alone decides between loading and making an authority; the other three files are then
  // read without a check of their own.
  if (fs::exists(folder / "root.pem")) {
    return TestPki(
        {read_text(folder / "root.pem"), read_text(folder / "root-key.pem")},
        {read_text(folder / "intermediate.pem"), read_text(folder / "intermediate-key.pem")});
  }
  TestPki made;
  made.save(folder);
  return made;
}

void TestPki::save(const fs::path& folder) const {
  fs::create_directories(folder);
  write_text(folder / "root.pem", root_.certificate);
  write_text(folder / "root-key.pem", root_.key);
  write_text(folder / "intermediate.pem", intermediate_.certificate);
  write_text(folder / "intermediate-key.pem", intermediate_.key);
}

std::string TestPki::root_hash() const {
  // Hashes the DER rather than the PEM, so line breaks in the text do not affect the result.
  return morvel_base::sha256::to_hex(morvel_base::sha256::digest(der_of(root_.certificate)));
}

TestPki::Keyed TestPki::make_intermediate(std::int64_t not_before, std::int64_t not_after) const {
  return make_authority("Test band intermediate", &root_, not_before, not_after);
}

std::string TestPki::leaf_for_request(std::string_view csr, const LeafSpec& spec,
                                      const Keyed* issuer) const {
  const Owned<BIO> bio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
  const Owned<X509_REQ> request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  const Owned<EVP_PKEY> key(request ? X509_REQ_get_pubkey(request.get()) : nullptr);
  // The request must be signed by the very key it carries, which shows that the requester holds
  // the private half. A request that did not parse also ends here, with a null key.
  if (!key || X509_REQ_verify(request.get(), key.get()) != 1) {
    return {};
  }
  return leaf_for_key(key.get(), spec, issuer != nullptr ? *issuer : intermediate_);
}

TestPki::Keyed TestPki::leaf_with_new_key(const LeafSpec& spec, const Keyed* issuer) const {
  const Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) {
    failed("EVP_EC_gen");
  }
  return {leaf_for_key(key.get(), spec, issuer != nullptr ? *issuer : intermediate_),
          key_pem(key.get())};
}

std::string TestPki::bundle_for_request(std::string_view answer_json,
                                        const BundleSpec& spec) const {
  boost::system::error_code error;
  const boost::json::value answer = boost::json::parse(answer_json, error);
  // Parsing reports through `error` instead of throwing; malformed JSON and a top level that is no
  // object both leave `fields` null.
  const boost::json::object* fields = error ? nullptr : answer.if_object();
  if (fields == nullptr) {
    return {};
  }
  const boost::json::string* id = fields->contains("id") ? fields->at("id").if_string() : nullptr;
  const boost::json::string* service =
      fields->contains("service") ? fields->at("service").if_string() : nullptr;
  const boost::json::string* csr =
      fields->contains("csr") ? fields->at("csr").if_string() : nullptr;
  if (id == nullptr || service == nullptr || csr == nullptr) {
    return {};
  }
  // Three sources in rising priority: the service's default, the answer's role, then the spec's.
  // For "mix" with an asked "library" the result is "library", unless the spec names another.
  std::string role = *service == "mix" ? "admin" : "library";
  if (const boost::json::value* asked = fields->if_contains("role"); asked && asked->is_string()) {
    role = std::string(asked->get_string());
  }
  if (spec.role.has_value()) {
    role = *spec.role;
  }
  LeafSpec leaf;
  leaf.host = protocol::host_name(*id, *service);
  leaf.scopes = {scope_object(1, spec.namespace_, *service, role, *id)};
  leaf.not_before = spec.not_before;
  leaf.not_after = spec.not_after;
  const std::string certificate = leaf_for_request(*csr, leaf);
  if (certificate.empty()) {
    return {};
  }
  boost::json::object bundle;
  bundle["protocol"] = protocol::kBundleProtocol;
  bundle["id"] = *id;
  bundle["hostname"] = leaf.host;
  bundle["namespace"] = spec.namespace_;
  bundle["service"] = *service;
  bundle["role"] = role;
  bundle["certificate"] = certificate;
  bundle["intermediate"] = intermediate_.certificate;
  bundle["root"] = root_.certificate;
  bundle["root_hash"] = root_hash();
  // Read back from the certificate because spec.not_after may be 0 for the default. Seconds become
  // milliseconds in 64 bits: 4,102,444,800 turns into 4,102,444,800,000.
  bundle["expires_at"] = static_cast<std::uint64_t>(not_after(certificate)) * 1000;
  bundle["profile_url"] = std::string(protocol::kProfilePathPrefix) + root_hash() +
                          std::string(protocol::kProfilePathSuffix);
  return json_text(bundle);
}

std::string TestPki::sign(std::string_view key, std::string_view message) {
  const Owned<EVP_PKEY> pkey = read_key(key);
  const Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // A DER signature for P-256 takes at most 72 bytes, so 80 are enough. `length` goes in as the
  // room available and comes back as the size used.
  unsigned char der[80];
  std::size_t length = sizeof der;
  if (!pkey || !ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    failed("EVP_DigestSign");
  }
  const unsigned char* cursor = der;
  const Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  // DER drops leading zeros, so r and s vary in length. Each is padded on the left to 32 bytes: a
  // 31-byte r gets one zero in front, and s still starts at byte 32.
  std::vector<std::uint8_t> fixed(64);
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), fixed.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), fixed.data() + 32, 32) != 32) {
    failed("ECDSA_SIG");
  }
  return morvel_base::base64::encode(fixed);
}

std::string TestPki::ticket_text(std::string_view payload) {
  std::string text(protocol::kLocalAccessLabel);
  // The zero byte marks where the label ends. push_back adds it as content, whereas appending "\0"
  // as a C string would add nothing.
  text.push_back('\0');
  text.append(payload);
  return text;
}

// A signature covers these exact bytes, so the order and the zero byte after the label, issuer and
// grant id are part of the format. `at` ends the text as decimal digits, with no separator after
// it.
std::string TestPki::revocation_text(std::string_view issuer, std::string_view grant_id,
                                     std::uint64_t at) {
  std::string text(protocol::kRevocationLabel);
  text.push_back('\0');
  text.append(issuer).push_back('\0');
  text.append(grant_id).push_back('\0');
  text.append(std::to_string(at));
  return text;
}

std::vector<std::uint8_t> TestPki::public_point(std::string_view key) {
  const Owned<EVP_PKEY> pkey = read_key(key);
  // An uncompressed point is one format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  std::vector<std::uint8_t> point(65);
  std::size_t length = 0;
  if (!pkey || EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size(), &length) != 1) {
    failed("public point");
  }
  point.resize(length);
  return point;
}

std::int64_t TestPki::not_after(std::string_view pem) {
  const Owned<X509> cert = read_certificate(pem);
  std::tm parts{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts) != 1) {
    failed("notAfter");
  }
  // Certificate times are UTC, so timegm is needed; mktime would read the parts as local time and
  // shift the result by the zone's offset.
  return static_cast<std::int64_t>(timegm(&parts));
}

}  // namespace morvel_test_support
