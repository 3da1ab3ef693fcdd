#include "browser-bridge/src/identity.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/uuid.h"

namespace morvel_browser_bridge::identity {
namespace {

using morvel_base::Result;

std::vector<std::uint8_t> own_point(const Identity& identity) {
  const Result<Signer> signer = identity.signer();
  EXPECT_TRUE(signer.has_value());
  return signer ? signer->public_key() : std::vector<std::uint8_t>{};
}

TEST(Identity, CreateTakesOnlyTheTwoServicesAndWritesFourKeysInOrder) {
  for (const std::string_view service : {"Setlist", "mix ", "", "setlist\n", "band"}) {
    SCOPED_TRACE(service);
    const Result<Identity> refused = Identity::create(service);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Onbekende brugdienst");
  }
  const Result<Identity> mix = Identity::create("mix");
  ASSERT_TRUE(mix.has_value()) << mix.error();
  EXPECT_EQ(mix->id, morvel_base::uuid::hyphenated(*morvel_base::uuid::parse(mix->id)));
  EXPECT_EQ(mix->id[14], '4');
  EXPECT_TRUE(mix->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const std::string text = morvel_base::json::record_text(to_json(*mix));
  const std::string expected_start = R"({"id":")" + mix->id + R"(","service":"mix","key":")";
  EXPECT_TRUE(text.starts_with(expected_start)) << text;
  EXPECT_TRUE(text.ends_with(R"(","bundle":null})")) << text;
}

TEST(Identity, ReadRefusesAFifthKeyAndDropsAnExtraBundleKeyAtTheNextWrite) {
  const Identity made = *Identity::create("setlist");
  boost::json::object json = to_json(made);
  json["extra"] = 1;
  EXPECT_FALSE(read_identity(json).has_value());

  Bundle bundle;
  bundle.protocol = "morvel-browser-tls-1";
  bundle.expires_at = 1'700'000'000'999;
  boost::json::object bundle_json = to_json(bundle);
  bundle_json["later"] = "kept nowhere";
  json = to_json(made);
  json["bundle"] = bundle_json;
  const Result<Identity> read = read_identity(json);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->bundle.has_value());
  EXPECT_EQ(read->bundle->expires_at, 1'700'000'000'999u);
  const boost::json::object written = to_json(*read);
  EXPECT_EQ(written.at("bundle").as_object().size(), 12u);
  EXPECT_FALSE(written.at("bundle").as_object().contains("later"));
  EXPECT_EQ(read->key, made.key);

  json.erase("bundle");
  const Result<Identity> without = read_identity(json);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->bundle.has_value());
  json.erase("key");
  EXPECT_FALSE(read_identity(json).has_value());
}

TEST(Identity, HashIsTheLowerCaseSha256) {
  EXPECT_EQ(hash(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identity, DerTakesTheFirstBlockWhateverItsLabel) {
  const std::string two =
      "-----BEGIN PUBLIC KEY-----\nAAEC\n-----END PUBLIC KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nAwQF\n-----END CERTIFICATE-----\n";
  const Result<std::vector<std::uint8_t>> first = der(two);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{0, 1, 2}));
  for (const std::string_view broken :
       {"", "AAEC", "-----BEGIN X-----\nAAEC\n", "-----BEGIN X-----\nAAE\n-----END X-----\n",
        "-----BEGIN X-----\nAA-C\n-----END X-----\n",
        "-----BEGIN X-----\nAAEC\n-----END Y-----\n"}) {
    SCOPED_TRACE(broken);
    const auto bytes = der(broken);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "Brugcertificaat ongeldig");
  }
}

TEST(Identity, SignaturesAreStrictBase64OfRAndSAndVerifyOnlyAsMade) {
  const Identity me = *Identity::create("setlist");
  const std::string message("grant\0payload", 13);
  const Result<std::string> made = me.sign(message);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string& signature = *made;
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(signature.ends_with("=="));
  const std::vector<std::uint8_t> point = own_point(me);
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_TRUE(verify_signature(point, message, signature).has_value());

  std::string changed = message;
  changed[3] ^= 1;
  const std::string other_length = morvel_base::base64::encode(std::vector<std::uint8_t>(63, 1));
  std::vector<std::uint8_t> short_key(point.begin(), point.end() - 1);
  std::vector<std::uint8_t> off_curve = point;
  off_curve[64] ^= 1;

  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> key;
    std::string message, signature, sentence;
  };
  const Case cases[] = {
      {"no padding", point, message, signature.substr(0, 86), "Handtekening ongeldig"},
      {"url-safe letters", point, message, std::string("-_") + signature.substr(2),
       "Handtekening ongeldig"},
      {"stray character", point, message, signature.substr(0, 40) + "*" + signature.substr(41),
       "Handtekening ongeldig"},
      {"white space", point, message, signature + "\n", "Handtekening ongeldig"},
      {"changed message byte", point, changed, signature, "Handtekening klopt niet"},
      {"63 bytes", point, message, other_length, "Handtekening klopt niet"},
      {"64-byte key", short_key, message, signature, "Handtekening klopt niet"},
      {"point off the curve", off_curve, message, signature, "Handtekening klopt niet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = verify_signature(c.key, c.message, c.signature);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
  // Each call signs afresh, and both verify.
  const std::string again = *me.sign(message);
  EXPECT_NE(again, signature);
  EXPECT_TRUE(verify_signature(point, message, again).has_value());
}

TEST(Identity, ADamagedKeyIsRefusedByEveryUse) {
  Identity me = *Identity::create("mix");
  me.key.replace(40, 4, "AAAA");
  for (const auto& sentence :
       {me.signer().has_value() ? std::string() : me.signer().error(),
        me.sign("x").has_value() ? std::string() : me.sign("x").error(),
        me.private_der().has_value() ? std::string() : me.private_der().error(),
        me.public_spki().has_value() ? std::string() : me.public_spki().error()}) {
    EXPECT_EQ(sentence, "Brugsleutel beschadigd");
  }
  const Result<std::string> request = me.csr();
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), "Eigen brugsleutel beschadigd");
  const Result<void> saved = me.validate_saved();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Eigen brugsleutel beschadigd");
}

}  // namespace
}  // namespace morvel_browser_bridge::identity
