// The peer actions: linking, leaving, the band code, and handing the MIDI cue role over.
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using testing::Device;
using testing::eventually;

// Drives a device's peer link through its named actions and a few direct calls, then checks the
// refusal texts, the status JSON and the settings file on disk. Most steps go through one helper
// that turns a result into text, so an empty string means the action was accepted. Each test
// builds its own devices, and its steps run in order on the state that earlier steps left behind:
// a link must exist before a mode can change, for instance. Refusal texts are compared in full, so
// rewording one in the peer code breaks these tests.
constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Folds success into an empty string and drops the returned JSON, so a test that needs the answer
// itself calls api directly.
std::string answer(Device& device, std::string_view action, const bj::value& body) {
  const auto answered = device.peer().api(action, body);
  return answered.has_value() ? "" : answered.error();
}

std::string read(const std::filesystem::path& path) {
  const auto text = morvel_base::files::read_file(path, 1 << 20);
  return text.has_value() ? *text : "<none>";
}

TEST(PeerActions, RefusalsKeepTheSettings) {
  Device device("peer-actions");
  // A well-formed code, used in the rows where another field is wrong, so the refusal must come
  // from that field.
  const std::string code = "morvel-peer-1:" + std::string(kKey);
  struct Case {
    std::string_view action;
    bj::value body;
    std::string_view expected;
  };
  // The rows share one device that is never linked. The three code rows separate two checks: a
  // missing code or an upper-case prefix gets the "paste the full code" text, while a correct
  // prefix followed by the short key "abc" gets the "invalid" text. An unknown field such as
  // "kleur" is refused rather than ignored.
  const std::vector<Case> cases = {
      {"peer/code", bj::object(), "Maak eerst een bandcode"},
      {"peer/join", bj::value({{"name", "Bas"}}), "Plak de volledige bandcode"},
      {"peer/join", bj::value({{"name", "Bas"}, {"code", "MORVEL-PEER-1:" + std::string(kKey)}}),
       "Plak de volledige bandcode"},
      {"peer/join", bj::value({{"name", "Bas"}, {"code", "morvel-peer-1:abc"}}),
       "Bandcode is ongeldig"},
      {"peer/join", bj::value({{"name", "Bas"}, {"code", code}, {"kleur", 1}}),
       "Controleer de koppelgegevens"},
      {"peer/join", bj::value({{"name", " "}, {"code", code}}), "Geef dit apparaat een naam"},
      {"peer/join", bj::value({{"name", "Bas"}, {"code", code}, {"seeds", bj::array{"8.8.8.8"}}}),
       "Gebruik een lokaal adres en een poortnummer vanaf 1024."},
      {"peer/create", bj::value({{"name", "Bas"}, {"code", code}}),
       "Nieuwe code heeft geen bestaande code nodig"},
      {"peer/settings", bj::value({{"name", "Bas"}, {"enabled", false}, {"publish", false}}),
       "Controleer de netwerkinstellingen"},
      {"peer/cue_transfer", bj::object(), "MIDI-uitvoer is nog niet gereed"},
      {"peer/Status", bj::object(), "Onbekende netwerkactie"},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what names the failing action and body.
    SCOPED_TRACE(std::string(c.action) + " " + bj::serialize(c.body));
    EXPECT_EQ(answer(device, c.action, c.body), c.expected);
  }
  // The device started without a settings file, so this holds only if no refused action wrote one.
  EXPECT_FALSE(std::filesystem::exists(device.settings_path()));
}

TEST(PeerActions, CreateLeadsAndForgetBlocksTheBootstrap) {
  Device device("peer-create");
  // A null code counts as no code here, whereas a real code string makes the same action fail.
  ASSERT_EQ(answer(device, "peer/create", bj::value({{"name", "Toetsen"}, {"code", nullptr}})), "");
  bj::value status = device.status();
  EXPECT_EQ(status.at("publish"), true);
  EXPECT_EQ(status.at("leadership").at("leader"), bj::value(device.id()));
  EXPECT_EQ(status.at("cue_owner").at("root"), bj::value(device.id()));
  // The body has no code, yet the refusal is about being linked: that check comes first. On an
  // unlinked device the same body is refused for its missing code.
  EXPECT_EQ(answer(device, "peer/join", bj::value({{"name", "Bas"}})),
            "Ontkoppel eerst om van bandcode te wisselen");

  ASSERT_EQ(answer(device, "peer/forget", bj::object()), "");
  // Compares the exact text, so field order and spacing matter as well as the values.
  EXPECT_EQ(read(device.settings_path()),
            "{\"name\":\"\",\"key\":null,\"enabled\":false,\"seeds\":[],\"publish\":false,"
            "\"follow\":null,\"bootstrap_blocked\":true}");
  EXPECT_EQ(device.status().at("cue_owner"), nullptr);  // The library's binding went too.
  // The blocked bootstrap reports success and changes nothing; only the configured flag below
  // shows that no link was made.
  ASSERT_TRUE(
      device.peer().bootstrap("morvel-peer-1:" + std::string(kKey), device.id()).has_value());
  EXPECT_EQ(device.status().at("configured"), false);
}

