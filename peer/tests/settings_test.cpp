// peer.json through the service: the load notices, the set-aside of a damaged file, the file
// form after the actions and the one-time legacy rewrite.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "peer/src/config.h"
#include "peer/src/member_profiles.h"
#include "peer/src/settings_file.h"
#include "peer/tests/member_profiles_fixture.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::Device;

// Checks how a device loads, keeps and rewrites peer.json and its side files: raw bytes are
// written into the device's folder, the device is restarted to load them, and then its status
// error, the files and their modes are compared. Actions go through the peer's api, and a damaged
// file has to survive unchanged until a save replaces it. The read and mode helpers turn a missing
// file into a value that no expectation matches, so it shows up as a failed comparison.
constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Ends the notices about a damaged peer.json only; the side-file sentences further down are
// compared without it.
constexpr std::string_view kTail =
    "; bibliotheek blijft beschikbaar. Koppel opnieuw om te herstellen.";

void write(const fs::path& path, const std::string& text) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are out before a
  // restart reads them. Opening it truncates what was there.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  const auto text = morvel_base::files::read_file(path, 1 << 20);
  return text.has_value() ? *text : "<none>";
}

unsigned mode_of(const fs::path& path) {
  // Zeroed because the result of stat is not looked at: for a missing file the mode stays 0, which
  // fails against 0600.
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits, so a regular file's 0100600 compares as 0600.
  return info.st_mode & 0777;
}

