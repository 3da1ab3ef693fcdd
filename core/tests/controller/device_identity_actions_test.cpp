/*
 * Exercises the two device actions, rename and initialize, through Controller::api on a temporary
 * library. Rename replaces the name, while initialize fills only fields that are still empty and
 * skips the save when none are. Tests compare the identity in memory with the one read back
 * through saved(), and look at the library path to tell whether a write took place. Refusals are
 * listed as tables of action, body and expected sentence.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "core/src/controller.h"
#include "core/src/device_identity.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::with;

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value text(std::string_view value) { return bj::string(value); }

class DeviceActions : public testing_support::LibraryTest {
 protected:
  DeviceActions() : LibraryTest(11) {}
};

TEST_F(DeviceActions, DeviceRenameStoresTheTrimmedName) {
  // The name is surrounded by a space, a no-break space (U+00A0) and a tab. All three must go, so
  // trimming covers more than ASCII blanks, while the space inside the name stays.
  const Result<bj::value> answer =
      controller().api("device/rename", with({{"name", text(" \u00a0Podium links\t")}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_EQ(answer->as_object().size(), 1u);
  EXPECT_TRUE(answer->at("state").is_object());
  EXPECT_EQ(controller().data().identity.name, "Podium links");
  EXPECT_EQ(saved().identity.name, "Podium links");
}

TEST_F(DeviceActions, DeviceActionsRefuseWithTheirSentences) {
  const std::string invalid(device_identity::kInvalidIdentity);
  // A name that is missing, not a text, blank or sent with an extra key gets the request for a
  // name. A name that is present but too long (41 letters) or holds a control character gets the
  // identity sentence instead.
  const std::vector<Refusal> cases = {
      {"rename without name", "device/rename", with({}), "Geef dit apparaat een naam"},
      {"rename numeric name", "device/rename", with({{"name", 3}}), "Geef dit apparaat een naam"},
      {"rename extra key", "device/rename", with({{"name", text("A")}, {"model", text("B")}}),
       "Geef dit apparaat een naam"},
      {"rename only spaces", "device/rename", with({{"name", text("   ")}}),
       "Geef dit apparaat een naam"},
      {"rename too long", "device/rename", with({{"name", text(std::string(41, 'a'))}}), invalid},
      {"rename control", "device/rename", with({{"name", text("A\x07")}}), invalid},
      {"initialize not a record", "device/initialize", text("Mac"), "Apparaatgegevens ongeldig"},
      {"initialize unknown key", "device/initialize",
       with({{"name", text("A")}, {"serial", text("1")}}), "Apparaatgegevens ongeldig"},
      {"initialize numeric model", "device/initialize", with({{"name", text("A")}, {"model", 1}}),
       "Apparaatgegevens ongeldig"},
      {"initialize long platform", "device/initialize",
       with({{"name", text("A")}, {"platform", text(std::string(21, 'p'))}}), invalid},
      {"initialize without name", "device/initialize", with({{"platform", text("linux")}}),
       "Geef dit apparaat een naam"},
      {"unknown verb", "device/delete", with({}), "Onbekende apparaatactie"},
      {"prefix only", "device/", with({}), "Onbekende apparaatactie"},
  };
  expect_refusals(cases);
  // None of the refused actions may have created the library file.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DeviceActions, DeviceInitializeOnlyFillsEmptyFields) {
  ASSERT_TRUE(controller().api("device/rename", with({{"name", text("Keys")}})).has_value());
  const Result<bj::value> answer = controller().api(
      "device/initialize",
      with({{"name", text("Ander")}, {"platform", text(" linux ")}, {"model", text("X1")}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The name was already set, so "Ander" is ignored. The platform is taken with its spaces,
  // because initialize trims the name only.
  const device_identity::Identity expected{"Keys", " linux ", "X1"};
  EXPECT_EQ(controller().data().identity, expected);
  EXPECT_EQ(saved().identity, expected);

  // Nothing left to fill: nothing is saved, and the answer still holds the state.
  fs::remove(path_);
  // Name and platform are both filled by now. The file was removed just before, so a save would
  // show up as a new file at the path.
  const Result<bj::value> again = controller().api(
      "device/initialize", with({{"name", text("Nog een")}, {"platform", text("mac")}}));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->at("state").is_object());
  EXPECT_EQ(controller().data().identity, expected);
  EXPECT_FALSE(fs::exists(path_));

  // A first initialisation trims the name it takes.
  data().identity = {};
  ASSERT_TRUE(
      controller().api("device/initialize", with({{"name", text("  Drums ")}})).has_value());
  EXPECT_EQ(controller().data().identity, (device_identity::Identity{"Drums", "", ""}));
}

TEST_F(DeviceActions, AFailingSaveAnswersItsSentenceAndPutsTheLibraryBack) {
  // A non-empty folder where the library file belongs: the final rename cannot replace it.
  fs::remove(path_);
  fs::create_directories(path_ / "bezet");
  const std::string sentence = morvel_base::files::os_error_text(EISDIR);

  // The initialize body must have an empty field to fill. Otherwise the action would skip the save
  // and succeed, and this case would prove nothing.
  const std::vector<Refusal> cases = {
      {"device/rename", "device/rename", with({{"name", text("Keys")}}), sentence},
      {"device/initialize", "device/initialize", with({{"model", text("X1")}, {"name", text("K")}}),
       sentence},
  };
  expect_refusals(cases);
  // The failed saves must not have cleared away what stood at the path.
  EXPECT_TRUE(fs::is_directory(path_ / "bezet"));
}

}  // namespace
}  // namespace morvel_show_core
