// The identity against a band's certificate authority made for the test: installing bundles,
// the certificate request as OpenSSL reads it, and the chain and scope check, with
// `openssl verify` as a second opinion on every chain.
#include <cctype>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/temp_folder.h"
#include "test_support/test_pki.h"

namespace morvel_browser_bridge::identity {
namespace {

using morvel_base::Result;
using morvel_test_support::scope_array;
using morvel_test_support::scope_object;
using morvel_test_support::TempFolder;
using morvel_test_support::TestPki;
using testing::bundle_for;
using testing::openssl_verifies;
using testing::request_answer;

constexpr std::string_view kChainRefused =
    "Brugcertificaat is verlopen of hoort bij een andere verbinding";
constexpr std::int64_t kYear = 365 * 86'400;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// --- Installing ---

struct InstallFixture {
  TestPki pki;
  Identity me = *Identity::create("setlist");
  Bundle bundle = bundle_for(pki, me);
};

TEST(IdentityInstall, ChecksInOrderAndLeavesTheIdentityAsItWasOnFailure) {
  const InstallFixture f;
  const TestPki other_band;
  const Identity stranger = *Identity::create("setlist");
  const std::uint64_t not_after =
      static_cast<std::uint64_t>(TestPki::not_after(f.bundle.certificate));

  struct Case {
    std::string_view name;
    Bundle bundle;
    std::string sentence;  // Empty: installs.
  };
  std::vector<Case> cases;
  auto with = [&](std::string_view name, auto change, std::string_view sentence) {
    Bundle changed = f.bundle;
    change(changed);
    cases.push_back({name, std::move(changed), std::string(sentence)});
  };
  with(
      "expires_at at the last millisecond",
      [&](Bundle& b) { b.expires_at = not_after * 1000 + 999; }, "");
  with(
      "expires_at a millisecond later", [&](Bundle& b) { b.expires_at = not_after * 1000 + 1000; },
      "Certificaatduur klopt niet");
  with(
      "upper-case root_hash",
      [](Bundle& b) {
        for (char& c : b.root_hash) {
          c = static_cast<char>(std::toupper(c));
        }
      },
      "Brugcertificaat hoort bij een andere installatie");
  with(
      "wrong id and a broken root",
      [](Bundle& b) {
        b.id = "00000000-0000-4000-8000-000000000000";
        b.root = "-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----\n";
      },
      "Brugcertificaat hoort bij een andere installatie");
  with(
      "broken root", [](Bundle& b) { b.root = "no certificate"; }, "Brugcertificaat ongeldig");
  with(
      "other protocol", [](Bundle& b) { b.protocol = "morvel-browser-tls-2"; },
      "Brugcertificaat hoort bij een andere installatie");
  with(
      "other host suffix", [&](Bundle& b) { b.hostname = f.me.id + ".setlist.local"; },
      "Brugcertificaat hoort bij een andere installatie");
  with(
      "other profile path", [](Bundle& b) { b.profile_url += "x"; },
      "Brugcertificaat hoort bij een andere installatie");
  with(
      "leaf of another key",
      [&](Bundle& b) {
        Identity posing = stranger;
        posing.id = f.me.id;
        b = bundle_for(f.pki, posing);
      },
      "Brugcertificaat hoort niet bij de eigen sleutel of rechten");
  with(
      "role other than the leaf's", [](Bundle& b) { b.role = "admin"; },
      "Brugcertificaat hoort niet bij de eigen sleutel of rechten");
  with(
      "chain of another band, hash matching",
      [&](Bundle& b) {
        b.root = other_band.root().certificate;
        b.root_hash = other_band.root_hash();
        b.profile_url = std::string(protocol::kProfilePathPrefix) + b.root_hash + ".mobileconfig";
      },
      std::string(kChainRefused));

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity target = f.me;
    const Result<void> installed = target.install(std::move(c.bundle));
    if (c.sentence.empty()) {
      EXPECT_TRUE(installed.has_value()) << installed.error();
      EXPECT_TRUE(target.bundle.has_value());
    } else {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error(), c.sentence);
      EXPECT_FALSE(target.bundle.has_value());
    }
  }
}