std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The dot after "peer" leaves out the side files, whose set-aside names start with
    // "peer-member-profiles." or "peer-sample-source.".
    if (entry.path().filename().string().starts_with("peer.beschadigd-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(PeerSettings, AbsentFileGivesDefaultsAndWritesNothing) {
  Device device("peer-absent");
  const bj::value status = device.status();
  EXPECT_EQ(status.at("error"), "");
  EXPECT_EQ(status.at("configured"), false);
  EXPECT_EQ(status.at("group"), nullptr);
  EXPECT_EQ(status.at("listening"), nullptr);
  EXPECT_EQ(status.at("private_browse"), false);
  EXPECT_TRUE(status.at("peers").as_array().empty());
  // Comes after the status call, so it also shows that asking for the status creates no file.
  EXPECT_FALSE(fs::exists(device.settings_path()));
}

TEST(PeerSettings, DamagedFilesLoadAsDefaultsWithTheirNotice) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string notice;
  };
  // The object takes 15 bytes, so 65521 spaces bring it to exactly 65536. Trailing spaces are
  // valid JSON, which leaves the size as the only difference between the first two cases.
  const std::string exact = "{\"name\":\"Keys\"}" + std::string(65'536 - 15, ' ');
  const std::vector<Case> cases = {
      {"exactly 65536 bytes", exact, ""},
      {"65537 bytes", exact + " ", "Netwerkinstellingen ongeldig of te groot"},
      {"unknown key", R"({"name":"Keys","colour":"red"})", "Netwerkinstellingen beschadigd"},
      {"key twice", R"({"name":"Keys","name":"Bas"})", "Netwerkinstellingen beschadigd"},
      {"enabled without key", R"({"enabled":true})", "Koppel eerst met een bandcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Device device("peer-damaged");
    write(device.settings_path(), c.text);
    device.restart();
    // A clean load has an empty error, so the tail is added only when there is a notice.
    const std::string expected = c.notice.empty() ? "" : c.notice + std::string(kTail);
    EXPECT_EQ(device.status().at("error"), bj::value(expected));
    EXPECT_EQ(read(device.settings_path()), c.text);  // Left untouched.
    if (c.notice.empty()) {
      // The file that loads cleanly has nothing to set aside; the rest is about damaged ones.
      continue;
    }
    // While the damage stands the device is held back: no cue permission, and output restricted,
    // although a device that simply has no band is unrestricted.
    EXPECT_EQ(device.peer().cue_permission().error(), "Herstel eerst de lokale bandkoppeling");
    EXPECT_EQ(device.peer().output_restricted().value(), true);
    // The next save keeps the damaged file under a name of its own, private like peer.json.
    ASSERT_TRUE(device.peer().api("peer/create", bj::value({{"name", "Keys"}})).has_value());
    const std::vector<fs::path> aside = set_aside_files(device.folder());
    // Stops here on a wrong count, because front() on an empty vector is undefined.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside.front()), c.text);
    EXPECT_EQ(mode_of(aside.front()), 0600u);
    EXPECT_EQ(mode_of(device.settings_path()), 0600u);
    EXPECT_EQ(device.status().at("error"), "");
  }
}

TEST(PeerSettings, JoinWritesTheFileFormByteForByte) {
  Device device("peer-join");
  // The code is given in upper case, with spaces before it and a newline after it, yet the file
  // and peer/code must both show the lower-case key.
  std::string upper(kKey);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const auto joined =
      device.peer().api("peer/join", bj::value({{"name", "Bas"},
                                                {"code", "  morvel-peer-1:" + upper + "\n"},
                                                {"publish", true},
                                                {"seeds", bj::array{" ", "127.0.0.20"}}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_TRUE(joined->as_object().contains("network"));
  EXPECT_EQ(read(device.settings_path()),
            "{\"name\":\"Bas\",\"key\":\"" + std::string(kKey) +
                "\",\"enabled\":true,\"seeds\":[\"127.0.0.20:17768\"],\"publish\":false,"
                "\"follow\":null,\"auto_follow\":true,\"cue_protocol\":1}");
  EXPECT_EQ(mode_of(device.settings_path()), 0600u);
  // The temporary file beside peer.json must be gone once the save is done.
  EXPECT_FALSE(fs::exists(settings_file::temporary_path(device.settings_path())));
  EXPECT_EQ(device.peer().api("peer/code", bj::object())->at("code"),
            bj::value("morvel-peer-1:" + std::string(kKey)));
}

TEST(PeerSettings, LegacyLeadingFileGetsItsLeadershipOnce) {
  Device device("peer-legacy");
  // This older form publishes but has no leadership, auto_follow or cue_protocol, so the load has
  // to work out the leadership itself.
  write(device.settings_path(), R"({"name":"Keys","key":")" + std::string(kKey) +
                                    R"(","enabled":true,"seeds":[],"publish":true,"follow":null})");
  device.restart();
  const std::string upgraded = read(device.settings_path());
  const bj::value leadership = device.status().at("leadership");
  ASSERT_TRUE(leadership.is_object());
  EXPECT_EQ(leadership.at("leader"), bj::value(device.id()));
  // The derived record carries the time 1, not the current time.
  EXPECT_EQ(leadership.at("milliseconds"), 1);
  const fs::file_time_type written = fs::last_write_time(device.settings_path());

  device.restart();
  EXPECT_EQ(read(device.settings_path()), upgraded);
  // Equal bytes alone would also pass if the same text were written again; the unchanged write
  // time shows that the second start did not write.
  EXPECT_EQ(fs::last_write_time(device.settings_path()), written);
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

// The files set aside in `folder` as "<stem>.beschadigd-<uuid>.json", their bytes sorted; each
// is private.
std::vector<std::string> set_aside_texts(const fs::path& folder, std::string_view stem) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Files of one store share a stem, so the ".previous" file of the sample source is also
    // expected under a name ending in ".json".
    if (name.starts_with(std::string(stem) + ".beschadigd-") && name.ends_with(".json")) {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
      texts.push_back(read(entry.path()));
    }
  }
  // Directory order is unspecified and the names hold a random part, so only sorted contents can
  // be compared with a fixed list.
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A side file that a cut power or another version left unusable: the link starts and its
// status says why, a restart alone changes nothing, and the store's next save, a forget or a
// new band sets the file aside, private, so that the store works again, also after a restart.
TEST(PeerSideFiles, ADamagedSideFileIsSetAsideAndItsStoreWorksAgain) {
  struct Damage {
    std::string_view name;
    std::string_view stem;  // Of the files, and of their set-aside names.
    std::vector<std::pair<std::string, std::string>> files;  // File name, bytes.
    // An empty sentence also means that no set-aside file is expected, as for the journal of 0
    // bytes.
    std::string_view sentence;                               // "": the store loads.
  };
  const Damage damages[] = {
      {"journal of 15 bytes of text",
       "peer-member-profiles",
       {{"peer-member-profiles.json", "geen journaal.\n"}},
       "Profieljournal beschadigd"},
      {"journal of 0 bytes", "peer-member-profiles", {{"peer-member-profiles.json", ""}}, ""},
      {"journal of version 9",
       "peer-member-profiles",
       {{"peer-member-profiles.json", R"({"version":9,"entries":[]})"}},
       "Profieljournalprotocol onbekend"},
      {"both sample-source files",
       "peer-sample-source",
       {{"peer-sample-source.json", "{\"version\":"}, {"peer-sample-source.previous", "["}},
       "Samplekeuze beschadigd"},
  };
  // Each store's own save: an edit of a member's profile, the choice of this device alone.
  const auto save = [](Device& device, std::string_view stem) {
    if (stem == "peer-member-profiles") {
      const bj::value entry = bj::parse(member_profiles::entry_text(member_profiles::testing::entry(
          "Telvi", {member_profiles::testing::font_patch("p1", 20)})));
      return device.peer().member_profile_exchange("band", "Telvi", entry).has_value();
    }
    const auto choice = device.peer().recorder_sample_source();
    // Both levels count: the call must succeed and it must also yield a choice.
    return choice.has_value() && choice->has_value();
  };
  const std::string_view ways[] = {"next save", "peer/forget", "peer/create"};
  for (const Damage& damage : damages) {
    // Four damages times three ways gives twelve runs, each with a device and folder of its own,
    // so no set-aside file leaks into another run.
    for (const std::string_view way : ways) {
      SCOPED_TRACE(std::string(damage.name) + ", " + std::string(way));
      Device device("peer-side");
      if (way == "peer/forget") {
        // The band is made before the damage is written, so that the later forget has a band to
        // leave.
        testing::create_band(device, "Keys");
      }
      for (const auto& [name, bytes] : damage.files) {
        write(device.folder() / name, bytes);
      }
      device.restart();
      EXPECT_EQ(device.status().at("error"), bj::value(damage.sentence));
      // The second restart would catch a load that quietly repairs or moves the file: the sentence
      // and the bytes must both still be there.
      device.restart();
      EXPECT_EQ(device.status().at("error"), bj::value(damage.sentence));
      for (const auto& [name, bytes] : damage.files) {
        EXPECT_EQ(read(device.folder() / name), bytes) << name;
      }

      if (way == "next save") {
        EXPECT_TRUE(save(device, damage.stem));
      } else if (way == "peer/forget") {
        ASSERT_TRUE(device.peer().api("peer/forget", bj::object()).has_value());
      } else {
        ASSERT_TRUE(device.peer().api("peer/create", bj::value({{"name", "Keys"}})).has_value());
      }
      EXPECT_EQ(device.status().at("error"), bj::value(""));
      std::vector<std::string> kept;
      if (!damage.sentence.empty()) {
        for (const auto& [name, bytes] : damage.files) {
          kept.push_back(bytes);
        }
        // Puts the bytes in the order set_aside_texts returns. For the two sample-source files "["
        // sorts before "{", the reverse of their order in the table.
        std::sort(kept.begin(), kept.end());
      }
      EXPECT_EQ(set_aside_texts(device.folder(), damage.stem), kept);

      device.restart();
      EXPECT_EQ(device.status().at("error"), bj::value(""));
      // After a forget or a new band this is the store's first own save; it must work on what the
      // set-aside left behind.
      EXPECT_TRUE(save(device, damage.stem));
      device.restart();
      EXPECT_EQ(device.status().at("error"), bj::value(""));
      // Still the same list: neither the save nor the restarts set a good file aside.
      EXPECT_EQ(set_aside_texts(device.folder(), damage.stem), kept);
      if (damage.stem == "peer-member-profiles") {
        // Looks in the file itself, since an empty error alone would not show that the save
        // reached the disk.
        EXPECT_NE(read(device.folder() / "peer-member-profiles.json").find("Telvi"),
                  std::string::npos);
      } else {
        EXPECT_NE(read(device.folder() / "peer-sample-source.json").find("\"route\""),
                  std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace morvel_peer
