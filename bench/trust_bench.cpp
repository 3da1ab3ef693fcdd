// Speed of the bridge's trust checks, each against the bare OpenSSL work it cannot avoid,
// measured in the same run:
//   - Grant::verify (three PEM texts, the claims, the chain and scope check, the signature)
//     against a chain check of the same certificates already parsed plus one ECDSA verify
//     with an already parsed key; goal: at most 1.3 times;
//   - Identity::sign, which parses the PEM key on every call, against a signature with a key
//     parsed once; goal: at most 2 times.
// The ratios are printed after the runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "bench/ratio_reporter.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/protocol.h"
#include "test_support/test_pki.h"

namespace {

namespace identity = morvel_browser_bridge::identity;
namespace grants = morvel_browser_bridge::grants;
using morvel_test_support::TestPki;

// Ends the process with status 1. Being noreturn, it lets the setup code go on to dereference
// results after its checks.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "trust_bench: %s\n", what.c_str());
  std::exit(1);
}

// A setlist bridge with its bundle and a grant it issued, made once for every benchmark.
struct Band {
  TestPki pki;
  // Members are initialised in declaration order: make_bridge reads pki and make_grant reads
  // bridge, so moving one of these up would use an object that is not constructed yet.
  identity::Identity bridge = make_bridge();
  grants::Grant grant = make_grant();

  identity::Identity make_bridge() {
    identity::Identity made = identity::Identity::create("setlist").value();
    boost::json::object answer;
    answer["id"] = made.id;
    answer["service"] = made.service;
    answer["csr"] = made.csr().value();
    const std::string text = pki.bundle_for_request(morvel_base::json::record_text(answer), {});
    const auto bundle = identity::read_bundle(boost::json::parse(text));
    if (!bundle || !made.install(*bundle)) {
      fail("the bundle does not install");
    }
    return made;
  }
  grants::Grant make_grant() {
    // This identity only supplies the public key that the grant is issued for; it is dropped when
    // the function returns.
    const identity::Identity browser = identity::Identity::create("setlist").value();
    const std::string key = morvel_base::base64::encode(browser.signer().value().public_key());
    auto issued =
        grants::Grant::issue(bridge, "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", key, {}, true);
    // Verified once here, so a broken setup stops the program before a timing loop starts.
    if (!issued || !issued->verify(bridge)) {
      fail("the grant does not verify");
    }
    return *issued;
  }
};

// The first call builds the band. The benchmarks call this ahead of their loops, which keeps key
// generation and issuing out of the measured time.
const Band& band() {
  static const Band made;
  return made;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The BIO reads the bytes of pem in place, so pem must outlive it. Text that holds no certificate
// gives an empty pointer.
X509Ptr parsed(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Turns a base64 signature of two 32-byte big-endian numbers, r then s, into the DER form that
// EVP_DigestVerify expects. It needs at least 64 decoded bytes. The DER length varies: when both
// numbers have their top bit set, each gets a zero byte in front, giving 2 + 2 * (2 + 33) = 72
// bytes.
std::vector<unsigned char> der_signature(const std::string& fixed_base64) {
  const std::vector<std::uint8_t> fixed = morvel_base::base64::decode(fixed_base64).value();
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature takes ownership of both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(fixed.data(), 32, nullptr),
                 BN_bin2bn(fixed.data() + 32, 32, nullptr));
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, which is why it is copied and then
  // released with OPENSSL_free.
  const int length = i2d_ECDSA_SIG(sig, &out);
  std::vector<unsigned char> bytes(out, out + length);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return bytes;
}

void BM_GrantVerify(benchmark::State& state) {
  const Band& b = band();
  for (auto _ : state) {
    auto claims = b.grant.verify(b.bridge);
    if (!claims) {
      state.SkipWithError(claims.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_GrantVerify);

void BM_BareChainAndSignature(benchmark::State& state) {
  const Band& b = band();
  const X509Ptr root = parsed(b.bridge.bundle->root);
  const X509Ptr intermediate = parsed(b.grant.intermediate);
  const X509Ptr leaf = parsed(b.grant.certificate);
  // Borrowed from leaf: it must not be freed, and leaf has to stay alive through the loop.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  const std::string host = morvel_browser_bridge::protocol::host_name(b.bridge.id, "setlist");
  // The signed text is the label, a zero byte and the payload. The zero byte is pushed as a
  // character because appending the literal "\0" would add nothing.
  std::string text(morvel_browser_bridge::protocol::kGrantLabel);
  text.push_back('\0');
  text += b.grant.payload;
  const std::vector<unsigned char> sig = der_signature(b.grant.signature);
  const time_t now = std::time(nullptr);
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so freeing it each round leaves root usable. The
    // intermediate goes on the untrusted stack instead: it may help build the chain but cannot end
    // it.
    X509_STORE_add_cert(store, root.get());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, intermediate.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, now);
    X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    const bool chain = X509_verify_cert(ctx) == 1;
    // The context goes first because it points at the store and the stack. sk_X509_free releases
    // only the stack, not the intermediate, which its smart pointer still owns.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool signature =
        EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestVerify(md, sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!chain || !signature) {
      state.SkipWithError("the bare check fails");
      break;
    }
  }
}
BENCHMARK(BM_BareChainAndSignature);

void BM_IdentitySign(benchmark::State& state) {
  const Band& b = band();
  const std::string message = b.grant.payload;
  for (auto _ : state) {
    auto signature = b.bridge.sign(message);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_IdentitySign);

void BM_SignParsedKey(benchmark::State& state) {
  const Band& b = band();
  // Taken before the loop, so the timed part holds signing alone, over the same payload as
  // BM_IdentitySign.
  const identity::Signer signer = b.bridge.signer().value();
  const std::string message = b.grant.payload;
  for (auto _ : state) {
    auto signature = signer.sign(message);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_SignParsedKey);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered benchmarks, and the ratios can only be printed once the
  // reporter has received the runs.
  reporter.print_ratio("Grant::verify against the bare chain check and signature", "BM_GrantVerify",
                       "BM_BareChainAndSignature", 1.3);
  reporter.print_ratio("Identity::sign against a sign with a parsed key", "BM_IdentitySign",
                       "BM_SignParsedKey", 2.0);
  benchmark::Shutdown();
  return 0;
}
