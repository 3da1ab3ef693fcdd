// Sessions between real services on loopback, and against a scripted far end that speaks the
// band wire by hand.
#include "peer/src/session.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"
#include "core/src/following.h"
#include "core/src/records.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "peer/src/config.h"
#include "peer/src/ownership.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/sanitizers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
namespace wire = morvel_network::wire;
using namespace std::chrono_literals;
using testing::Device;
using testing::eventually;

// Compared with the whole "error" text of the status, so it must match to the letter.
constexpr std::string_view kCopied =
    "Apparaatidentiteit of protocol klopt niet (mogelijk gekopieerde appdata)";

std::string key_of(const std::string& code) { return code.substr(config::kCodePrefix.size()); }

// A far end that dials `device` and runs the band wire by hand.
wire::Wire dial(Device& device, const std::string& code) {
  auto stream = tcp::connect("127.0.0.1", device.port(), 1000ms);
  EXPECT_TRUE(stream.has_value());
  const config::KeyBytes key = config::decode(key_of(code)).value();
  // The dialling side takes the initiator's role, the device that accepts the other one.
  auto opened = wire::Wire::connect(std::move(stream).value(), key, wire::Role::Initiator);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return std::move(opened).value();
}

// A new id on each call, so repeated dials look like different devices. The digest steers the
// session: the device's own makes the Reply say equal, another one leads to a swap of libraries.
// The position is left unset.
session::Hello fake_hello(const std::string& digest) {
  session::Hello hello;
  hello.id = morvel_base::uuid::new_v4();
  hello.name = "Gitaar";
  hello.port = 40000;
  hello.digest = digest;
  return hello;
}

// Both devices hold a song of their own before the band exists, so the first sync has to carry
// songs both ways.
TEST(PeerSession, TwoDevicesKeepOneLibrary) {
  Device leader("peer-leader");
  Device member("peer-member");
  leader.add_song(testing::song_id(1), "Zoutelande");
  member.add_song(testing::song_id(2), "Avond");
  // Atomic, because the hook counts on another thread than the one that runs the test.
  std::atomic<int> changes = 0;
  std::atomic<int> off_the_worker = 0;
  // The hook may call into the online library, which may be calling this service: only the
  // worker runs it, never a session thread.
  ASSERT_TRUE(member.peer()
                  .on_change([&changes, &off_the_worker] {
                    ++changes;
                    if (morvel_base::threads::current_thread_name() != "morvel-peer") {
                      ++off_the_worker;
                    }
                  })
                  .has_value());
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);

  EXPECT_TRUE(eventually([&] {
    // Holding each other's song is not enough: the digests must agree too, which shows that both
    // ended with the same library.
    return leader.has_song(testing::song_id(2)) && member.has_song(testing::song_id(1)) &&
           leader.digest() == member.digest();
  }));
  EXPECT_EQ(leader.status().at("digest"), member.status().at("digest"));
  // At least one and not exactly one: the songs may arrive in more than one change.
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
  EXPECT_EQ(off_the_worker.load(), 0);
  // Each knows the other, and the member took over the leader's cue role chain.
  EXPECT_TRUE(eventually([&] { return member.status().at("cue_owner").is_object(); }));
  // Read only after the wait above saw an object, since at("root") throws on a null owner.
  EXPECT_EQ(member.status().at("cue_owner").at("root"), bj::value(leader.id()));
  EXPECT_TRUE(eventually([&] { return !leader.status().at("peers").as_array().empty(); }));
  EXPECT_EQ(leader.status().at("peers").at(0).at("id"), bj::value(member.id()));
  EXPECT_EQ(leader.peer().cue_permission().has_value(), true);
  // "peer-leader" is the prefix given to Device, which also became the device's name.
  EXPECT_EQ(member.peer().cue_permission().error(), "MIDI wordt verstuurd door peer-leader");
  // Publishing, the leader is the one the member adopts in auto-follow.
  EXPECT_TRUE(eventually([&] { return member.status().at("follow") == bj::value(leader.id()); }));
  EXPECT_TRUE(eventually([&] {
    const auto live = member.peer().is_following_live();
    return live.has_value() && *live;
  }));
}

