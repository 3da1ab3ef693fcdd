/*
 * Checks how a bridge issues a browser grant, how it verifies one later, and how the browser
 * proves that it holds the key named inside. Claims become a payload text, the bridge signs that
 * text behind a label, and verify() reads the claims back or gives one fixed Dutch sentence. The
 * tests build on Band, which supplies a bridge with its certificates, a fixed clock and a browser
 * key; faults are mostly made by changing one thing and signing again. Signatures are also
 * exchanged with Node's Web Crypto in both directions, so the byte formats have to agree outside
 * the C++ code.
 */
#include "browser-bridge/src/grants.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/clock.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/test_pki.h"

namespace morvel_browser_bridge::grants {
namespace {

using morvel_base::Result;
using morvel_test_support::TestPki;
using testing::installed_bridge;

constexpr std::string_view kBrowser = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
// Clock, version, namespace, service and browser id faults share this one sentence, so a test that
// expects it can't tell by the text alone which rule refused.
constexpr std::string_view kExpiredOrOther = "Browsertoegang verlopen of voor een andere band/app";

// A browser key pair on Node's Web Crypto: the raw point in base64 and the private JWK.
struct BrowserKey {
  std::string public_key;
  std::string private_jwk;
};

// Arguments pass through a shell inside single quotes, so callers hand over only JSON and base64,
// which must hold no single quote. A failed run is recorded with EXPECT, because ASSERT can't be
// used in a function that returns a value; the caller still gets the output.
std::string node(const std::string& arguments) {
  const testing::Ran ran = testing::run(std::string(MORVEL_NODE_PROGRAM) + " '" +
                                        MORVEL_WEBCRYPTO_SCRIPT + "' " + arguments);
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.output;
}

BrowserKey web_crypto_key() {
  const boost::json::value pair = boost::json::parse(node("keypair"));
  return {std::string(pair.at("public_key").as_string()),
          std::string(pair.at("private_jwk").as_string())};
}

// The message goes over as base64 because a challenge holds NUL bytes, which a command line can't
// carry.
std::string web_crypto_sign(const BrowserKey& key, std::string_view message) {
  return node("sign '" + key.private_jwk + "' '" + morvel_base::base64::encode(message) + "'");
}

// A bridge of a band with its bundle installed, the clock fixed at the real time (so the
// certificates are valid), and a browser key that its own C++ side holds.
struct Band {
  // Members are initialised in the order they are declared: pki before the identity it certifies,
  // now before the clock that is set to it, and the key holder before its public key. Keep that
  // order when adding one.
  TestPki pki;
  identity::Identity setlist = installed_bridge(pki, "setlist");
  std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Whole seconds, so a grant issued during the test carries exactly now and the edge cases don't
  // drift while it runs.
  morvel_base::clock::ScopedWallClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(now))};
  identity::Identity browser_key_holder = *identity::Identity::create("setlist");
  std::string browser_key =
      morvel_base::base64::encode(browser_key_holder.signer().value().public_key());

  // A set that verifies on the setlist bridge as it stands, valid for an hour and without a
  // member. Tests alter single fields, so a refusal can be traced to the altered field.
  Claims claims() const {
    Claims c;
    c.id = "6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c";
    c.browser = std::string(kBrowser);
    c.public_key = browser_key;
    c.service = "setlist";
    c.writable = true;
    c.namespace_ = "band";
    c.issuer = setlist.id;
    c.issued = now;
    c.expires = now + 3600;
    return c;
  }
  // A grant over `payload` signed by `bridge`, as issue() would sign it.
  Grant signed_grant(const identity::Identity& bridge, std::string payload) const {
    // The signed text is the label, a NUL and the payload. Taking the payload as free text lets a
    // test put a genuine signature under JSON that Claims would not write.
    std::string text(protocol::kGrantLabel);
    text.push_back('\0');
    text += payload;
    return Grant{std::move(payload), bridge.sign(text).value(), bridge.bundle->certificate,
                 bridge.bundle->intermediate};
  }
  Grant signed_grant(const Claims& c) const { return signed_grant(setlist, c.payload()); }
};

