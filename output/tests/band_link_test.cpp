/*
 * Checks what NoBand answers when a device plays without a band, using a real Controller from the
 * library fixture. A test first edits or reads the fixture's controller, then calls share(), which
 * moves it into a Guarded object that NoBand and the test hold together. From then on the state is
 * reached through that lock, so a lock poisoned by an exception also changes what NoBand can
 * answer.
 */
#include "output/src/band_link.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/library_fixture.h"

namespace morvel_output {
namespace {

using morvel_base::Result;
using morvel_show_core::Controller;
using morvel_show_core::testing_support::kAlpha;
using morvel_show_core::testing_support::LibraryTest;

// The fixture's controller() can be used only until share() runs, so edits and expected values
// come before it in each test.
class NoBandTest : public LibraryTest {
 protected:
  // The test's controller, moved behind the lock the stand-in shares.
  SharedController share() {
    // Set before the move, since status() reports this name and the fixture has no controller to
    // change afterwards.
    data().identity.name = "Podium";
    auto shared = std::make_shared<morvel_base::Guarded<Controller>>("Herstart de diredadi-app",
                                                                     std::move(*controller_));
    // Lets go of the moved-from controller, so that no later fixture call works on an object whose
    // contents are gone.
    controller_.reset();
    return shared;
  }
};

TEST_F(NoBandTest, StatusIsThatOfADeviceWithoutBand) {
  edit_song(morvel_show_core::testing_support::song(kAlpha, "alpha"));
  ASSERT_TRUE(controller().select(kAlpha, std::nullopt).has_value());
  // The actor, digest and position are copied now, because share() takes the controller away and
  // status() must repeat exactly these values.
  const std::string actor = controller().data().actor;
  const std::string digest = controller().revision_digest();
  const boost::json::value position = controller().show_position().to_json();
  NoBand band(share());

  const Result<boost::json::value> status = band.status();
  ASSERT_TRUE(status.has_value()) << status.error();
  const boost::json::object& object = status->as_object();
  std::vector<std::string> keys;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
  }
  // A Boost.JSON object keeps its insertion order, so this comparison fixes the order of the keys
  // as well as the set: an added, missing or moved key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "auto_follow", "configured", "cue_owner", "digest", "enabled", "error",
                      "following_live", "group", "id", "leadership", "listening", "name", "peers",
                      "position", "private_browse", "publish", "seeds", "unproved_connections"}));
  EXPECT_EQ(object.at("id"), boost::json::value(actor));
  EXPECT_EQ(object.at("name"), boost::json::value("Podium"));
  EXPECT_EQ(object.at("digest"), boost::json::value(digest));
  EXPECT_EQ(object.at("position"), position);
  for (const char* off :
       {"enabled", "publish", "configured", "following_live", "auto_follow", "private_browse"}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(object.at(off), boost::json::value(false));
  }
  // These keys must be present and hold null. A key that was left out would make at() throw
  // instead.
  for (const char* none : {"cue_owner", "group", "leadership", "listening"}) {
    SCOPED_TRACE(none);
    EXPECT_TRUE(object.at(none).is_null());
  }
  EXPECT_TRUE(object.at("peers").as_array().empty());
  EXPECT_TRUE(object.at("seeds").as_array().empty());
  EXPECT_EQ(object.at("error"), boost::json::value(""));
  EXPECT_EQ(object.at("unproved_connections"), boost::json::value(0));
}

TEST_F(NoBandTest, StatusAnswersThePeerLinksSentenceForAPoisonedController) {
  const SharedController shared = share();
  // The exception leaves the block while `locked` is alive, so the lock is released during stack
  // unwinding. That marks the controller as possibly half changed, and later users are refused.
  EXPECT_THROW(
      {
        auto locked = shared->lock();
        throw std::runtime_error("half-changed");
      },
      std::runtime_error);
  NoBand band(shared);
  const Result<boost::json::value> status = band.status();
  ASSERT_FALSE(status.has_value());
  // This is not the sentence share() gave to Guarded, so status() must put its own in place of the
  // guard's.
  EXPECT_EQ(status.error(), "Herstart de bandapp");
}

TEST_F(NoBandTest, LetsTheDeviceLeadItsOwnShow) {
  NoBand band(share());
  const Result<bool> restricted = band.output_restricted();
  ASSERT_TRUE(restricted.has_value());
  EXPECT_FALSE(*restricted);
  EXPECT_TRUE(band.cue_permission().has_value());
  const Result<bool> following = band.is_following_live();
  ASSERT_TRUE(following.has_value());
  EXPECT_FALSE(*following);
  const Result<boost::json::value> song = band.broadcast_song();
  ASSERT_TRUE(song.has_value());
  EXPECT_EQ(morvel_base::json::canonical_text(*song), R"({"managed":false})");
  const Result<std::optional<boost::json::value>> source = band.recorder_sample_source();
  ASSERT_TRUE(source.has_value());
  // Two levels are checked: the call succeeds, and the optional inside it is empty. Having no
  // source is an answer here, not an error.
  EXPECT_FALSE(source->has_value());
  // Only the acceptance of the callback is checked, not whether or when it runs.
  EXPECT_TRUE(band.on_cue_release([] { return Result<void>{}; }).has_value());
  EXPECT_FALSE(NoGateway().standalone());
}

TEST_F(NoBandTest, RunsASampleStepAndPassesOnItsAnswer) {
  NoBand band(share());
  int runs = 0;
  const Result<boost::json::value> played = band.with_sample_permission([&] {
    ++runs;
    return Result<boost::json::value>(boost::json::value("gestart"));
  });
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_EQ(*played, boost::json::value("gestart"));
  // An error from the step itself must come back word for word, just as its value did above.
  const Result<boost::json::value> refused = band.with_sample_permission([&] {
    ++runs;
    return Result<boost::json::value>(morvel_base::Error("Open MORVEL Recorder op dit toestel"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Open MORVEL Recorder op dit toestel");
  // Two calls gave two runs, so a step runs once per call, also when it answers with an error.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace morvel_output
