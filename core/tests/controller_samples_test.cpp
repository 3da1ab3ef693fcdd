/*
 * Checks that choosing a sample route changes the trigger settings and is written to the library
 * file, and that an unknown route is refused without creating that file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/src/files.h"
#include "core/src/controller.h"

namespace morvel_show_core {
namespace {

namespace fs = std::filesystem;

TEST(ControllerSamples, RouteIsSavedAndUnknownRoutesChangeNothing) {
  // The process id keeps simultaneous runs apart, and clearing the folder first removes what an
  // aborted run with the same id left behind.
  const fs::path folder =
      fs::temp_directory_path() / ("controller-samples-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  Result<Controller> controller = Controller::create(folder / "library.json");
  ASSERT_TRUE(controller.has_value());
  // Route names are case-sensitive, so "DEVICE" is unknown although "device" is accepted.
  EXPECT_EQ(controller->sample_route("DEVICE").error(), "Onbekende sample-afspeelroute");
  EXPECT_FALSE(fs::exists(folder / "library.json"));

  ASSERT_TRUE(controller->sample_route("device").has_value());
  EXPECT_EQ(controller->sample_state().at("route"), "device");
  EXPECT_FALSE(controller->data().trigger_settings.external_sampler);
  EXPECT_TRUE(controller->data().trigger_settings.sample_device_audio);
  // Saved, also when chosen again unchanged.
  const std::string saved = *morvel_base::files::read_file(folder / "library.json", 1 << 20);
  // Choosing the same route twice must succeed and leave the file identical byte for byte.
  ASSERT_TRUE(controller->sample_route("device").has_value());
  EXPECT_EQ(*morvel_base::files::read_file(folder / "library.json", 1 << 20), saved);

  ASSERT_TRUE(controller->sample_route("midi").has_value());
  EXPECT_EQ(controller->sample_state().at("route"), "midi");
  EXPECT_FALSE(controller->sample_request("x").has_value());  // Midi route plays no sample.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace morvel_show_core