TEST(IdentityInstall, KeepsTheInstalledTrustAndTakesTheSameBundleAgain) {
  InstallFixture f;
  ASSERT_TRUE(f.me.install(f.bundle).has_value());
  const boost::json::object before = to_json(f.me);

  // The same bundle again, and a renewal under the same root.
  ASSERT_TRUE(f.me.install(f.bundle).has_value());
  EXPECT_EQ(to_json(f.me), before);
  const Bundle renewal = bundle_for(f.pki, f.me);
  ASSERT_TRUE(f.me.install(renewal).has_value());
  EXPECT_EQ(f.me.bundle->certificate, renewal.certificate);

  // Another band's root, valid in itself, or another namespace under the same root.
  const TestPki other_band;
  TestPki::BundleSpec other_namespace;
  other_namespace.namespace_ = "other";
  for (const Bundle& moved :
       {bundle_for(other_band, f.me), bundle_for(f.pki, f.me, other_namespace)}) {
    const Result<void> refused = f.me.install(moved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Bestaand bandvertrouwen wordt niet automatisch vervangen");
    EXPECT_EQ(f.me.bundle->certificate, renewal.certificate);
  }
}

TEST(IdentityInstall, ValidateSavedJudgesAnExpiredCertificateAtItsLastSecond) {
  const TestPki pki;
  Identity me = *Identity::create("mix");
  TestPki::BundleSpec last_year;
  last_year.not_before = unix_now() - 2 * kYear;
  last_year.not_after = unix_now() - kYear;
  Bundle old = bundle_for(pki, me, last_year);
  ASSERT_TRUE(me.install_at(old, static_cast<std::uint64_t>(last_year.not_after)).has_value());
  const boost::json::object before = to_json(me);
  EXPECT_TRUE(me.validate_saved().has_value());
  EXPECT_EQ(to_json(me), before);
  // Installed now, the same bundle is refused: it has expired.
  Identity fresh = me;
  fresh.bundle.reset();
  const Result<void> now = fresh.install(old);
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error(), kChainRefused);
  // Without a bundle the saved identity needs only a usable key.
  EXPECT_TRUE(fresh.validate_saved().has_value());
}

// --- The certificate request ---

// The DER elements directly inside the outer SEQUENCE of `der` (tag, length, contents each).
std::vector<std::vector<std::uint8_t>> top_elements(const std::vector<std::uint8_t>& der) {
  std::vector<std::vector<std::uint8_t>> out;
  auto length_at = [&](std::size_t at, std::size_t& header) {
    std::size_t length = der[at + 1];
    header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) {
        length = (length << 8) | der[at + 2 + i];
      }
      header += count;
    }
    return length;
  };
  std::size_t header = 0;
  const std::size_t total = length_at(0, header);
  EXPECT_EQ(header + total, der.size());
  for (std::size_t at = header; at < der.size();) {
    std::size_t inner = 0;
    const std::size_t length = length_at(at, inner);
    out.emplace_back(der.begin() + at, der.begin() + at + inner + length);
    at += inner + length;
  }
  return out;
}

