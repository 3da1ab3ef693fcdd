/*
 * Checks the rules for a device's peer settings: how a seed address is read, which combinations of
 * settings are valid, and how they are written as text and read back. It also covers the two
 * things that hang on the band key, the group derived from it and the bytes it decodes to.
 * Expected refusals are compared as whole sentences, so rewording one in the config code means
 * changing it here too. The tests share only constants and need no running device.
 */
#include "peer/src/config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_peer::config {
namespace {

constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kCheck = "Controleer apparaatnaam, adressen en volgmodus";

TEST(ConfigAddress, SeedsTakeTheDefaultPortAndMustBeLocal) {
  struct Case {
    std::string_view seed;
    std::string_view expected;  // The address text, or the refusal.
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.20:17768"},
      {"10.0.0.7:2000", "10.0.0.7:2000"},
      {"172.16.0.1:1024", "172.16.0.1:1024"},
      {"169.254.3.4:17768", "169.254.3.4:17768"},
      {"127.0.0.1:40000", "127.0.0.1:40000"},
      {"192.168.1.20:80", "Gebruik een lokaal adres en een poortnummer vanaf 1024."},
      {"8.8.8.8:17768", "Gebruik een lokaal adres en een poortnummer vanaf 1024."},
      {"172.32.0.1:17768", "Gebruik een lokaal adres en een poortnummer vanaf 1024."},
      {"bandlaptop", "Gebruik een lokaal IPv4-adres, eventueel met :poort"},
      {"192.168.1:17768", "Gebruik een lokaal IPv4-adres, eventueel met :poort"},
      {"192.168.1.256:17768", "Gebruik een lokaal IPv4-adres, eventueel met :poort"},
      {"192.168.1.2:70000", "Gebruik een lokaal IPv4-adres, eventueel met :poort"},
      {" 192.168.1.2:2000", "Gebruik een lokaal IPv4-adres, eventueel met :poort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seed));
    const Result<SocketAddress> address = config::address(c.seed);
    EXPECT_EQ(address.has_value() ? address->text() : address.error(), c.expected);
  }
}

TEST(ConfigValidate, NamesSeedsAndModesFollowTheRules) {
  // Gives a fresh valid config each time. The "linked" case shows that it passes as it stands, so
  // a refusal further down comes from what that case changed.
  const auto linked = [] {
    Config config;
    config.key = std::string(kKey);
    config.enabled = true;
    config.name = "Keys";
    return config;
  };
  struct Case {
    std::string_view name;
    Config config;
    std::string_view expected;  // Empty: valid.
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", Config{}, ""});
  cases.push_back({"linked", linked(), ""});
  Config forty = linked();
  forty.name = std::string(39, 'a') + "\xC3\xA9";  // 40 characters, 41 bytes.
  cases.push_back({"40 characters", forty, ""});
  Config long_name = linked();
  // This name is 41 bytes long, just like the accepted one above, so the limit of 40 counts
  // characters and not bytes.
  long_name.name = std::string(41, 'a');
  cases.push_back({"41 characters", long_name, kCheck});
  Config tab = linked();
  tab.name = "Keys\t1";
  cases.push_back({"tab in the name", tab, kCheck});
  Config seventeen = linked();
  seventeen.seeds.assign(17, SocketAddress{{192, 168, 1, 2}, 17768});
  cases.push_back({"17 seeds", seventeen, kCheck});
  // Publishing, following one device and following automatically exclude each other; this case and
  // the next two try each pair.
  Config publish_follow = linked();
  publish_follow.publish = true;
  publish_follow.follow = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  cases.push_back({"publish and follow", publish_follow, kCheck});
  Config publish_auto = linked();
  publish_auto.publish = true;
  publish_auto.auto_follow = true;
  cases.push_back({"publish and auto_follow", publish_auto, kCheck});
  Config auto_and_follow = linked();
  auto_and_follow.auto_follow = true;
  auto_and_follow.follow = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  cases.push_back({"auto_follow and follow", auto_and_follow, kCheck});
  Config bad_follow = linked();
  bad_follow.follow = "leider";
  cases.push_back({"follow no uuid", bad_follow, kCheck});
  // The default config has no key either and is valid, so a key is required only once `enabled` is
  // set.
  Config no_key;
  no_key.enabled = true;
  cases.push_back({"enabled without key", no_key, "Koppel eerst met een bandcode"});
  Config zero_key = linked();
  zero_key.key = std::string(64, '0');
  cases.push_back({"all-zero key", zero_key, "Bandcode is ongeldig"});
  Config short_key = linked();
  short_key.key = std::string(kKey.substr(1));
  cases.push_back({"63 digits", short_key, "Bandcode is ongeldig"});
  Config letter_key = linked();
  // Replaces the first digit and keeps the length at 64, so the letter alone is the reason for the
  // refusal.
  letter_key.key = "g" + std::string(kKey.substr(1));
  cases.push_back({"letter outside a-f", letter_key, "Bandcode is ongeldig"});
  // This config is not enabled, so the rule that a cue owner needs a key holds for a switched-off
  // link as well.
  Config owner_without_key;
  owner_without_key.cue_owner =
      morvel_show_core::cue_ownership::Ownership{"67e55044-10b1-426f-9247-bb680e5fe0c8", {}, false};
  cases.push_back(
      {"cue owner without key", owner_without_key, "MIDI-eigenaarschap mist een bandcode"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Result<void> valid = c.config.validate();
    EXPECT_EQ(valid.has_value() ? "" : valid.error(), c.expected);
  }
}

TEST(ConfigText, WritesTheFixedFormAndReadsItBack) {
  Config config;
  config.name = "Keys";
  config.key = std::string(kKey);
  config.cue_protocol = 1;
  // An unset `follow` is written as null, while `auto_follow` and `bootstrap_blocked` are left out
  // at their defaults. They are set below so that the round trip covers them as well.
  EXPECT_EQ(config.to_text(), "{\"name\":\"Keys\",\"key\":\"" + std::string(kKey) +
                                  "\",\"enabled\":false,\"seeds\":[],\"publish\":false,"
                                  "\"follow\":null,\"cue_protocol\":1}");
  config.seeds.push_back({{192, 168, 1, 20}, 17768});
  config.auto_follow = true;
  config.bootstrap_blocked = true;
  const Result<Config> read = Config::from_text(config.to_text());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, config);

  // In order: a repeated key, an unknown key, null for a boolean, a number one past what 8 bits
  // hold, a seed that is a host name, an array instead of an object, and text after the object.
  for (const std::string_view bad :
       {R"({"name":"a","name":"b"})", R"({"extra":1})", R"({"enabled":null})",
        R"({"cue_protocol":256})", R"({"seeds":["host:1"]})", R"([])", R"({} x)"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(Config::from_text(bad).has_value());
  }
}

TEST(ConfigGroup, FollowsTheKeyTextAsStored) {
  Config lower;
  lower.key = std::string(kKey);
  Config upper = lower;
  // Upper-case digits stand for the same key bytes, yet the group must differ: it comes from the
  // text as stored. Changing the case of a stored key would move a device to another group. The
  // cast to unsigned char is there because toupper is undefined for negative values.
  for (char& c : *upper.key) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  ASSERT_TRUE(lower.group().has_value());
  EXPECT_EQ(lower.group()->size(), 32u);
  EXPECT_EQ(lower.group(), Config(lower).group());
  EXPECT_NE(lower.group(), upper.group());
  EXPECT_FALSE(Config{}.group().has_value());
}

TEST(ConfigKey, NewKeysDecode) {
  const std::string key = new_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(decode(key).has_value());
  EXPECT_NE(key, new_key());
  // The key starts with "01", which gives the byte 0x01: two digits make one byte, the high one
  // first. The other order would give 0x10.
  EXPECT_EQ(decode(kKey)->at(0), 0x01);
}

}  // namespace
}  // namespace morvel_peer::config