// The library of a far end that retitled one of this device's songs and added one: laid out as
// this device writes its own (only those two items are read), spaced as another writer might
// (read whole), and with an item this device holds given twice, which reading it whole refuses
// and reading only the other items must refuse too.
TEST(PeerSession, AReceivedLibraryIsReadWhereItDiffersAndWholeWhenLaidOutOtherwise) {
  // Doubles the first item of "revisions". The searched text is 13 characters long, so `first` is
  // where that item starts, and `second` is the comma before the next song. From {A,B,C} this
  // makes {A,A,B,C}: still well-formed JSON, but with one key twice.
  const auto item_twice = [](std::string text) {
    const std::size_t first = text.find("\"revisions\":{") + 13;
    const std::size_t second = text.find(",\"song:", first);
    return text.insert(second, "," + text.substr(first, second - first));
  };
  const struct {
    const char* what;
    std::function<std::string(std::string)> lay_out;
    bool merged;
  } cases[] = {
      {"as this device writes it", [](std::string text) { return text; }, true},
      {"spaced", [](std::string text) { return text.insert(text.find(":{") + 1, " "); }, true},
      {"an item given twice", item_twice, false},
  };
  int number = 0;
  for (const auto& [what, lay_out, merged] : cases) {
    SCOPED_TRACE(what);
    Device device("peer-library-" + std::to_string(++number));
    for (int song = 1; song <= 3; ++song) {
      device.add_song(testing::song_id(song), "Nummer " + std::to_string(song));
    }
    const std::string code = testing::create_band(device, "Toetsen");
    // A copy of the store, so the edits below change the far end's library and leave the device's
    // own alone.
    morvel_show_core::sync::Store theirs = device.controller()->lock().value()->data().store;
    const std::string before = device.digest();
    const auto put = [&](int song, const std::string& title) {
      morvel_show_core::Song record;
      record.id = testing::song_id(song);
      record.title = title;
      const std::string key = std::string(morvel_show_core::kSongPrefix) + record.id;
      // Passing the current heads makes the edit follow on what is there: song 2 gets a new
      // revision on top of its old one, while song 4 is new to the store. A failed ASSERT here
      // leaves only the lambda, not the test.
      ASSERT_TRUE(theirs.edit(key, morvel_base::uuid::new_v4(), record.to_json(), theirs.heads(key))
                      .has_value());
    };
    put(2, "Anders");
    put(4, "Van de gitarist");
    // Taken after both edits. It differs from the device's digest, so the Reply says not equal and
    // the device goes on to read a library.
    const std::string digest = morvel_show_core::following::revision_digest(theirs);

    wire::Wire far = dial(device, code);
    ASSERT_TRUE(far.send(fake_hello(digest)).has_value());
    const auto reply = far.read<session::Reply>();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_FALSE(reply->equal);
    ASSERT_TRUE(far.send_text(lay_out(theirs.to_text())).has_value());
    const auto answered = far.read_text();
    if (merged) {
      ASSERT_TRUE(answered.has_value()) << answered.error();
      // The far end started from the device's own library and only added to it, so the merged
      // result is the far end's library exactly.
      EXPECT_EQ(answered->view(), theirs.to_text());
      EXPECT_EQ(device.digest(), digest);
    } else {
      // The refused library gets no library back, and the session ends.
      EXPECT_FALSE(answered.has_value());
      EXPECT_TRUE(eventually(
          [&] { return device.status().at("error") == "Netwerkgegevens niet herkend"; }));
      // Nothing of a refused library stays behind, not even the items that were given once.
      EXPECT_EQ(device.digest(), before);
    }
  }
}

TEST(PeerSession, CopiedApplicationDataIsRefused) {
  Device original("peer-original");
  const std::string code = testing::create_band(original, "Toetsen");
  // Made while the original is still running, so two live devices share one id. The copy has no
  // band settings yet and has to join with the code.
  Device copy("peer-copy", original.folder());
  testing::join_band(copy, "Kopie", code, original);
  // The device that answers finds its own id in the Hello; the one that dialled sees the
  // connection end.
  EXPECT_TRUE(eventually([&] { return original.status().at("error") == bj::value(kCopied); }));
}

