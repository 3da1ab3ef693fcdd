// The agenda and sample-source steps of a session, between real services on loopback and
// against a scripted far end.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "peer/src/agenda.h"
#include "peer/src/sample_source.h"
#include "peer/tests/peer_fixture.h"
#include "peer/tests/scripted_peer.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using testing::Device;
using testing::eventually;
using testing::ScriptedPeer;

// What the device announces while it holds no agenda, 64 hexadecimal digits. The first test checks
// it against agenda::digest(std::nullopt) and then sends it back as the one answer that is
// accepted.
constexpr std::string_view kNoAgenda =
    "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// Clears the device's error for the next case once the sessions of the cases before have
// ended there: a session that ends late still writes its last word into the error, which would
// take the place of the one the next case looks for.
void fresh_error(Device& device) {
  // Both counts have to reach zero: a connection that has not proved itself yet can still leave an
  // error, just as an accepted one can.
  EXPECT_TRUE(eventually([&] {
    const Slots& slots = device.peer().inner()->slots;
    return slots.incoming() == 0 && slots.unproved() == 0;
  }));
  // The mark "-" equals none of the sentences the cases wait for, so a match found later must have
  // been written by a session started after this line.
  device.peer().inner()->state.lock().value()->error = "-";
}

// A calendar of one all-day event. The uid goes into both UID and SUMMARY, so two feeds with
// different uids differ in their text.
std::string feed(std::string_view uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + std::string(uid) +
         "\r\nSUMMARY:Optreden " + std::string(uid) +
         "\r\nDTSTART;VALUE=DATE:20240501\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(PeerAgenda, NoAgendaIsTheDigestOfNullAndABadVersionIsRefused) {
  EXPECT_EQ(agenda::digest(std::nullopt), kNoAgenda);
  Device device("agenda-digest");
  const std::string code = testing::create_band(device, "Toetsen");
  struct Case {
    std::string_view name;
    bj::value answer;
    std::string_view error;
  };
  // Each refused answer breaks one rule. "63 digits" is too short, "a g" has the full 64
  // characters but one that is not hexadecimal, so a length check alone would let it through, and
  // "protocol 2" carries a valid digest under another version number.
  const Case cases[] = {
      {"the same digest", bj::value({{"agenda", 1}, {"digest", kNoAgenda}}), ""},
      {"63 digits", bj::value({{"agenda", 1}, {"digest", std::string(63, 'a')}}),
       "Agendaversie ongeldig"},
      {"a g", bj::value({{"agenda", 1}, {"digest", "g" + std::string(63, 'a')}}),
       "Agendaversie ongeldig"},
      {"protocol 2", bj::value({{"agenda", 2}, {"digest", kNoAgenda}}), "Agendaversie ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the next far end dials, or the wait in it would count that session too.
    fresh_error(device);
    ScriptedPeer far(device, code);
    far.pass_cue_ownership();
    far.pass_leadership();
    // The steps pass in their fixed order, so the agenda step is reached only after these three.
    // The value returned is the message the device itself sent in the sample-source step.
    const bj::value choice = far.pass_sample_source();
    EXPECT_EQ(choice.at("sample_source"), bj::value(1));
    const bj::value version = far.answer_step(c.answer);
    // Compared as text and not as a value, which also pins the order of the two fields and the
    // absence of blanks.
    EXPECT_EQ(bj::serialize(version),
              "{\"agenda\":1,\"digest\":\"" + std::string(kNoAgenda) + "\"}");
    if (!c.error.empty()) {
      EXPECT_TRUE(eventually([&] { return device.status().at("error") == bj::value(c.error); }));
    }
  }
}

TEST(PeerAgenda, OneSessionCopiesTheNewerCacheAndRunsTheHookOnce) {
  Device a("agenda-a");
  Device b("agenda-b");
  const std::string code = testing::create_band(a, "Toetsen");
  testing::join_band(b, "Bas", code, a);
  // The first synchronisation has to be finished before the hook is registered. A library change
  // still arriving after that could run the hook too and spoil the count of one.
  ASSERT_TRUE(eventually([&] {
    const auto live = b.peer().is_following_live();
    return live.has_value() && *live && a.digest() == b.digest();
  }));
  // Atomic because the hook can run on another thread than the one that polls the count.
  std::atomic<int> hooked{0};
  ASSERT_TRUE(b.peer().on_change([&] { hooked.fetch_add(1); }).has_value());
  {
    // The block gives the controller's lock back before the sync is requested and before
    // cache_of(a) takes the same lock again from this thread.
    auto controller = a.controller()->lock().value();
    ASSERT_TRUE(controller->cache_online_agenda(feed("gig-1"), "2024-04-30T12:00:00Z").value());
  }
  const auto cache_of = [](Device& device) {
    return device.controller()->lock().value()->online_agenda_cache();
  };
  a.peer().request_sync();
  ASSERT_TRUE(eventually([&] { return cache_of(b).has_value(); }));
  EXPECT_EQ(cache_of(b), cache_of(a));
  // Waited for apart from the cache, since the cache can be visible on B a moment before the hook
  // has run.
  EXPECT_TRUE(eventually([&] { return hooked.load() == 1; }));
  // Later sessions find equal digests and move nothing.
  const auto seen = [&](Device& device) {
    // The band has two devices, so the first peer entry of one is the other.
    return device.status().at("peers").as_array().at(0).at("online") == bj::value(true);
  };
  // That something does not happen cannot be waited for, so three rounds with requests from both
  // ends get 150 ms each, 450 ms in all, in which a second run of the hook would raise the count.
  for (int round = 0; round < 3; ++round) {
    a.peer().request_sync();
    b.peer().request_sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Shows that the link is still up, so the unchanged count below is not owed to a lost
  // connection.
  EXPECT_TRUE(seen(b));
  EXPECT_EQ(hooked.load(), 1);
  // The hook holds a reference to hooked, which is destroyed before b because it was declared
  // later. Taking the hook away first keeps a late session from counting into a dead variable.
  ASSERT_TRUE(b.peer().on_change(nullptr).has_value());
}

TEST(PeerSampleSource, AloneTheDeviceMakesItsOwnChoiceOnce) {
  Device device("sample-alone");
  // The answer has two layers: the outer one says whether the question could be answered, the
  // inner one whether there is a choice at all.
  const auto first = device.peer().recorder_sample_source();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  const bj::value& choice = **first;
  EXPECT_EQ(choice.at("scope"), bj::value("local:" + device.id()));
  // Without a band there is no leadership to cite, so the device names itself in a record with the
  // constants 1 and 0 instead of the current time.
  EXPECT_EQ(choice.at("leader"), bj::value({{"version", 1},
                                            {"leader", device.id()},
                                            {"milliseconds", 1},
                                            {"counter", 0},
                                            {"choice", device.id()}}));
  const bj::value samples = device.controller()->lock().value()->sample_state();
  EXPECT_EQ(choice.at("route"), samples.at("route"));
  const auto file = device.folder() / "peer-sample-source.json";
  // Read before the second question. That question must give the same choice and leave the file
  // alone; a rewrite with equal contents would still move this time.
  const auto written = std::filesystem::last_write_time(file);
  EXPECT_EQ(device.peer().recorder_sample_source().value(), *first);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

TEST(PeerSampleSource, ScriptedChoicesOutsideTheBandOrLeadershipAreNotTaken) {
  Device device("sample-far");
  const std::string code = testing::create_band(device, "Toetsen");
  ASSERT_TRUE(device.peer().api("peer/mode", bj::value({{"mode", "follow"}})).has_value());
  const auto own = device.peer().recorder_sample_source();
  ASSERT_TRUE(own.has_value() && !own->has_value());  // A follower makes no choice itself.
  // Group and leadership are taken from the device itself, so an offer can be right in one of them
  // and wrong in the other.
  const bj::value group = device.status().at("group");
  const bj::value record = device.status().at("leadership");
  // Builds a complete, well-formed step message in which just the scope and the leader vary
  // between cases.
  const auto offer = [&](bj::value scope, bj::value leader) {
    return bj::value({{"sample_source", 1},
                      {"choice",
                       {{"version", 1},
                        {"scope", scope},
                        {"leader", leader},
                        {"revision", 3},
                        {"route", "midi"},
                        {"name", "Gitaar"}}}});
  };
  struct Case {
    std::string_view name;
    bj::value message;
    std::string_view error;
  };
  // The leader's id stays the same and the counter alone differs, which shows that a matching id
  // is not enough: the choice must belong to the stored record.
  bj::value other_leader = record;
  other_leader.as_object()["counter"] = 77;
  // Two outcomes are told apart. A valid choice for another band or leadership is passed over and
  // the session goes on, so its error is empty; a wrong protocol or a malformed record leaves a
  // sentence in the status.
  const Case cases[] = {
      {"another band", offer("00000000000000000000000000000000", record), ""},
      {"another leadership", offer(group, other_leader), ""},
      {"protocol 2", bj::value({{"sample_source", 2}}), "Onbekend samplekeuzeprotocol"},
      {"invalid",
       offer(group, bj::value({{"version", 1},
                               {"leader", "x"},
                               {"milliseconds", 1},
                               {"counter", 0},
                               {"choice", "y"}})),
       "Ongeldige samplekeuze van de leider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_error(device);
    ScriptedPeer far(device, code);
    far.pass_cue_ownership();
    far.pass_leadership();
    const bj::value sent = far.answer_step(c.message);
    // The device follows and has received nothing yet, so it has no choice to send and says so
    // with null.
    EXPECT_EQ(sent.at("choice"), bj::value(nullptr));
    if (!c.error.empty()) {
      EXPECT_TRUE(eventually([&] { return device.status().at("error") == bj::value(c.error); }));
    } else {
      // The step passed: the agenda step follows.
      EXPECT_EQ(far.wire().read<bj::value>()->at("agenda"), bj::value(1));
    }
    // Both branches above wait for a sign that the step has been handled, so this is not asked too
    // early.
    EXPECT_FALSE(device.peer().recorder_sample_source().value().has_value());
  }
  // The band's own choice under the stored leadership is taken.
  ScriptedPeer far(device, code);
  far.pass_cue_ownership();
  far.pass_leadership();
  far.answer_step(offer(group, record));
  // The far end's message has been sent by now, but the device takes it in on its own time, hence
  // the polling.
  EXPECT_TRUE(eventually([&] {
    const auto taken = device.peer().recorder_sample_source();
    return taken.has_value() && taken->has_value() && (**taken).at("route") == "midi";
  }));
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

TEST(PeerSampleSource, TheStoreFallsBackToItsPreviousFileAndSetsADamagedPairAside) {
  Device device("sample-files");
  const auto main = device.folder() / "peer-sample-source.json";
  const auto previous = device.folder() / "peer-sample-source.previous";
  // A choice of this device alone, then a damaged main file beside its previous version.
  const bj::value made = device.peer().recorder_sample_source().value().value();
  // The rename makes the good file the previous one and frees the main name for the damaged text.
  // The temporary stream closes at the end of its statement, so that text is on disk before the
  // restart reads it.
  std::filesystem::rename(main, previous);
  std::ofstream(main) << "{\"version\":";
  device.restart();
  // Falling back to the previous file is silent: no error, and the same choice as before.
  EXPECT_EQ(device.status().at("error"), bj::value(""));
  EXPECT_EQ(device.peer().recorder_sample_source().value(), made);

  // Neither file usable: the link starts and says why; the next choice saved sets both aside.
  std::ofstream(previous) << "[";
  device.restart();
  EXPECT_EQ(device.status().at("error"), bj::value("Samplekeuze beschadigd"));
  const auto read = [](const std::filesystem::path& path) {
    return morvel_base::files::read_file(path, 1 << 16).value();
  };
  // Starting up reports the damage but leaves both files byte for byte as they were.
  EXPECT_EQ(read(main), "{\"version\":");
  EXPECT_EQ(read(previous), "[");
  // The damage does not block a new choice. Making one saves it, which clears the error and puts
  // its exact serialised text in the main file, with no previous file beside it.
  const auto chosen = device.peer().recorder_sample_source();
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ(device.status().at("error"), bj::value(""));
  EXPECT_EQ(read(main), bj::serialize(**chosen));
  EXPECT_FALSE(std::filesystem::exists(previous));
  // After the recovery the device can still create a band.
  ASSERT_TRUE(device.peer().api("peer/create", bj::value({{"name", "Keys"}})).has_value());
}

}  // namespace
}  // namespace morvel_peer
