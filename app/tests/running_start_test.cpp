#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/show_api.h"
#include "output/src/local_audio.h"
#include "output/tests/service_access.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace local_audio = morvel_output::local_audio;
using morvel_test_support::ScopedEnv;

// A named pipe where the start reads a file would hold the start in its open for ever, with
// no window and no sentence: a pipe named like a sample and one in place of the band's
// sample-source choice. The runtime is once per process, so this is a test of its own.
TEST(RunningAppStart, PipesInPlaceOfASampleAndASideFileLeaveTheStartGoingOn) {
  const morvel_test_support::TempFolder data{"running-start"};
  const std::string& sample = local_audio::catalog()[0].file;
  ASSERT_TRUE(fs::create_directory(data.path() / "samples"));
  const fs::path pipes[] = {data.path() / "samples" / sample,
                            data.path() / "peer-sample-source.json"};
  for (const fs::path& pipe : pipes) {
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  }
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  // Port 0 switches the links to the sibling apps off.
  const ScopedEnv title_port("MORVEL_LOCAL_TITLE_PORT", "0");
  const ScopedEnv recorder_port("MORVEL_RECORDER_TITLE_PORT", "0");
  const ScopedEnv sample_port("MORVEL_RECORDER_SAMPLE_PORT", "0");
  // The peer link stays on loopback, without beacons.
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv bind("MORVEL_PEER_TEST_BIND",
                       "127.0.0.1:" + std::to_string(morvel_test_support::closed_port()));

  std::future<Result<std::shared_ptr<AppRuntime>>> starting =
      std::async(std::launch::async, [&data] { return runtime(data.path()); });
  if (starting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the start waits for a writer of a pipe";
    // A writer that comes and goes lets each waiting open through to an empty read, so that
    // the test ends with its failure.
    while (starting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      for (const fs::path& pipe : pipes) {
        ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
  }
  const Result<std::shared_ptr<AppRuntime>> started = starting.get();
  ASSERT_TRUE(started.has_value()) << started.error();
  const AppRuntime& app = **started;

  // The start went on and serves: the pipe counts as a missing sample and stays where it is,
  // the side file as one the peer link cannot use, kept (in its place or set aside).
  const Result<bj::value> samples = show_api(app, "output/samples_status", bj::object{});
  ASSERT_TRUE(samples.has_value()) << samples.error();
  const Result<bj::value> audio = morvel_output::ServiceTestAccess::audio(*app.output).status();
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->at("files").at(0).at("file"), sample.c_str());
  EXPECT_EQ(audio->at("files").at(0).at("saved"), false);
  const Result<bj::value> peer = show_api(app, "peer/status", bj::object{});
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(fs::symlink_status(pipes[0]).type(), fs::file_type::fifo);
  std::size_t kept = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(data.path())) {
    const std::string name = entry.path().filename().string();
    kept += name.starts_with("peer-sample-source") && entry.is_fifo() ? 1 : 0;
  }
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace morvel_setlist_app_lib
