/*
 * Checks how the controller takes a sample route: an unknown name is refused without a file being
 * written, and a known one is saved at once. One controller on a fresh folder goes to "device" and
 * then to "midi", so each step starts from what the one before left.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "core/src/controller.h"
#include "test_support/temp_folder.h"

namespace morvel_show_core {
namespace {

namespace fs = std::filesystem;

TEST(ControllerSamples, RouteIsSavedAndUnknownRoutesChangeNothing) {
  const morvel_test_support::TempFolder temp("controller-samples");
  const fs::path& folder = temp.path();
  Result<Controller> controller = Controller::create(folder / "library.json");
  ASSERT_TRUE(controller.has_value());
  // Route names are matched exactly, so upper case "DEVICE" is unknown although "device" is
  // accepted.
  EXPECT_EQ(controller->sample_route("DEVICE").error(), "Onbekende sample-afspeelroute");
  // Creating the controller has written nothing either; the file first appears with the accepted
  // route below.
  EXPECT_FALSE(fs::exists(folder / "library.json"));

  ASSERT_TRUE(controller->sample_route("device").has_value());
  EXPECT_EQ(controller->sample_state().at("route"), "device");
  EXPECT_FALSE(controller->data().trigger_settings.external_sampler);
  EXPECT_TRUE(controller->data().trigger_settings.sample_device_audio);
  // Saved, also when chosen again unchanged.
  const std::string saved = *morvel_base::files::read_file(folder / "library.json", 1 << 20);
  ASSERT_TRUE(controller->sample_route("device").has_value());
  EXPECT_EQ(*morvel_base::files::read_file(folder / "library.json", 1 << 20), saved);

  ASSERT_TRUE(controller->sample_route("midi").has_value());
  EXPECT_EQ(controller->sample_state().at("route"), "midi");
  EXPECT_FALSE(controller->sample_request("x").has_value());  // Midi route plays no sample.
}

}  // namespace
}  // namespace morvel_show_core