TEST(CertificateRequest, OpensslReadsOneNameAndOneAltNameForTheOwnKey) {
  const TempFolder folder("csr");
  const Identity me = *Identity::create("setlist");
  const Result<std::string> csr = me.csr();
  ASSERT_TRUE(csr.has_value()) << csr.error();

  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(csr->ends_with("-----END CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(csr->find('\r'), std::string::npos);
  std::size_t line_start = 0;
  std::size_t lines = 0;
  for (std::size_t end = csr->find('\n'); end != std::string::npos;
       line_start = end + 1, end = csr->find('\n', line_start), ++lines) {
    const std::string_view line(csr->data() + line_start, end - line_start);
    if (!line.starts_with("-----")) {
      EXPECT_LE(line.size(), 64u);
      if (csr->find('\n', end + 1) != std::string::npos &&
          !std::string_view(csr->data() + end + 1).starts_with("-----")) {
        EXPECT_EQ(line.size(), 64u) << "only the last base64 line is shorter";
      }
    }
  }
  EXPECT_GT(lines, 3u);

  { std::ofstream(folder.path() / "request.pem") << *csr; }
  const auto text = testing::run("openssl req -verify -noout -text -in '" +
                                 (folder.path() / "request.pem").string() + "'");
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string host = protocol::host_name(me.id, "setlist");
  EXPECT_NE(text.output.find("verify OK"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Version: 1 (0x0)"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Subject: CN = Morvel browser bridge\n"), std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(
      text.output.find("X509v3 Subject Alternative Name: \n                    DNS:" + host + "\n"),
      std::string::npos)
      << text.output;
  EXPECT_EQ(text.output.find("critical"), std::string::npos);
  EXPECT_EQ(text.output.find("X509v3", text.output.find("X509v3") + 1), std::string::npos)
      << "one extension only";
  EXPECT_EQ(text.output.find("DNS:", text.output.find("DNS:") + 1), std::string::npos);
  EXPECT_EQ(text.output.find("challengePassword"), std::string::npos);
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);

  const auto key = testing::run("openssl req -pubkey -noout -in '" +
                                (folder.path() / "request.pem").string() + "'");
  ASSERT_EQ(key.status, 0) << key.output;
  EXPECT_EQ(der(key.output).value(), me.public_spki().value());

  // Two requests differ in their signature only.
  const std::vector<std::uint8_t> first = der(*csr).value();
  const std::vector<std::uint8_t> second = der(me.csr().value()).value();
  const auto a = top_elements(first);
  const auto b = top_elements(second);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_NE(a[2], b[2]);
}

TEST(CertificateRequest, RefusesADamagedKeyAndANonAsciiId) {
  Identity damaged = *Identity::create("setlist");
  damaged.key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(damaged.csr().error(), "Eigen brugsleutel beschadigd");
  Identity edited = *Identity::create("setlist");
  edited.id = "caf\xc3\xa9" + edited.id.substr(4);
  EXPECT_EQ(edited.csr().error(), "Brugnaam ongeldig");
}

// --- The chain and scope check ---

struct ChainFixture {
  TestPki pki;
  TestPki foreign;
  std::string id = "3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  std::string host = protocol::host_name(id, "setlist");
  std::int64_t not_after = unix_now() + 30 * 86'400;

  TestPki::LeafSpec spec(std::vector<std::string> scopes) const {
    TestPki::LeafSpec leaf;
    leaf.host = host;
    leaf.scopes = std::move(scopes);
    leaf.not_after = not_after;
    return leaf;
  }
  std::string setlist_scope() const { return scope_object(1, "band", "setlist", "library", id); }
};

TEST(VerifyLeafAt, AgreesWithOpensslOnEveryChainButTheNotAfterSecond) {
  const ChainFixture f;
  const TempFolder folder("chain");
  const std::int64_t now = unix_now();
  const TestPki::Keyed good = f.pki.leaf_with_new_key(f.spec({f.setlist_scope()}));
  const TestPki::Keyed expired_intermediate = f.pki.make_intermediate(now - 2 * kYear, now - kYear);
  const TestPki::Keyed other_intermediate = f.pki.make_intermediate(now - kYear, now + kYear);
  TestPki::LeafSpec client_only = f.spec({f.setlist_scope()});
  client_only.usage = TestPki::Usage::ClientAuthOnly;
  TestPki::LeafSpec unknown_critical = f.spec({f.setlist_scope()});
  unknown_critical.unknown_critical_extension = true;
  TestPki::LeafSpec no_usage = f.spec({f.setlist_scope()});
  no_usage.usage = TestPki::Usage::NoExtendedUsage;

  struct Case {
    std::string_view name;
    std::string root, intermediate, leaf, host;
    std::int64_t time;
    bool valid;
    bool openssl_agrees = true;
  };
  const std::string& root = f.pki.root().certificate;
  const std::string& intermediate = f.pki.intermediate().certificate;
  const Case cases[] = {
      {"valid now", root, intermediate, good.certificate, f.host, now, true},
      {"no extended key usage", root, intermediate, f.pki.leaf_with_new_key(no_usage).certificate,
       f.host, now, true},
      {"valid at notAfter", root, intermediate, good.certificate, f.host, f.not_after, true, false},
      {"a second after notAfter", root, intermediate, good.certificate, f.host, f.not_after + 1,
       false},
      {"before notBefore", root, intermediate, good.certificate, f.host, now - 2 * 3600, false},
      {"the mix host", root, intermediate, good.certificate, protocol::host_name(f.id, "mix"), now,
       false},
      {"expired intermediate", root, expired_intermediate.certificate,
       f.pki.leaf_with_new_key(f.spec({f.setlist_scope()}), &expired_intermediate).certificate,
       f.host, now, false},
      {"foreign root", f.foreign.root().certificate, intermediate, good.certificate, f.host, now,
       false},
      {"wrong issuer", root, other_intermediate.certificate, good.certificate, f.host, now, false},
      {"clientAuth only", root, intermediate, f.pki.leaf_with_new_key(client_only).certificate,
       f.host, now, false},
      {"unknown critical extension", root, intermediate,
       f.pki.leaf_with_new_key(unknown_critical).certificate, f.host, now, false},
      {"intermediate as leaf", root, intermediate, intermediate, f.host, now, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<VerifiedLeaf> verified =
        verify_leaf_at(c.root, c.intermediate, c.leaf, c.host, static_cast<std::uint64_t>(c.time));
    if (c.valid) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->scope.id, f.id);
      EXPECT_EQ(verified->public_key.size(), 65u);
      EXPECT_EQ(verified->public_key[0], 0x04);
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), kChainRefused);
    }
    EXPECT_EQ(openssl_verifies(folder.path(), c.root, c.intermediate, c.leaf, c.host, c.time),
              c.valid == c.openssl_agrees);
  }
}

