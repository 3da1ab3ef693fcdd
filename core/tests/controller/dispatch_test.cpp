/*
 * Checks how Controller::api picks a handler from the action text. Names must match exactly, and a
 * text that matches nothing gets the general sentence, while a text under a known prefix gets the
 * sentence of that family. The last step confirms that a correct name does reach its handler.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/src/controller.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;

TEST(ControllerApi, RoutesByteForByte) {
  Result<Controller> controller = Controller::from_data(
      "/nonexistent/library.json", Controller::fresh_data(), Persistence::Private);
  ASSERT_TRUE(controller.has_value());
  struct Case {
    std::string action;
    std::string sentence;
  };
  // The first rows are near misses: another case, a space before or after, a slash too many, a
  // name cut short, and family names without their slash. "device" is therefore unknown in
  // general, but "device/" belongs to the device family.
  const Case cases[] = {
      {"State", "Onbekende diredadiactie"},
      {"state ", "Onbekende diredadiactie"},
      {" state", "Onbekende diredadiactie"},
      {"set/save/", "Onbekende diredadiactie"},
      {"midi/preset/x", "Onbekende diredadiactie"},
      {"midi/preset", "Onbekende diredadiactie"},
      {"midi/devic", "Onbekende diredadiactie"},
      {"", "Onbekende diredadiactie"},
      {"smart", "Onbekende diredadiactie"},
      {"device", "Onbekende diredadiactie"},
      {"view", "Onbekende diredadiactie"},
      // Each prefix family owns every text under its prefix, with its own sentence.
      {"smart/", "Onbekende slimme-lijstactie"},
      {"smart/nope", "Onbekende slimme-lijstactie"},
      {"device/", "Onbekende apparaatactie"},
      {"device/nope", "Onbekende apparaatactie"},
      {"midi/device/", "Onbekende MIDI-beheeractie"},
      {"midi/device/nope", "Onbekende MIDI-beheeractie"},
      {"view/", "Onbekende weergaveactie"},
      {"view/nope", "Onbekende weergaveactie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const Result<bj::value> answer = controller->api(c.action, bj::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
  // The state action takes a null body, so it does not need an object as the edits do.
  const Result<bj::value> state = controller->api("state", nullptr);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, controller->state());
}

}  // namespace
}  // namespace morvel_show_core