TEST(PeerSession, AnswersAHelloInItsReplyForm) {
  Device device("peer-reply");
  const std::string code = testing::create_band(device, "Toetsen");
  wire::Wire far = dial(device, code);
  ASSERT_TRUE(far.send(fake_hello(device.digest())).has_value());
  // Read as raw text and not as a Reply, since key order and spacing are what is tested. It is
  // parsed only to get at the position, whose contents the test cannot know beforehand.
  const auto text = far.read_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  const bj::value reply = morvel_base::json::parse(text->view(), 1 << 16).value();
  const bj::value& hello = reply.at("hello");
  // Written in the fixed key order, with the leader's stamped position.
  const auto& position = hello.at("position");
  // The position is written back with record_text(), so the comparison also covers how the device
  // wrote that part.
  EXPECT_EQ(text->view(), "{\"hello\":{\"version\":1,\"id\":\"" + device.id() +
                              "\",\"name\":\"peer-reply\",\"port\":" +
                              std::to_string(device.port()) + ",\"digest\":\"" + device.digest() +
                              "\",\"position\":" + morvel_base::json::record_text(position) +
                              "},\"equal\":true}");
  EXPECT_TRUE(position.at("sequence").is_number());
  // The cue-ownership step follows: the responder writes first.
  const auto extension = far.read<ownership::Extension>();
  ASSERT_TRUE(extension.has_value()) << extension.error();
  // The device that made the band is itself the root of its chain.
  EXPECT_EQ(extension->ownership->root, device.id());
}

TEST(PeerSession, APositionWithoutSequenceFailsTheSession) {
  Device device("peer-sequence");
  const std::string code = testing::create_band(device, "Toetsen");
  wire::Wire far = dial(device, code);
  session::Hello hello = fake_hello(device.digest());
  // The 0 is the sequence: the position is there and names a leader, but has no valid place in an
  // order.
  hello.position = morvel_show_core::following::StampedPosition{
      morvel_base::uuid::new_v4(), 0, morvel_show_core::following::ShowPosition{}};
  ASSERT_TRUE(far.send(hello).has_value());
  // The Reply still comes; the session fails on the position only after that, so the problem has
  // to be looked up in the status.
  ASSERT_TRUE(far.read_text().has_value());
  EXPECT_TRUE(eventually(
      [&] { return device.status().at("error") == "Leiderbericht heeft geen geldige volgorde"; }));
  // A session that failed this way leaves no entry among the peers.
  EXPECT_TRUE(device.status().at("peers").as_array().empty());
}

TEST(PeerSession, AConflictingChainBlocksOutput) {
  Device device("peer-conflict");
  const std::string code = testing::create_band(device, "Toetsen");
  wire::Wire far = dial(device, code);
  const session::Hello hello = fake_hello(device.digest());
  ASSERT_TRUE(far.send(hello).has_value());
  ASSERT_TRUE(far.read_text().has_value());
  // The device writes first in this step, so its message is taken off the wire before the far
  // end's answer goes out.
  ASSERT_TRUE(far.read<ownership::Extension>().has_value());
  ownership::Extension other;
  // A chain rooted at the far end's own id, while the device's chain is rooted at the device.
  // Neither continues the other, so there is no telling which one holds.
  other.ownership = morvel_show_core::cue_ownership::Ownership{hello.id, {}, false};
  ASSERT_TRUE(far.send(other).has_value());
  // Polled, because the device handles the message on a thread of its own after send() has
  // returned here.
  EXPECT_TRUE(eventually([&] {
    const auto permission = device.peer().cue_permission();
    return !permission.has_value() &&
           permission.error() == "Tegenstrijdige MIDI-overdracht; uitvoer geblokkeerd";
  }));
  // The conflict shows in the status as well as in the refused permission.
  EXPECT_EQ(device.status().at("cue_owner").at("conflict"), true);
}

