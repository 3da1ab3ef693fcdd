/*
 * Saves a cue binding through a Controller and reads it back, both from that controller and from a
 * second one opened on the same file. A binding that was stored or removed must show in the
 * reopened library too. A refused or failed save must leave the controller holding its earlier
 * value.
 */
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "core/src/controller.h"
#include "core/src/cue_ownership.h"
#include "test_support/temp_folder.h"

namespace morvel_show_core {
namespace {

namespace fs = std::filesystem;

cue_ownership::Binding binding_of(std::string root) {
  cue_ownership::Binding binding;
  binding.group = "0123456789abcdef0123456789abcdef";
  binding.ownership.root = std::move(root);
  return binding;
}

TEST(CueBinding, StoresRemovesAndRefusesWithItsSentences) {
  const morvel_test_support::TempFolder folder("cue-binding");
  const fs::path file = folder.path() / "library.json";
  Controller controller = Controller::create(file).value();
  EXPECT_FALSE(controller.cue_binding().has_value());
  // An unchanged value writes nothing: no library file appears.
  ASSERT_TRUE(controller.save_cue_binding(std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(file));

  const cue_ownership::Binding stored = binding_of("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(controller.save_cue_binding(stored).has_value());
  // A second controller on the same path can only know the binding from disk, so this checks the
  // file and not the memory of the first.
  EXPECT_EQ(Controller::create(file).value().cue_binding(), stored);

  cue_ownership::Binding bad_group = stored;
  bad_group.group = "xyz";
  EXPECT_EQ(controller.save_cue_binding(bad_group).error(), "MIDI-bandbinding ongeldig");
  // The group from binding_of is well formed here, so the root alone causes this refusal.
  EXPECT_EQ(controller.save_cue_binding(binding_of("no uuid")).error(),
            "MIDI-eigenaarschap ongeldig of overdrachtshistorie vol");
  EXPECT_EQ(controller.cue_binding(), stored);

  ASSERT_TRUE(controller.save_cue_binding(std::nullopt).has_value());
  EXPECT_FALSE(Controller::create(file).value().cue_binding().has_value());
}

TEST(CueBinding, AFailedSaveKeepsTheOldValue) {
  const morvel_test_support::TempFolder folder("cue-binding");
  // A folder where the library file should be: every save fails.
  const fs::path file = folder.path() / "library.json";
  Controller controller = Controller::create(file).value();
  // The folder comes after the controller, so that opening still finds nothing at the path and
  // only the save meets it.
  fs::create_directory(file);
  EXPECT_FALSE(
      controller.save_cue_binding(binding_of("67e55044-10b1-426f-9247-bb680e5fe0c8")).has_value());
  EXPECT_FALSE(controller.cue_binding().has_value());
}

}  // namespace
}  // namespace morvel_show_core