// The band's root is a pinned anchor: its own validity period plays no part, every other
// check of the chain still does.
TEST(VerifyLeafAt, ARootOutsideItsOwnValidityStillAnchorsAndNothingElseIsForgiven) {
  const std::int64_t now = unix_now();
  const TestPki expired = TestPki::with_root_validity(now - 2 * kYear, now - kYear);
  const TestPki not_yet = TestPki::with_root_validity(now + kYear, now + 2 * kYear);
  const ChainFixture f;
  const TestPki::LeafSpec valid = f.spec({f.setlist_scope()});
  TestPki::LeafSpec past = valid;
  past.not_before = now - 2 * 86'400;
  past.not_after = now - 86'400;
  const TestPki::Keyed old_intermediate = expired.make_intermediate(now - 2 * kYear, now - kYear);
  struct Case {
    std::string_view name;
    const TestPki* pki;
    std::string intermediate, leaf;
    bool valid;
  };
  const Case cases[] = {
      {"root past its notAfter", &expired, expired.intermediate().certificate,
       expired.leaf_with_new_key(valid).certificate, true},
      {"root before its notBefore", &not_yet, not_yet.intermediate().certificate,
       not_yet.leaf_with_new_key(valid).certificate, true},
      {"expired leaf", &expired, expired.intermediate().certificate,
       expired.leaf_with_new_key(past).certificate, false},
      {"expired intermediate", &expired, old_intermediate.certificate,
       expired.leaf_with_new_key(valid, &old_intermediate).certificate, false},
      {"another band's chain", &expired, f.pki.intermediate().certificate,
       f.pki.leaf_with_new_key(valid).certificate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<VerifiedLeaf> verified = verify_leaf_at(
        c.pki->root().certificate, c.intermediate, c.leaf, f.host, static_cast<std::uint64_t>(now));
    if (c.valid) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->scope.id, f.id);
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), kChainRefused);
    }
  }
}