TEST(PeerSession, AnotherCueProtocolIsRefused) {
  Device device("peer-protocol");
  const std::string code = testing::create_band(device, "Toetsen");
  wire::Wire far = dial(device, code);
  ASSERT_TRUE(far.send(fake_hello(device.digest())).has_value());
  ASSERT_TRUE(far.read_text().has_value());
  ASSERT_TRUE(far.read<ownership::Extension>().has_value());
  // Written out as JSON to give the step another protocol number, 2 where the scripted peer sends
  // 1.
  ASSERT_TRUE(far.send(bj::value({{"cue_ownership", 2}, {"ownership", nullptr}})).has_value());
  EXPECT_TRUE(
      eventually([&] { return device.status().at("error") == "Onbekend MIDI-koppelprotocol"; }));
}

// Whether the other end closes `stream` within a second, without sending a byte.
bool closed_without_a_word(tcp::Stream& stream) {
  // connect_from() hands over a non-blocking stream, on which a read would not wait for the
  // time-out set below.
  EXPECT_TRUE(stream.set_blocking().has_value());
  EXPECT_TRUE(stream.set_read_timeout(1s).has_value());
  std::array<std::uint8_t, 1> byte{};
  const auto got = stream.read_some(byte);
  // Zero bytes is the orderly end of a TCP connection. A byte received gives 1, and a failed read
  // gives no value; both answer false.
  return got.has_value() && *got == 0;
}

TEST(PeerSession, SilentStrangersTakeNoSessionSlot) {
  Device device("peer-cap");
  const std::string code = testing::create_band(device, "Toetsen");
  std::vector<tcp::Stream> silent;
  for (int i = 0; i < Slots::kUnproved; ++i) {
    auto stream = testing::connect_from("127.0.0.2", device.port());
    ASSERT_TRUE(stream.has_value()) << stream.error();
    silent.push_back(std::move(stream).value());
  }
  // One address gets only its share of the handshake pool; the rest is closed at once.
  ASSERT_TRUE(eventually([&] { return device.peer().inner()->slots.unproved() > 0; }));
  EXPECT_LE(device.peer().inner()->slots.unproved(), Slots::kUnprovedPerAddress);
  // The last one opened comes after the address has used up its share, so it is among those closed
  // at once.
  EXPECT_TRUE(closed_without_a_word(silent.back()));
  // The band's device gets its session meanwhile.
  for (int i = 0; i < Slots::kIncoming + 1; ++i) {
    wire::Wire far = dial(device, code);
    ASSERT_TRUE(far.send(fake_hello(device.digest())).has_value());
    EXPECT_TRUE(far.read_text().has_value());
  }
  // Those that never spoke are let go soon.
  EXPECT_TRUE(closed_without_a_word(silent.front()));
  EXPECT_TRUE(eventually([&] { return device.peer().inner()->slots.unproved() == 0; }));
}