TEST(PeerActions, BootstrapJoinsOnceAndRecordsTheLeader) {
  Device device("peer-bootstrap");
  // The code is valid here, so the refusal can only concern the leader id.
  EXPECT_EQ(device.peer().bootstrap("morvel-peer-1:" + std::string(kKey), "leider").error(),
            "Leidend apparaat ongeldig");
  EXPECT_EQ(device.peer().bootstrap("peer-1:" + std::string(kKey), device.id()).error(),
            "Bandcode ongeldig");
  ASSERT_TRUE(
      device.peer().bootstrap("morvel-peer-1:" + std::string(kKey), device.id()).has_value());
  const bj::value status = device.status();
  EXPECT_EQ(status.at("configured"), true);
  EXPECT_EQ(status.at("follow"), nullptr);
  EXPECT_EQ(status.at("auto_follow"), false);
}

TEST(PeerActions, TheCueRoleMovesToAConnectedDevice) {
  Device leader("peer-giver");
  Device member("peer-taker");
  int released = 0;
  ASSERT_TRUE(leader.peer()
                  .on_cue_release([&released]() -> morvel_base::Result<void> {
                    ++released;
                    return {};
                  })
                  .has_value());
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  // The connection is made in the background, so the state is polled. The empty check must come
  // first, because at(0) throws on an empty array.
  ASSERT_TRUE(eventually([&] {
    const bj::value peers = leader.status().at("peers");
    return !peers.as_array().empty() && peers.at(0).at("cue_capable") == true;
  }));
  // A transfer must carry the cue ownership its caller last saw; a mismatch is refused, as the
  // stale value below shows.
  const bj::value expected = leader.status().at("cue_owner");

  const bj::value stale = bj::value({{"root", member.id()}, {"transfers", bj::array()}});
  EXPECT_EQ(
      answer(leader, "peer/cue_transfer", bj::value({{"to", member.id()}, {"expected", stale}})),
      "De MIDI-rol is intussen gewijzigd; controleer opnieuw");
  // The expected value is current, so this refusal comes from the target id, which belongs to no
  // connected device.
  EXPECT_EQ(
      answer(leader, "peer/cue_transfer",
             bj::value({{"to", "67e55044-10b1-426f-9247-bb680e5fe0c8"}, {"expected", expected}})),
      "Verbind eerst met het nieuwe MIDI-apparaat");
  EXPECT_EQ(answer(leader, "peer/cue_transfer", bj::value({{"to", member.id()}})),
            "Controleer de MIDI-overdracht");
  // Counted just before the accepted transfer, so the check measures only releases from here on
  // and does not assume the count was zero.
  const int before = released;
  ASSERT_EQ(
      answer(leader, "peer/cue_transfer", bj::value({{"to", member.id()}, {"expected", expected}})),
      "");
  EXPECT_GT(released, before);  // Output went off before the chain changed.
  EXPECT_EQ(leader.peer().cue_permission().error(), "MIDI wordt verstuurd door peer-taker");
  // The giver is refused at once, but the taker has to hear of the transfer over the link, hence
  // the polling.
  EXPECT_TRUE(eventually([&] { return member.peer().cue_permission().has_value(); }));
  EXPECT_EQ(member.status().at("cue_owner").at("transfers").as_array().size(), 1u);
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

TEST(PeerActions, ShowModesSwitchLeadingAndFollowing) {
  Device device("peer-mode");
  EXPECT_EQ(answer(device, "peer/mode", bj::value({{"mode", "lead"}})),
            "Koppel dit toestel eerst met de band; bestaande gegevens blijven staan");
  ASSERT_EQ(answer(device, "peer/create", bj::value({{"name", "Toetsen"}})), "");
  EXPECT_EQ(answer(device, "peer/mode", bj::value({{"mode", "Lead"}})),
            "Kies Zelf bedienen of Volgen");
  EXPECT_EQ(answer(device, "peer/mode", bj::value({{"mode", "self"}, {"kleur", 1}})),
            "Kies Zelf bedienen of Volgen");
  EXPECT_EQ(answer(device, "peer/mode", bj::value({{"mode", "lead"}, {"name", " "}})),
            "Geef dit apparaat een naam");

  ASSERT_EQ(answer(device, "peer/mode", bj::value({{"mode", "self"}})), "");
  EXPECT_EQ(device.status().at("private_browse"), bj::value(true));
  EXPECT_EQ(device.peer().output_restricted().value(), true);
  // Taken in self mode, so the later comparison proves that choosing to lead changes the
  // leadership record instead of resuming the old one.
  const bj::value before = device.status().at("leadership");
  ASSERT_EQ(answer(device, "peer/mode", bj::value({{"mode", "lead"}})), "");
  EXPECT_EQ(device.status().at("publish"), bj::value(true));
  EXPECT_NE(device.status().at("leadership"), before);
  EXPECT_EQ(device.peer().output_restricted().value(), false);
  // Following while this device holds the leadership waits for whoever leads next.
  ASSERT_EQ(answer(device, "peer/mode", bj::value({{"mode", "follow"}})), "");
  EXPECT_EQ(device.status().at("auto_follow"), bj::value(true));
  EXPECT_EQ(device.status().at("follow"), bj::value(nullptr));
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

TEST(PeerActions, RepairMovesAFollowerToTheNewBandCode) {
  Device device("peer-repair");
  // No device with this id exists in the test, so the repair has to work without a connection to
  // the leader.
  const std::string leader = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string other = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(device.peer().repair_authenticated_follower(" morvel-peer-1:" + other, leader).error(),
            "Bandcode ongeldig");
  EXPECT_EQ(device.peer().repair_authenticated_follower("morvel-peer-1:" + other, "x").error(),
            "Leidend apparaat ongeldig");
  // Having nothing to repair is a successful false, not an error; errors are kept for bad input
  // and for self mode.
  EXPECT_EQ(device.peer().repair_authenticated_follower("morvel-peer-1:" + other, leader).value(),
            false);  // Not linked.
  ASSERT_EQ(answer(device, "peer/join",
                   bj::value({{"name", "Bas"}, {"code", "morvel-peer-1:" + std::string(kKey)}})),
            "");
  std::string upper(kKey);
  for (char& c : upper) {
    // The cast to unsigned char is needed because toupper is undefined for negative values. Only
    // the key is raised, since the prefix must stay lower case.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(device.peer().repair_authenticated_follower("morvel-peer-1:" + upper, leader).value(),
            false);  // The same band in other letter case.
  ASSERT_EQ(answer(device, "peer/mode", bj::value({{"mode", "self"}})), "");
  EXPECT_EQ(device.peer().repair_authenticated_follower("morvel-peer-1:" + other, leader).error(),
            "Dit toestel staat op Zelf bedienen. Kies eerst Volgen en probeer daarna Herstel "
            "bandverbinding opnieuw");
  ASSERT_EQ(answer(device, "peer/mode", bj::value({{"mode", "follow"}})), "");
  // Read after the last mode change, because the backup must match the settings exactly as they
  // stood before the repair.
  const std::string before = read(device.settings_path());
  ASSERT_EQ(device.peer().repair_authenticated_follower("morvel-peer-1:" + other, leader).value(),
            true);
  const bj::value status = device.status();
  EXPECT_EQ(device.peer().api("peer/code", bj::object())->at("code"),
            bj::value("morvel-peer-1:" + other));
  // The band code is replaced but the device keeps its own id.
  EXPECT_EQ(device.peer().api("peer/code", bj::object())->at("id"), bj::value(device.id()));
  EXPECT_EQ(status.at("cue_owner").at("root"), bj::value(leader));
  EXPECT_EQ(device.peer().cue_permission().error(),
            "MIDI wordt verstuurd door het gekozen bandapparaat");
  // Stays false when no backup is found. If several files match the prefix, the last one visited
  // decides.
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(device.folder())) {
    if (entry.path().filename().string().starts_with("peer.voor-aanmelden-")) {
      kept = read(entry.path()) == before;
    }
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace morvel_peer

namespace morvel_peer {
namespace {

TEST(PeerActions, LostSettingsKeepTheLibrarysCueRoleBlocked) {
  Device device("peer-lost");
  ASSERT_EQ(answer(device, "peer/create", bj::value({{"name", "Toetsen"}})), "");
  EXPECT_TRUE(device.peer().cue_permission().has_value());
  // Only the settings file goes; the cue binding lives in the library and survives the restart,
  // which leaves the two in disagreement.
  std::filesystem::remove(device.settings_path());
  device.restart();
  EXPECT_EQ(device.peer().cue_permission().error(),
            "Herstel eerst de ontbrekende bandkoppeling; MIDI-rol is bewaard");
  EXPECT_EQ(device.peer().output_restricted().value(), true);
  // Another band cannot be saved over the binding that the library still keeps.
  EXPECT_EQ(answer(device, "peer/create", bj::value({{"name", "Toetsen"}})),
            "Ontkoppel eerst bewust de bewaarde bandkoppeling");
  ASSERT_EQ(answer(device, "peer/forget", bj::object()), "");
  // With the binding gone as well, an unlinked device may send cues again, so it is the leftover
  // binding that blocks, not the lack of a link.
  EXPECT_TRUE(device.peer().cue_permission().has_value());
  EXPECT_EQ(answer(device, "peer/create", bj::value({{"name", "Toetsen"}})), "");
}

}  // namespace
}  // namespace morvel_peer