TEST(Grant, IssuedGrantVerifiesAndCarriesItsClaims) {
  const Band band;
  const Result<Grant> grant = Grant::issue(band.setlist, kBrowser, band.browser_key, {}, false);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  // Base64 turns 64 bytes into 22 groups of four characters, which makes 88.
  EXPECT_EQ(grant->signature.size(), 88u);
  EXPECT_EQ(grant->certificate, band.setlist.bundle->certificate);
  const Result<Claims> claims = grant->verify(band.setlist);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->issuer, band.setlist.id);
  EXPECT_EQ(claims->namespace_, "band");
  EXPECT_EQ(claims->issued, band.now);
  // The claims count in seconds, hence the division by 1000. A grant may not outlive the
  // certificate that signed it, so the earlier of the two ends is expected.
  const std::uint64_t certificate_end = band.setlist.bundle->expires_at / 1000;
  EXPECT_EQ(claims->expires, std::min(band.now + kMaxLife, certificate_end));
  EXPECT_FALSE(claims->member.has_value());
  EXPECT_FALSE(claims->writable);
  // The signature covers the payload as text, so its spelling counts: an absent member is written
  // out as null, and version and id come first.
  EXPECT_NE(grant->payload.find(R"("member":null,)"), std::string::npos) << grant->payload;
  EXPECT_TRUE(grant->payload.starts_with(R"({"version":1,"id":")")) << grant->payload;

  // Another bridge of the same band and service accepts it too; the JSON form round-trips.
  const identity::Identity sibling = installed_bridge(band.pki, "setlist");
  const Result<Grant> read = Grant::read(grant->to_json());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->verify(sibling).has_value());
}

// Three limits, each tried on both sides: the end must lie after now, the issue time may run at
// most 300 seconds ahead, and the life may be at most kMaxLife.
TEST(Grant, VerifyKeepsToTheClockRulesAtTheirEdges) {
  const Band band;
  struct Case {
    std::string_view name;
    std::uint64_t issued, expires;
    bool valid;
  };
  const std::uint64_t now = band.now;
  // The last case has issued 100 seconds after expires. In unsigned seconds a plain expires minus
  // issued would wrap to a huge life and be refused, yet this grant is expected to verify.
  const Case cases[] = {
      {"expires now", now - 10, now, false},
      {"expires a second later", now - 10, now + 1, true},
      {"issued 300 s ahead", now + 300, now + 3600, true},
      {"issued 301 s ahead", now + 301, now + 3600, false},
      {"life of 180 days", now - 10, now - 10 + kMaxLife, true},
      {"a second longer", now - 10, now - 10 + kMaxLife + 1, false},
      {"issued after expires", now + 200, now + 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Claims claims = band.claims();
    claims.issued = c.issued;
    claims.expires = c.expires;
    // Past the certificate's end the chain check refuses: keep the longest life inside it.
    const Result<Claims> verified = band.signed_grant(claims).verify(band.setlist);
    if (c.valid) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), kExpiredOrOther);
    }
  }
}