// A stranger on the band's network opens a silent connection every 20 ms to each device for
// a minute; the band's songs still travel, during that and after it. A song takes well under a
// second here as a rule (the benchmarks measure how long); the bound is what a loaded machine
// needs, far below the minute a band kept out by the flood would wait.
TEST(PeerService, ASongTravelsWhileAStrangerFloodsBothDevicesWithSilentConnections) {
  Device leader("peer-flood-a");
  Device member("peer-flood-b");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  // Both sides must know each other before the flood starts, so that the test measures syncing in
  // a running band and not joining.
  ASSERT_TRUE(eventually([&] { return !leader.status().at("peers").as_array().empty(); }));
  ASSERT_TRUE(eventually([&] { return !member.status().at("peers").as_array().empty(); }));
  // Looked up beforehand, so the stranger's thread does not have to touch the devices.
  const std::uint16_t ports[] = {leader.port(), member.port()};

  std::atomic<bool> attacking{true};
  std::thread stranger([&] {
    // Each connection stays open, silent, for a second: far longer than a dialler takes to
    // speak.
    std::vector<tcp::Stream> held;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::uint16_t port : ports) {
        // A refused connection is simply passed over; being turned away is part of the flood.
        if (auto stream = testing::connect_from("127.0.0.2", port); stream.has_value()) {
          held.push_back(std::move(stream).value());
        }
      }
      // A round adds at most two connections, one for each device. About 100 held at 20 ms a round
      // is 50 rounds, so one second; above that the two oldest close.
      if (held.size() > 100) {
        held.erase(held.begin(), held.begin() + 2);
      }
      std::this_thread::sleep_for(20ms);
    }
    attacking.store(false);
  });
  // Even numbers go from leader to member and odd ones back, so successive songs test both
  // directions: 100 from the leader, 101 from the member.
  const auto travels = [&](int n) {
    Device& from = n % 2 == 0 ? leader : member;
    Device& to = n % 2 == 0 ? member : leader;
    from.add_song(testing::song_id(n), "Lied " + std::to_string(n));
    // Asks for a sync right away, so the wait below does not depend on when the next one would
    // come by itself.
    from.peer().request_sync();
    return eventually([&] { return to.has_song(testing::song_id(n)); },
                      morvel_test_support::sanitized_time(std::chrono::milliseconds(5s)), 5ms);
  };
  // Counts on without a reset, so each song has an id that the receiver cannot hold yet.
  int n = 100;
  for (; attacking.load(); ++n) {
    // EXPECT, so that a late song does not leave the test before join(): destroying a thread that
    // can still be joined ends the whole program.
    EXPECT_TRUE(travels(n)) << "song " << n << " during the attack";
    std::this_thread::sleep_for(2s);
  }
  stranger.join();
  // `last` is fixed when the loop starts: with n at 120 the songs 120, 121 and 122 follow.
  for (const int last = n + 3; n < last; ++n) {
    EXPECT_TRUE(travels(n)) << "song " << n << " after the attack";
  }
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

TEST(PeerService, ASessionOutlivingTheServiceKeepsWhatItUses) {
  // A weak pointer watches the record without keeping it alive, which would spoil the test.
  std::weak_ptr<Inner> kept;
  // Declared outside the block, so that the connection stays open after the device is gone. The
  // session then has to end by itself and not because the far end hung up.
  tcp::Stream silent(-1);
  {
    Device device("peer-drop");
    testing::create_band(device, "Toetsen");
    silent = tcp::connect("127.0.0.1", device.port(), 1000ms).value();
    // A first byte, and then nothing: the handshake waits for the rest of its frame.
    const std::uint8_t first = 0;
    ASSERT_TRUE(silent.write_all(std::span(&first, 1)).has_value());
    // The session thread must have its slot before the device goes, or there would be nothing to
    // outlive the service.
    ASSERT_TRUE(eventually([&] { return device.peer().inner()->slots.unproved() == 1; }));
    kept = device.peer().inner();
    // Otherwise the destructor would wait for this very session, and the record could be gone
    // before it is checked.
    device.leave_sessions();
  }
  // The service is gone; its session thread still holds the shared record until it ends.
  EXPECT_FALSE(kept.expired());
  EXPECT_TRUE(eventually([&] { return kept.expired(); }, 15s));
}

TEST(PeerService, SuspendEmptiesThePeersAndResumeListensAgain) {
  Device leader("peer-suspend");
  Device member("peer-suspend-member");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  ASSERT_TRUE(eventually([&] { return !leader.status().at("peers").as_array().empty(); }));
  leader.peer().suspend(true);
  // Not polled: the list must be empty and the listener gone by the time suspend(true) returns.
  // Listening again takes time, so that is waited for below.
  EXPECT_TRUE(leader.status().at("peers").as_array().empty());
  EXPECT_EQ(leader.status().at("listening"), bj::value(nullptr));
  leader.peer().suspend(false);
  EXPECT_TRUE(eventually([&] { return !leader.status().at("listening").is_null(); }));
  EXPECT_TRUE(eventually([&] { return !leader.status().at("peers").as_array().empty(); }));
}