TEST(VerifyLeafAt, ReadsTheFirstScopeAndChecksItAgainstTheHost) {
  const ChainFixture f;
  const std::string n80(80, 'n');
  const std::string n81(81, 'n');
  const std::string other_id = "4a5b6c7d-8e9f-40a1-b2c3-d4e5f6a7b8c9";
  const std::string sixth_key =
      R"({"version":1,"namespace":"band","service":"setlist","role":"library","id":")" + f.id +
      R"(","extra":true})";
  const std::string no_role =
      R"({"version":1,"namespace":"band","service":"setlist","id":")" + f.id + R"("})";
  const std::string version_256 = scope_object(256, "band", "setlist", "library", f.id);
  const std::string mix_host = protocol::host_name(f.id, "mix");

  struct Case {
    std::string_view name;
    std::vector<std::string> scopes;
    std::string host;
    std::string sentence;  // Empty: passes.
  };
  const std::string setlist = f.host;
  const Case cases[] = {
      {"object", {f.setlist_scope()}, setlist, ""},
      {"array", {scope_array(1, "band", "setlist", "library", f.id)}, setlist, ""},
      {"namespace of 80 bytes", {scope_object(1, n80, "setlist", "library", f.id)}, setlist, ""},
      {"namespace of 81 bytes",
       {scope_object(1, n81, "setlist", "library", f.id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"namespace empty",
       {scope_object(1, "", "setlist", "library", f.id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"another id",
       {scope_object(1, "band", "setlist", "library", other_id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"version 2",
       {scope_object(2, "band", "setlist", "library", f.id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"version 256", {version_256}, setlist, "Brugrechten ongeldig"},
      {"setlist as admin",
       {scope_object(1, "band", "setlist", "admin", f.id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"mix as admin", {scope_object(1, "band", "mix", "admin", f.id)}, mix_host, ""},
      {"mix as Telvi", {scope_object(1, "band", "mix", "Telvi", f.id)}, mix_host, ""},
      {"mix as telvi",
       {scope_object(1, "band", "mix", "telvi", f.id)},
       mix_host,
       "Brugidentiteit ongeldig"},
      {"mix as library",
       {scope_object(1, "band", "mix", "library", f.id)},
       mix_host,
       "Brugidentiteit ongeldig"},
      {"scope of the mix for the setlist host",
       {scope_object(1, "band", "mix", "admin", f.id)},
       setlist,
       "Brugidentiteit ongeldig"},
      {"a sixth key", {sixth_key}, setlist, "Brugrechten ongeldig"},
      {"no role", {no_role}, setlist, "Brugrechten ongeldig"},
      {"not JSON", {"version 1"}, setlist, "Brugrechten ongeldig"},
      {"none", {}, setlist, "Brugrechten ontbreken in certificaat"},
      {"first of two decides (good first)", {f.setlist_scope(), sixth_key}, setlist, ""},
      {"first of two decides (bad first)",
       {sixth_key, f.setlist_scope()},
       setlist,
       "Brugrechten ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPki::LeafSpec spec = f.spec(c.scopes);
    spec.host = c.host;
    const TestPki::Keyed leaf = f.pki.leaf_with_new_key(spec);
    const Result<VerifiedLeaf> verified =
        verify_leaf_at(f.pki.root().certificate, f.pki.intermediate().certificate, leaf.certificate,
                       c.host, static_cast<std::uint64_t>(unix_now()));
    if (c.sentence.empty()) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->public_key, TestPki::public_point(leaf.key));
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.sentence);
    }
  }
}

TEST(VerifyLeafAt, RefusesUnreadableInputInTheOrderOfItsChecks) {
  const ChainFixture f;
  const TestPki::Keyed leaf = f.pki.leaf_with_new_key(f.spec({f.setlist_scope()}));
  const std::string& root = f.pki.root().certificate;
  const std::string& intermediate = f.pki.intermediate().certificate;
  const std::uint64_t now = static_cast<std::uint64_t>(unix_now());
  const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(verify_leaf_at("", intermediate, leaf.certificate, f.host, now).error(),
            "Brugcertificaat ongeldig");
  EXPECT_EQ(verify_leaf_at(root, intermediate, "x", f.host, now).error(),
            "Brugcertificaat ongeldig");
  EXPECT_EQ(verify_leaf_at(not_der, intermediate, leaf.certificate, f.host, now).error(),
            "Brugautoriteit ongeldig");
  EXPECT_EQ(verify_leaf_at(root, intermediate, leaf.certificate, "bad host!", now).error(),
            "Brugnaam ongeldig");
  EXPECT_EQ(verify_leaf_at(root, intermediate, not_der, f.host, now).error(), kChainRefused);
}

}  // namespace
}  // namespace morvel_browser_bridge::identity

namespace morvel_browser_bridge::identity {
namespace {

TEST(TestPkiBundle, TurnsACertificateRequestAnswerIntoABundleThatInstallsAndRenews) {
  const TempFolder folder("pki-program");
  Identity me = *Identity::create("mix");
  { std::ofstream(folder.path() / "answer.json") << testing::request_answer(me); }
  const std::string command = std::string(MORVEL_TEST_PKI_BUNDLE) + " '" +
                              (folder.path() / "authority").string() + "' '" +
                              (folder.path() / "answer.json").string() + "' --role Harlo";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const testing::Ran ran = testing::run(command);
    ASSERT_EQ(ran.status, 0) << ran.output;
    const Result<Bundle> bundle = read_bundle(boost::json::parse(ran.output));
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle->role, "Harlo");
    const Result<void> installed = me.install(*bundle);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }
  const testing::Ran refused = testing::run(std::string(MORVEL_TEST_PKI_BUNDLE) + " '" +
                                            (folder.path() / "authority").string() + "' /dev/null");
  EXPECT_EQ(refused.status, 1);
}

}  // namespace
}  // namespace morvel_browser_bridge::identity
