// The member profiles between band devices: the local update, and the member-profile step
// between real services on loopback and against a scripted far end.
#include "peer/src/member_exchange.h"

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "peer/src/support.h"
#include "peer/tests/far_end.h"
#include "peer/tests/member_profiles_fixture.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mp = member_profiles;
using mp::testing::read;
using testing::Device;
using testing::eventually;

// The digest of a frame without entries. It is written out so that a change in the frame's bytes
// or in the digest fails a test instead of changing both ends alike.
constexpr std::string_view kEmptyDigest =
    "3ab0d8159a63359850cbc888dc5d3d5bf41937ca797ff51d66dc0203eef23ab5";

// Goes through the entry's own text, so the value has the form in which an entry is written.
bj::value entry_json(const mp::Entry& entry) { return mp::testing::json(mp::entry_text(entry)); }

fs::path journal_of(Device& device) { return device.folder() / mp::kFileName; }

TEST(MemberProfileUpdate, AnswersTheStoredOrAFreshEntry) {
  Device device("profiles-update");
  Service& peer = device.peer();
  // Nothing stored: a fresh entry, and no file.
  const Result<bj::value> fresh = peer.member_profile_exchange("band", "Telvi", std::nullopt);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  // The canonical text has its keys sorted, so the comparison does not depend on the order in
  // which the answer was built.
  EXPECT_EQ(morvel_base::json::canonical_text(*fresh),
            R"({"confirmed":null,"member":"Telvi","namespace":"band","patches":[],)"
            R"("protocol":"morvel-member-profile-lan-1"})");
  EXPECT_FALSE(fs::exists(journal_of(device)));

  struct Case {
    std::string_view name;
    std::string namespace_;
    std::optional<bj::value> entry;
    std::string_view sentence;
  };
  // An absent entry merely asks, whereas a null one is an entry and an invalid one. The entry of
  // "Ravik" is valid in itself but does not belong to the member asked for, and the font value 49
  // is refused where 30 is accepted further down.
  const Case cases[] = {
      {"namespace of 161 bytes", std::string(161, 'b'), std::nullopt, "Profielidentiteit ongeldig"},
      {"blank namespace", "  ", std::nullopt, "Profielidentiteit ongeldig"},
      {"entry of another member", "band", entry_json(mp::testing::entry("Ravik")),
       "Profielidentiteit in verzoek klopt niet"},
      {"null entry", "band", bj::value(), "Profieljournalinvoer ongeldig"},
      {"invalid entry", "band",
       entry_json(mp::testing::entry("Telvi", {mp::testing::font_patch("p", 49)})),
       "Profieljournalbericht ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answered = peer.member_profile_exchange(c.namespace_, "Telvi", c.entry);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), c.sentence);
  }
  // The longest namespace still accepted, one byte short of the refused case above.
  EXPECT_TRUE(peer.member_profile_exchange(std::string(160, 'b'), "Telvi", std::nullopt));
  // Neither the refusals nor a question without an entry may create the journal.
  EXPECT_FALSE(fs::exists(journal_of(device)));

  const bj::value stored =
      entry_json(mp::testing::entry("Telvi", {mp::testing::font_patch("p", 30)}));
  ASSERT_TRUE(peer.member_profile_exchange("band", "Telvi", stored).has_value());
  EXPECT_TRUE(fs::exists(journal_of(device)));
  // The same entry again changes nothing, and still asks for a sync.
  device.service()->inner()->sync_requested.store(false);
  const Result<bj::value> again = peer.member_profile_exchange("band", "Telvi", stored);
  ASSERT_TRUE(again.has_value());
  // The flag was cleared just before the second call, so the request seen here is not left over
  // from the first.
  EXPECT_TRUE(device.service()->inner()->sync_requested.load());
  EXPECT_EQ(again->at("patches").at(0).at("value"), 30);
}

TEST(MemberProfileExchange, DifferentJournalsEndByteIdentical) {
  Device leader("profiles-leader");
  Device member("profiles-member");
  // Both journals are filled before the band exists, so the two devices start out with different
  // entries and each has something to give.
  ASSERT_TRUE(leader.peer()
                  .member_profile_exchange(
                      "band", "Telvi",
                      entry_json(mp::testing::entry("Telvi", {mp::testing::font_patch("a", 20)})))
                  .has_value());
  // This entry has a confirmed document beside its patch, so both parts must come through the
  // exchange for the files to end up equal.
  mp::Entry ravik = mp::testing::entry("Ravik", {mp::testing::font_patch("b", 24)});
  ravik.confirmed = mp::Confirmed{3, mp::testing::document(12)};
  ASSERT_TRUE(
      member.peer().member_profile_exchange("band", "Ravik", entry_json(ravik)).has_value());
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  // "Ravik" in the leader's file shows that the member's entry arrived there; equality with the
  // member's file shows that the leader's entry went the other way.
  EXPECT_TRUE(eventually([&] {
    const std::string a = read(journal_of(leader));
    return a.find("Ravik") != std::string::npos && a == read(journal_of(member));
  }));
  // Loaded through the store, which also shows that the merged file is readable and holds each
  // member once.
  const mp::Store merged = mp::Store::load(journal_of(member)).value();
  EXPECT_EQ(merged.entries().size(), 2u);
}

TEST(MemberProfileExchange, TwoEmptyJournalsSwapOnlyTheAnnouncements) {
  // The digest and the exact bytes under it are both fixed here, because devices compare digests
  // of this text.
  EXPECT_EQ(mp::digest(mp::frame_bytes({}).value()), kEmptyDigest);
  EXPECT_EQ(mp::frame_bytes({}).value(), R"({"protocol":1,"entries":[]})");
  Device device("profiles-empty");
  const std::string code = testing::create_band(device, "Toetsen");
  testing::FarEnd far = testing::before_member_profiles(device, code);
  // The far end announces first in this step; the device's announcement is read after it.
  ASSERT_TRUE(far.wire.send(mp::DigestFrame{1, far.hello.id, std::string(kEmptyDigest)}));
  const auto theirs = far.wire.read<mp::DigestFrame>();
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_EQ(theirs->sha256, kEmptyDigest);
  EXPECT_EQ(theirs->peer_id, device.id());
  // No journal follows: the device waits for the support step's frame.
  ASSERT_TRUE(far.wire.send_text(support::checked_frame(support::Frame{}).value()));
  // If the device had sent a journal, it would arrive here and fail to read as a support frame.
  const auto frame = far.wire.read<support::Frame>();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_FALSE(fs::exists(journal_of(device)));
}

// Runs the member-profile step against `device` with an announcement of `announced` (the
// frame's own digest when empty) and the frame text `frame`; answers the device's status
// error, waiting for it to become `expected`.
std::string refused_step(Device& device, const std::string& code, const std::string& frame,
                         std::string announced, std::string peer_id, std::string_view expected) {
  // A new session for each call, brought to the point where the far end has to announce.
  testing::FarEnd far = testing::before_member_profiles(device, code);
  // An honest digest, so that a refusal is owed to the frame itself.
  if (announced.empty()) {
    announced = mp::digest(frame);
  }
  // An empty peer_id stands for the far end's own. The results of the exchanges after this one are
  // dropped, since the device may refuse and hang up at any of them; what counts is the error in
  // its status.
  EXPECT_TRUE(far.wire.send(
      mp::DigestFrame{1, peer_id.empty() ? far.hello.id : peer_id, std::move(announced)}));
  (void)far.wire.read_text();
  (void)far.wire.send_text(frame);
  (void)far.wire.read_text();
  // Declared outside the lambda so that the last error seen is returned even when the wait runs
  // out, and the caller's comparison then shows it.
  std::string error;
  eventually([&] {
    error = std::string(device.status().at("error").as_string());
    return error == expected;
  });
  return error;
}

TEST(MemberProfileExchange, RefusesBadFramesFromAPeerAndWritesNothing) {
  // The entries are built like valid ones and have different members, m0 to m32, which leaves
  // their number as the reason for the refusal.
  std::string entries33;
  for (int i = 0; i < 33; ++i) {
    entries33 += (i > 0 ? "," : "") + mp::entry_text(mp::testing::entry("m" + std::to_string(i)));
  }
  // Nine paddings of 240,000 come to 2,160,000 bytes, past the 2,097,152 of 2 MiB. Eight would
  // stay below it, and nine entries are far from the 33 refused for their number.
  std::string oversized = R"({"protocol":1,"entries":[)";
  for (int i = 0; i < 9; ++i) {
    oversized +=
        (i > 0 ? "," : "") + mp::entry_text(mp::testing::padded("m" + std::to_string(i), 240'000));
  }
  oversized += "]}";
  // A good frame, used where the announcement is what is wrong.
  const std::string one =
      R"({"protocol":1,"entries":[)" + mp::entry_text(mp::testing::entry("Telvi")) + "]}";
  // The same digest in capitals gets past the check of the announcement but not the comparison
  // with the frame, which is made on the text; hence the different sentence from the one for 63
  // digits.
  std::string upper = mp::digest(one);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string_view name;
    std::string frame;
    std::string announced;
    bool other_id;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"announced id of another device", one, "", true,
       "Profieljournalpeeridentiteit of digest ongeldig"},
      {"digest of 63 digits", one, std::string(63, 'a'), false,
       "Profieljournalpeeridentiteit of digest ongeldig"},
      {"digest in capitals", one, upper, false, "Profieljournalpeerbericht wijkt af van digest"},
      {"frame of 33 entries", R"({"protocol":1,"entries":[)" + entries33 + "]}", "", false,
       "Profieljournalprotocol ongeldig"},
      {"frame of protocol 2", R"({"protocol":2,"entries":[]})", "", false,
       "Profieljournalprotocol ongeldig"},
      {"frame over 2 MiB", oversized, "", false, "Profieljournalpeerbericht te groot"},
      {"invalid entry",
       R"({"protocol":1,"entries":[)" +
           mp::entry_text(mp::testing::entry("Telvi", {mp::testing::font_patch("p", 7)})) + "]}",
       "", false, "Profieljournalbericht ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so neither an error nor a journal of an earlier case can be
    // mistaken for this one's.
    Device device("profiles-refused");
    const std::string code = testing::create_band(device, "Toetsen");
    EXPECT_EQ(refused_step(device, code, c.frame, c.announced,
                           c.other_id ? morvel_base::uuid::new_v4() : "", c.sentence),
              c.sentence);
    EXPECT_FALSE(fs::exists(journal_of(device)));
  }
}

TEST(MemberProfileExchange, APeerCannotGrowTheJournalPastWhatItsFrameCanCarry) {
  Device device("profiles-growth");
  // Eight of these entries together fill a journal to the limit. The device gets seven and the
  // peer offers the last.
  std::vector<mp::Entry> entries = mp::testing::journal_entries(mp::kMaxJournalBytes);
  mp::Entries held;
  for (int i = 0; i < 7; ++i) {
    held.emplace(mp::Key{entries[i].namespace_, entries[i].member}, entries[i]);
  }
  // Written behind the service's back, so the restart is needed to make the device load it. The
  // journal's head says "version" where a frame says "protocol", one letter more: a journal of
  // exactly 2 MiB therefore gives a frame one byte over.
  mp::testing::write(journal_of(device), mp::journal_text("version", held));
  device.restart();
  const std::string code = testing::create_band(device, "Toetsen");
  const std::string before = read(journal_of(device));
  // The eighth entry would make the file exactly 2 MiB, whose frame no longer fits.
  EXPECT_EQ(refused_step(device, code, mp::frame_text({entries[7]}), "", "",
                         "Profieljournallimiet bereikt"),
            "Profieljournallimiet bereikt");
  // The refused entry leaves no trace, not even in part.
  EXPECT_EQ(read(journal_of(device)), before);
  // One byte less, and it is taken in; the grown journal still travels.
  const mp::Entry fits = mp::testing::journal_entries(mp::kMaxGrownJournalBytes)[7];
  testing::FarEnd far = testing::before_member_profiles(device, code);
  const std::string frame = mp::frame_text({fits});
  // The digests differ, so both journals travel: announcement out, announcement in, frame out,
  // frame in. Each result is asserted here because this session has to succeed.
  ASSERT_TRUE(far.wire.send(mp::DigestFrame{1, far.hello.id, mp::digest(frame)}).has_value());
  ASSERT_TRUE(far.wire.read_text().has_value());
  ASSERT_TRUE(far.wire.send_text(frame).has_value());
  ASSERT_TRUE(far.wire.read_text().has_value());
  EXPECT_TRUE(
      eventually([&] { return read(journal_of(device)).size() == mp::kMaxGrownJournalBytes; }));
}

TEST(MemberProfileExchange, ADamagedJournalTakesTheBandsEntriesAndSetsItsFileAside) {
  Device device("profiles-damaged");
  const std::string code = testing::create_band(device, "Toetsen");
  // The band is made first, so that the device still has it after the restart that finds the
  // damaged journal.
  mp::testing::write(journal_of(device), "{\"entries\":");
  device.restart();
  EXPECT_EQ(device.status().at("error"), "Profieljournal beschadigd");

  testing::FarEnd far = testing::before_member_profiles(device, code);
  const std::string one =
      R"({"protocol":1,"entries":[)" + mp::entry_text(mp::testing::entry("Telvi")) + "]}";
  ASSERT_TRUE(far.wire.send(mp::DigestFrame{1, far.hello.id, mp::digest(one)}));
  const auto theirs = far.wire.read<mp::DigestFrame>();
  ASSERT_TRUE(theirs.has_value());
  // A journal that cannot be read is announced as empty, so the session runs as it would for a
  // device with no entries.
  EXPECT_EQ(theirs->sha256, kEmptyDigest);
  ASSERT_TRUE(far.wire.send_text(one));
  EXPECT_EQ(far.wire.read_text().value().view(), R"({"protocol":1,"entries":[]})");
  // The support step still runs.
  ASSERT_TRUE(far.wire.send_text(support::checked_frame(support::Frame{}).value()));
  // The support frame arriving shows that the device did not break off the session over its
  // damaged file.
  EXPECT_TRUE(far.wire.read<support::Frame>().has_value());
  // The band's entry was kept; the damaged file went aside under a name of its own.
  EXPECT_TRUE(eventually([&] {
    return read(journal_of(device)) ==
           R"({"version":1,"entries":[)" + mp::entry_text(mp::testing::entry("Telvi")) + "]}";
  }));
  // Saving the received entry also clears the error set at the start.
  EXPECT_EQ(device.status().at("error"), "");
  std::vector<std::string> kept;
  // The rest of the name is left open by the test, so the folder is searched by prefix.
  for (const auto& item : fs::directory_iterator(device.folder())) {
    if (item.path().filename().string().starts_with("peer-member-profiles.beschadigd-")) {
      kept.push_back(read(item.path()));
    }
  }
  // Exactly one file was set aside, with the damaged bytes unchanged.
  EXPECT_EQ(kept, std::vector<std::string>{"{\"entries\":"});
}

}  // namespace
}  // namespace morvel_peer