TEST(PeerService, AutoFollowAdoptsTheOneLeaderInAPrivateFile) {
  Device leader("peer-lead");
  Device member("peer-auto");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  ASSERT_TRUE(eventually([&] { return member.status().at("follow") == bj::value(leader.id()); }));
  // The status gives false here although a leader was adopted; the choice itself is in "follow".
  EXPECT_EQ(member.status().at("auto_follow"), bj::value(false));
  const auto text = morvel_base::files::read_file(member.settings_path(), 1 << 16);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"follow\":\"" + leader.id() + "\""), std::string::npos);
  // The file keeps the adopted leader, but not the setting.
  EXPECT_EQ(text->find("auto_follow"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(member.settings_path().c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits: 0100600 becomes 0600, read and
  // write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;

TEST(PeerService, TheFollowerTakesTheLeadersSongChoice) {
  Device leader("peer-choice");
  Device member("peer-choice-member");
  leader.add_song(testing::song_id(7), "Zoutelande");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  // The choice is made only once the member follows live, so that what arrives is a change during
  // following and not the state at joining.
  ASSERT_TRUE(eventually([&] {
    const auto live = member.peer().is_following_live();
    return live.has_value() && *live;
  }));
  {
    // In a block of its own, so the lock is free before the sync and the polling, which need the
    // controller too.
    auto show = leader.controller()->lock().value();
    ASSERT_TRUE(show->api("song/select", bj::value({{"id", testing::song_id(7)}})).has_value());
  }
  leader.peer().request_sync();
  EXPECT_TRUE(eventually([&] {
    return member.controller()->lock().value()->show_position().current == testing::song_id(7);
  }));
  const auto song = member.peer().broadcast_song();
  ASSERT_TRUE(song.has_value()) << song.error();
  // The song counts as managed on the device that follows, not on the leader that chose it.
  EXPECT_EQ(song->at("managed"), bj::value(true));
  EXPECT_EQ(leader.peer().broadcast_song()->at("managed"), bj::value(false));
}

TEST(PeerService, TestOverridesNeedHeadlessAndStayOnLoopback) {
  const morvel_test_support::TempFolder folder("peer-env");
  const SharedController controller = testing::controller_in(folder.path());
  const fs::path path = folder.path() / "peer.json";
  {
    // Without the headless variable the overrides are not looked at: the unusable address gives no
    // error, and the service gets its ordinary port 17768 on every interface.
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::nullopt);
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", "geen adres");
    const ScopedEnv discovery("MORVEL_PEER_TEST_DISCOVERY", "0");
    const auto service = Service::create(controller, path);
    ASSERT_TRUE(service.has_value()) << service.error();
    const Options& options = (*service)->inner()->options;
    EXPECT_EQ(options.listen, (config::SocketAddress{{0, 0, 0, 0}, 17768}));
    EXPECT_TRUE(options.discovery);
  }
  {
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", "geen adres");
    // The same text as above, but now it is read, so create() fails instead of falling back to the
    // ordinary address.
    EXPECT_EQ(Service::create(controller, path).error(), "Testadres ongeldig");
  }
  // Only the exact text "0" turns discovery off; values that look like it, such as "00" and
  // "false", leave it on.
  for (const std::string_view off : {"00", "false", "1"}) {
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", "127.0.0.1:0");
    const ScopedEnv discovery("MORVEL_PEER_TEST_DISCOVERY", std::string(off));
    const auto service = Service::create(controller, path);
    ASSERT_TRUE(service.has_value()) << service.error();
    const Options& options = (*service)->inner()->options;
    EXPECT_TRUE(options.discovery);
    EXPECT_EQ(options.listen, (config::SocketAddress{{127, 0, 0, 1}, 0}));
    // The one override moves the beacon socket and the beacons' target to loopback as well, so
    // discovery that stays on does not reach the real network.
    EXPECT_EQ(options.discovery_bind.ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(options.broadcast.ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  }
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv discovery("MORVEL_PEER_TEST_DISCOVERY", "0");
  // The discovery override works by itself, without a bind address set in this scope.
  EXPECT_FALSE(Service::create(controller, path).value()->inner()->options.discovery);
}

}  // namespace
}  // namespace morvel_peer
