/*
 * Checks how a device code becomes a Config, which Configs hold together, and how a Config goes to
 * disk and back. Faults are compared with the full Dutch sentence, so a changed wording fails here
 * as much as a changed rule. The code tests work in memory; the file tests share a fixture with a
 * fresh folder and one path in it. There a load reports whether the file is damaged, and save
 * takes a flag for the same thing, which decides whether the old file is set aside before it is
 * replaced.
 */
#include "cloud/src/config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "cloud/src/origin.h"
#include "test_support/temp_folder.h"

namespace morvel_cloud {
namespace {

namespace fs = std::filesystem;

// A valid token is 78 characters: the prefix takes 14 and the hex digits 64. The cases that drop
// or add one character to reach 77 and 79 count on this.
const std::string kToken = std::string(kTokenPrefix) + std::string(64, 'a');
const std::string kOrigin = "Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app";
const std::string kTokenSentence = "Plak de volledige apparaatcode van app.morvel.nl";
const std::string kWhole = "Plak de volledige online apparaatcode";

std::string code(const std::string& origin, const std::string& token) {
  return "morvel-cloud-1|" + origin + "|" + token;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a load
// that follows. Opening also truncates, so no tail of a longer earlier case stays behind.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be read gives an empty string, which then fails the comparison with the
// expected text.
std::string read(const fs::path& path) {
  const auto text = morvel_base::files::read_file(path, 4096);
  return text.has_value() ? *text : std::string();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits, so that a regular file compares equal to plain 0600.
  return info.st_mode & 0777u;
}

// Counts the files set aside and checks in passing that each is open to its owner only, since a
// damaged file can still hold a token.
int damaged_copies(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("cloud.beschadigd-") && name.ends_with(".json")) {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
      ++count;
    }
  }
  return count;
}

TEST(DeviceCode, AcceptsTheCodeWithWhiteSpaceAroundIt) {
  const Result<Config> config =
      Config::from_code(" \n\t" + code(std::string(kServiceOrigin), kToken) + "\r\n ");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, (Config{true, std::string(kServiceOrigin), kToken}));
}

TEST(DeviceCode, RefusesEachFaultWithItsSentence) {
  const std::string origin(kServiceOrigin);
  struct Case {
    std::string name, code, sentence;
  };
  // A wrong label or number of pieces gives the sentence about the whole code; a wrong origin or
  // token has its own. Only white space around the whole code is dropped: a space after a bar
  // stays part of its piece and makes that piece wrong.
  const Case cases[] = {
      {"empty", "", kWhole},
      {"two pieces", "morvel-cloud-1|" + origin, kWhole},
      {"four pieces", code(origin, kToken) + "|x", kWhole},
      {"label in upper case", "MORVEL-CLOUD-1|" + origin + "|" + kToken, kWhole},
      {"space after the first bar", "morvel-cloud-1| " + origin + "|" + kToken, kOrigin},
      {"space after the second bar", "morvel-cloud-1|" + origin + "| " + kToken, kTokenSentence},
      {"origin with a slash", code(origin + "/", kToken), kOrigin},
      {"another scheme", code("http://app.morvel.nl", kToken), kOrigin},
      {"a port", code("https://app.morvel.nl:443", kToken), kOrigin},
      {"token of 77", code(origin, kToken.substr(1)), kTokenSentence},
      {"token of 79", code(origin, kToken + "a"), kTokenSentence},
      {"upper-case hex", code(origin, kToken.substr(0, 77) + "A"), kTokenSentence},
      {"another prefix", code(origin, "x" + kToken.substr(1)), kTokenSentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = Config::from_code(c.code);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.sentence);
  }
}

TEST(ConfigValidate, KnowsTheTwoValidShapes) {
  const std::string origin(kServiceOrigin);
  // Origin and token go together: both absent is valid when disabled, both present is valid either
  // way. One without the other gets the origin sentence, even where the token is what is missing.
  EXPECT_TRUE(Config::validate({false, std::nullopt, std::nullopt}).has_value());
  EXPECT_TRUE(Config::validate({true, origin, kToken}).has_value());
  EXPECT_TRUE(Config::validate({false, origin, kToken}).has_value());
  EXPECT_EQ(Config::validate({true, std::nullopt, std::nullopt}).error(), kOrigin);
  EXPECT_EQ(Config::validate({false, origin, std::nullopt}).error(), kOrigin);
  EXPECT_EQ(Config::validate({false, std::nullopt, kToken}).error(), kOrigin);
}