TEST(Grant, VerifyRefusesEachFaultWithItsSentence) {
  const Band band;
  // The mix bridge comes from the same pki as the setlist, so its grants differ by service, role
  // and issuer and not by root.
  const identity::Identity mix = installed_bridge(band.pki, "mix", [] {
    TestPki::BundleSpec spec;
    spec.role = "Varnel";
    return spec;
  }());
  const Claims base = band.claims();
  const std::string payload = base.payload();
  // Changes a copy and leaves base alone. The cases sign the result afresh, so the signature holds
  // and the changed field has to cause the refusal.
  auto with = [&](auto change) {
    Claims claims = base;
    change(claims);
    return claims;
  };
  // Proper base64, but a raw point is one leading byte and two coordinates of equal length, so an
  // even count such as 64 can't be one.
  const std::string short_key = morvel_base::base64::encode(std::vector<std::uint8_t>(64, 4));
  // Trailing spaces are legal JSON, so the payload still parses when filled up to kMaxPayload, and
  // a single space more tests the size limit alone.
  std::string padded = payload;
  padded.resize(kMaxPayload, ' ');
  std::string too_large = padded + " ";

  struct Case {
    std::string_view name;
    Grant grant;
    const identity::Identity* bridge;
    std::string sentence;  // Empty: verifies.
  };
  // A run of the letter c is no certificate, so getting the sentence about size shows that the
  // length is judged before the certificate is read.
  const std::string big_certificate(kMaxCertificate + 1, 'c');
  Grant long_intermediate = band.signed_grant(base);
  long_intermediate.intermediate = big_certificate;
  Grant bad_signature = band.signed_grant(base);
  // Swapping one base64 letter for another keeps the text decodable and equally long, so the
  // refusal must come from the signature check itself. The next one loses its last padding
  // character and already fails to decode, which has its own sentence.
  bad_signature.signature[10] = bad_signature.signature[10] == 'A' ? 'B' : 'A';
  Grant url_signature = band.signed_grant(base);
  url_signature.signature.pop_back();
  // A copy without its bundle. The cases hold pointers to bridges, so this one and mix must live
  // until the loop below has ended.
  identity::Identity bare = band.setlist;
  bare.bundle.reset();
  // Valid for the mix bridge: service, issuer and member all fit its role. The variant after it
  // differs only in the member, which that role doesn't cover.
  Claims mix_claims = with([&](Claims& c) {
    c.service = "mix";
    c.issuer = mix.id;
    c.member = "Varnel";
  });
  Claims other_member = mix_claims;
  other_member.member = "Harlo";

  // Version 256 and version 2 get different sentences. 256 is beyond what eight bits hold and
  // counts as an unreadable grant; 2 is read and then refused for its value. The 256 is put in by
  // dropping the first 12 characters of the payload, the opening up to and including the 1.
  const Case cases[] = {
      {"4096 bytes", band.signed_grant(band.setlist, padded), &band.setlist, ""},
      {"4097 bytes", band.signed_grant(band.setlist, too_large), &band.setlist,
       "Toegangspakket te groot"},
      {"long intermediate", long_intermediate, &band.setlist, "Toegangspakket te groot"},
      {"extra member",
       band.signed_grant(band.setlist, payload.substr(0, payload.size() - 1) + R"(,"x":1})"),
       &band.setlist, "Browsertoegang ongeldig"},
      {"no writable",
       band.signed_grant(band.setlist,
                         [&] {
                           // The erased text is 16 characters long with its comma, so what remains
                           // is still well-formed JSON that only lacks the member.
                           std::string p = payload;
                           p.erase(p.find(R"("writable":true,)"), 16);
                           return p;
                         }()),
       &band.setlist, "Browsertoegang ongeldig"},
      {"version 256", band.signed_grant(band.setlist, R"({"version":256)" + payload.substr(12)),
       &band.setlist, "Browsertoegang ongeldig"},
      {"without member",
       band.signed_grant(band.setlist,
                         [&] {
                           std::string p = payload;
                           // Again the exact length, 14 with the comma. Leaving out member means
                           // the same as null and verifies, whereas writable is required.
                           p.erase(p.find(R"("member":null,)"), 14);
                           return p;
                         }()),
       &band.setlist, ""},
      {"no bundle", band.signed_grant(base), &bare, "Brug nog niet ingericht"},
      {"version 2", band.signed_grant(with([](Claims& c) { c.version = 2; })), &band.setlist,
       std::string(kExpiredOrOther)},
      {"other namespace", band.signed_grant(with([](Claims& c) { c.namespace_ = "other"; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"browser not a UUID", band.signed_grant(with([](Claims& c) { c.browser = "browser"; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"for the mix", band.signed_grant(with([](Claims& c) { c.service = "mix"; })), &band.setlist,
       std::string(kExpiredOrOther)},
      {"member on the setlist", band.signed_grant(with([](Claims& c) { c.member = "Harlo"; })),
       &band.setlist, "Browserrechten horen bij een andere mix of app"},
      {"issuer of another bridge", band.signed_grant(with([&](Claims& c) { c.issuer = mix.id; })),
       &band.setlist, "Brugcertificaat is verlopen of hoort bij een andere verbinding"},
      {"mix member of the role", band.signed_grant(mix, mix_claims.payload()), &mix, ""},
      {"mix member the role refuses", band.signed_grant(mix, other_member.payload()), &mix,
       "Browserrechten horen bij een andere mix of app"},
      {"changed signature", bad_signature, &band.setlist, "Handtekening klopt niet"},
      {"signature without padding", url_signature, &band.setlist, "Handtekening ongeldig"},
      {"64-byte browser key", band.signed_grant(with([&](Claims& c) { c.public_key = short_key; })),
       &band.setlist, "Browsersleutel ongeldig"},
      {"browser key not base64", band.signed_grant(with([&](Claims& c) {
         // A character after the padding makes five in all, which no base64 text can have, so the
         // key fails at decoding and not at its length.
         c.public_key = "BA==";
         c.public_key += "x";
       })),
       &band.setlist, "Browsersleutel ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Claims> verified = c.grant.verify(*c.bridge);
    if (c.sentence.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      // ASSERT leaves the test here if a faulty grant verified, so error() is never asked of a
      // result that holds a value. The remaining cases are then skipped.
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.sentence);
    }
  }
}

// The same rules on the issuing side: a mix bridge with a member's role may grant only that
// member, an admin one any name of the roster, and a setlist bridge none at all.
TEST(Grant, IssueKeepsToTheMemberRulesOfTheBridgeRole) {
  const Band band;
  auto mix_bridge = [&](std::string role) {
    TestPki::BundleSpec spec;
    spec.role = std::move(role);
    return installed_bridge(band.pki, "mix", spec);
  };
  const identity::Identity varnel = mix_bridge("Varnel");
  const identity::Identity admin = mix_bridge("admin");
  auto issue = [&](const identity::Identity& bridge, std::optional<std::string> member) {
    return Grant::issue(bridge, kBrowser, band.browser_key, member, true);
  };
  EXPECT_TRUE(issue(varnel, "Varnel").has_value());
  EXPECT_EQ(issue(varnel, "Harlo").error(), "Koppel alleen de toegestane persoonlijke mix");
  // On a mix bridge a missing member is refused as well; only the setlist issues without one.
  EXPECT_EQ(issue(varnel, std::nullopt).error(), "Koppel alleen de toegestane persoonlijke mix");
  for (const std::string_view member : kRoster) {
    SCOPED_TRACE(member);
    const Result<Grant> grant = issue(admin, std::string(member));
    ASSERT_TRUE(grant.has_value()) << grant.error();
    const Result<Claims> claims = grant->verify(admin);
    ASSERT_TRUE(claims.has_value()) << claims.error();
    EXPECT_EQ(claims->member, std::optional<std::string>(member));
  }
  // Names are compared with their capitals, so the lower-case form is not on the roster.
  EXPECT_EQ(issue(admin, "harlo").error(), "Koppel alleen de toegestane persoonlijke mix");
  EXPECT_EQ(issue(band.setlist, "Harlo").error(),
            "Mixrechten horen niet bij de Diredadi-koppeling");

  identity::Identity bare = band.setlist;
  bare.bundle.reset();
  EXPECT_EQ(issue(bare, std::nullopt).error(), "Haal eerst het brugcertificaat op");
  const std::string short_key = morvel_base::base64::encode(std::vector<std::uint8_t>(64, 4));
  // A key that decodes but has the wrong length is reported here as a bad browser identity, like a
  // browser id that is no UUID. The trailing space further down breaks the base64 itself and gets
  // the key sentence.
  EXPECT_EQ(Grant::issue(band.setlist, kBrowser, short_key, {}, true).error(),
            "Browseridentiteit ongeldig");
  EXPECT_EQ(Grant::issue(band.setlist, "browser", band.browser_key, {}, true).error(),
            "Browseridentiteit ongeldig");
  EXPECT_EQ(Grant::issue(band.setlist, kBrowser, band.browser_key + " ", {}, true).error(),
            "Browsersleutel ongeldig");
  // The browser id is kept as the browser sent it, in any UUID form.
  const Result<Grant> braced = Grant::issue(band.setlist, "{5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B}",
                                            band.browser_key, {}, true);
  ASSERT_TRUE(braced.has_value());
  EXPECT_EQ(braced->verify(band.setlist).value().browser, "{5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B}");
}

// Both sides must build the challenge from the same bytes, since only the proof travels. The test
// therefore spells the text out by hand before it lets a Web Crypto key sign it.
TEST(Grant, ChallengeIsTheExactBytesAndAWebCryptoProofPasses) {
  const Band band;
  const BrowserKey key = web_crypto_key();
  const Grant grant = Grant::issue(band.setlist, kBrowser, key.public_key, {}, true).value();
  const Claims claims = grant.verify(band.setlist).value();

  const std::string challenge = grant.challenge(band.setlist.id, "7", "nonce-1");
  std::string expected("morvel-ws-auth-1");
  // Label, bridge id, epoch, nonce and payload hash, with a NUL between them so that neighbouring
  // parts can't run together.
  expected +=
      '\0' + band.setlist.id + '\0' + "7" + '\0' + "nonce-1" + '\0' + identity::hash(grant.payload);
  EXPECT_EQ(challenge, expected);
  Grant changed = grant;
  // Index 20 is the second character of the id. The payload enters the challenge only through its
  // hash, so one flipped bit changes the last 64 characters and nothing before them.
  changed.payload[20] ^= 1;
  const std::string other = changed.challenge(band.setlist.id, "7", "nonce-1");
  EXPECT_EQ(other.substr(0, other.size() - 64), challenge.substr(0, challenge.size() - 64));
  EXPECT_NE(other.substr(other.size() - 64), challenge.substr(challenge.size() - 64));

  const std::string proof = web_crypto_sign(key, challenge);
  EXPECT_TRUE(grant.prove(claims, band.setlist.id, "7", "nonce-1", proof).has_value());
  // The proof was signed over epoch 7. With 8 the bridge rebuilds another text, so a proof can't
  // be carried over to a later epoch.
  const Result<void> other_epoch = grant.prove(claims, band.setlist.id, "8", "nonce-1", proof);
  ASSERT_FALSE(other_epoch.has_value());
  EXPECT_EQ(other_epoch.error(), "Handtekening klopt niet");
  // prove() takes the key from the claims it is given, so an undecodable one is reported as a bad
  // key before any signature is compared.
  Claims broken = claims;
  broken.public_key = "not base64";
  EXPECT_EQ(grant.prove(broken, band.setlist.id, "7", "nonce-1", proof).error(),
            "Browsersleutel ongeldig");
}

// read() checks only the shape: four members, all of them text. One-letter values pass here,
// because judging their content is left to verify(). The refused forms miss a member, have one too
// many, hold a number, or are an array.
TEST(Grant, ReaderTakesExactlyTheFourTexts) {
  const Grant grant{"p", "s", "c", "i"};
  EXPECT_TRUE(Grant::read(grant.to_json()).has_value());
  for (const std::string_view refused :
       {R"({"payload":"p","signature":"s","certificate":"c"})",
        R"({"payload":"p","signature":"s","certificate":"c","intermediate":"i","x":1})",
        R"({"payload":"p","signature":"s","certificate":"c","intermediate":2})",
        R"(["p","s","c","i"])"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Grant::read(boost::json::parse(refused)).error(), "Browsertoegang ongeldig");
  }
}

TEST(WebCrypto, VerifiesTheBridgeSignaturesAndTheBridgeAcceptsItsOwn) {
  const identity::Identity bridge = *identity::Identity::create("setlist");
  // The length is given because the text has a NUL inside: 6 + 1 + 4 = 11 bytes. Without it the
  // string would end after "signed" and the NUL would go untested.
  const std::string message("signed\0text", 11);
  const std::string point = morvel_base::base64::encode(bridge.signer().value().public_key());
  const std::string ours = bridge.sign(message).value();
  const std::string encoded = morvel_base::base64::encode(message);
  // The script has to exit with 0 for either answer, as node() expects that status; the verdict is
  // in the printed text, compared whole, so even a trailing newline would fail.
  EXPECT_EQ(node("verify '" + point + "' '" + encoded + "' '" + ours + "'"), "valid");
  std::string changed = message;
  changed[0] ^= 1;
  EXPECT_EQ(
      node("verify '" + point + "' '" + morvel_base::base64::encode(changed) + "' '" + ours + "'"),
      "invalid");

  // Now the other way round: Web Crypto signs and the C++ side verifies, first the message itself
  // and then the copy with one bit changed.
  const BrowserKey key = web_crypto_key();
  const std::string theirs = web_crypto_sign(key, message);
  EXPECT_EQ(theirs.size(), 88u);
  const std::vector<std::uint8_t> raw = *morvel_base::base64::decode(key.public_key);
  EXPECT_TRUE(identity::verify_signature(raw, message, theirs).has_value());
  EXPECT_EQ(identity::verify_signature(raw, changed, theirs).error(), "Handtekening klopt niet");
}

}  // namespace
}  // namespace morvel_browser_bridge::grants