class CloudFile : public ::testing::Test {
 protected:
  const morvel_test_support::TempFolder folder_{"cloud-config"};
  // Must stay below folder_: members are initialised in the order of declaration, and this one
  // needs the folder's path.
  const fs::path path_ = folder_.path() / "cloud.json";
};

TEST_F(CloudFile, LoadsEachFormOrMarksItDamagedWithItsSentence) {
  const std::string tail(config::kDamagedTail);
  const std::string linked =
      R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" + kToken + R"("})";
  std::string exactly_2048 = R"({"enabled":false})";
  // Spaces after the JSON are allowed, so they can fill the file up to the limit: 17 bytes of text
  // and 2031 spaces make 2048. One more space gives the case that is refused.
  exactly_2048 += std::string(config::kMaxFile - exactly_2048.size(), ' ');
  struct Case {
    std::string name, text, error;
    Config config;
  };
  // The array form gives enabled, origin and token by position. A damaged case expects the default
  // Config beside its error, so that nothing of a half-valid file, such as a token without an
  // origin, gets through.
  const Case cases[] = {
      {"linked", linked, "", {true, std::string(kServiceOrigin), kToken}},
      {"only enabled false", R"({"enabled":false})", "", {}},
      {"array", R"([false,null,null])", "", {}},
      {"exactly 2048 bytes", exactly_2048, "", {}},
      {"2049 bytes",
       exactly_2048 + " ",
       "Online instellingen zijn ongeldig of te groot" + tail,
       {}},
      {"only enabled true", R"({"enabled":true})", kOrigin + tail, {}},
      {"token without origin",
       R"({"enabled":false,"origin":null,"token":")" + kToken + R"("})",
       kOrigin + tail,
       {}},
      {"extra key", R"({"enabled":false,"extra":1})", "Online instellingen beschadigd" + tail, {}},
      {"no enabled", R"({"origin":null})", "Online instellingen beschadigd" + tail, {}},
      {"key twice",
       R"({"enabled":false,"enabled":false})",
       "Online instellingen beschadigd" + tail,
       {}},
      {"trailing text", R"({"enabled":false} x)", "Online instellingen beschadigd" + tail, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(path_, c.text);
    const config::Loaded loaded = config::load(path_);
    EXPECT_EQ(loaded.error, c.error);
    EXPECT_EQ(loaded.damaged, !c.error.empty());
    EXPECT_EQ(loaded.config, c.config);
  }
  // An absent file is not damage: it gives neither the flag nor a sentence.
  fs::remove(path_);
  const config::Loaded missing = config::load(path_);
  EXPECT_FALSE(missing.damaged);
  EXPECT_TRUE(missing.error.empty());
}

TEST_F(CloudFile, SavesCompactPrivateTextAndSetsOneDamagedCopyAside) {
  write(path_, "{broken");
  ASSERT_TRUE(config::load(path_).damaged);
  const Config linked{true, std::string(kServiceOrigin), kToken};
  // The flag says that the file now in place is damaged, so it is kept under another name and not
  // overwritten.
  ASSERT_TRUE(config::save(path_, linked, true).has_value());
  EXPECT_EQ(read(path_),
            R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" + kToken + R"("})");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_FALSE(fs::exists(folder_.path() / "cloud.tmp"));
  EXPECT_EQ(damaged_copies(folder_.path()), 1);
  // Without the flag the good file is simply replaced, so the count below stays at 1.
  ASSERT_TRUE(config::save(path_, Config{}, false).has_value());
  EXPECT_EQ(read(path_), R"({"enabled":false,"origin":null,"token":null})");
  EXPECT_EQ(damaged_copies(folder_.path()), 1);
}

TEST_F(CloudFile, ADamagedFileRemovedByHandNoLongerBlocksSaving) {
  write(path_, "{broken");
  ASSERT_TRUE(config::load(path_).damaged);
  fs::remove(path_);
  // The flag still says damaged although the file is gone. Having nothing to set aside must not
  // count as a failure.
  ASSERT_TRUE(config::save(path_, Config{}, true).has_value());
  EXPECT_EQ(read(path_), R"({"enabled":false,"origin":null,"token":null})");
  EXPECT_EQ(damaged_copies(folder_.path()), 0);
}

TEST_F(CloudFile, ADirectoryInItsPlaceIsNeverReplaced) {
  fs::create_directory(path_);
  const config::Loaded loaded = config::load(path_);
  EXPECT_EQ(loaded.error,
            "Online instellingen zijn ongeldig of te groot" + std::string(config::kDamagedTail));
  // What cannot be set aside is not replaced either: save gives up and leaves the path as it was.
  const Result<void> saved = config::save(path_, Config{}, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Oude online instellingen kunnen niet worden bewaard");
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace morvel_cloud
