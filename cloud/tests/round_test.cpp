#include "cloud/src/round.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "cloud/tests/cloud_fixture.h"
#include "test_support/file_snapshot.h"

namespace morvel_cloud::testing {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::http_answer;
using morvel_test_support::SeenRequest;

const std::string kApi = "/api/bandapp/v1/";
const std::string kUnavailable =
    "Online opslag is tijdelijk niet beschikbaar; lokale gegevens blijven bruikbaar.";
const std::string kUnusable =
    "Een online apparaat heeft een onbruikbaar pakket. De eigen bibliotheek is behouden; "
    "andere apparaten worden wel bijgewerkt.";
constexpr std::string_view kCalendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

// Counts by the start of the target. The prefix "snapshot" also matches "snapshots/", so uploads
// and downloads are told apart by the method as well.
std::size_t count(const std::vector<SeenRequest>& requests, const std::string& method,
                  const std::string& prefix) {
  std::size_t n = 0;
  for (const SeenRequest& request : requests) {
    n += request.method == method && request.target.starts_with(prefix) ? 1 : 0;
  }
  return n;
}

class Round : public ::testing::Test {
 protected:
  // The controller comes first, because inner_ is built around it. The device starts out linked
  // but with nothing of its own online.
  void SetUp() override {
    controller_ = controller_in(folder_.path(), "Gitaar");
    inner_ = inner_for(controller_, folder_.path(), linked(own_.token), online_.transport());
  }

  Result<void> run() { return round(*inner_, linked(own_.token), 0); }
  // Returns a copy, so a test compares values of one moment and holds on to nothing inside Inner.
  State state() { return *inner_->state.lock().value(); }
  std::vector<SeenRequest> requests() { return online_.stand_in.requests(); }
  void answer(const std::string& method, const std::string& path, std::string raw) {
    online_.stand_in.route(method, kApi + path,
                           [raw = std::move(raw)](const SeenRequest&) { return raw; });
  }
  // A second library of the same band: a copy of this one's file, with `title` added.
  std::string other_export(const std::string& title) {
    // The folder lasts only for this call; the export is returned as text and needs no file
    // afterwards. Starting from a copy of the own file keeps the library the same, without which
    // the import would refuse the result.
    const morvel_test_support::TempFolder other("cloud-other");
    morvel_test_support::copy_snapshot(folder_.path() / "library.json",
                                       other.path() / "library.json");
    const SharedController copy = controller_in(other.path(), "");
    save_song(copy, song_id(1), title);
    return exported(copy);
  }

  // A store of another library: every check of the download passes, the import refuses.
  std::string other_library_export() {
    boost::json::value elsewhere = boost::json::parse(other_export("Van elders"));
    // Only the name of the library changes. The text is still a well-formed store, so the refusal
    // has to come from the import and not from an earlier check.
    elsewhere.as_object()["library"] = "een-andere-band";
    return morvel_base::json::canonical_text(elsewhere);
  }

  // The order of these members matters. own_ is made by calling online_, so it has to come after
  // it, and destruction runs backwards: inner_, which holds the transport, goes before online_ and
  // the folder.
  Online online_;
  const morvel_test_support::TempFolder folder_{"cloud-round"};
  const OnlineLibrary::Member own_ = online_.library.add_device("Gitaar");
  SharedController controller_;
  std::shared_ptr<Inner> inner_;
};

TEST_F(Round, RegistersUploadsAndThenLeavesAnUnchangedLibraryAlone) {
  ASSERT_TRUE(run().has_value());
  const auto first = requests();
  // An assertion and not an expectation, because the lines below index into the list.
  ASSERT_GE(first.size(), 4u);
  for (const SeenRequest& request : first) {
    SCOPED_TRACE(request.target);
    EXPECT_EQ(request.authorization, "Bearer " + own_.token);
    EXPECT_EQ(request.user_agent, "MORVEL-Diredadi/0.9.23");
    EXPECT_EQ(request.host, "app.morvel.nl");
  }
  EXPECT_EQ(first[0].method + " " + first[0].target, "PUT " + kApi + "device");
  EXPECT_EQ(first[0].content_type, "application/json");
  const auto identity = controller_->lock().value()->device_identity().as_object();
  // The body is compared as text, so the alphabetical order of the members and the absence of
  // spaces are part of the check.
  EXPECT_EQ(first[0].body, R"({"installation_id":")" + std::string(identity.at("id").as_string()) +
                               R"(","model":"T1","name":"Gitaar","platform":"linux"})");
  EXPECT_EQ(first[1].method + " " + first[1].target, "GET " + kApi + "manifest");
  // The upload is the last request, after the downloads, so that it can carry what the round has
  // just imported.
  const SeenRequest& upload = first.back();
  EXPECT_EQ(upload.method + " " + upload.target, "PUT " + kApi + "snapshot");
  // With no snapshot online yet there is no hash to match, and the header says so with a fixed
  // word.
  EXPECT_EQ(upload.if_match, "none");
  EXPECT_EQ(upload.body, exported(controller_));
  EXPECT_EQ(online_.library.current(own_.id)->bytes, exported(controller_));
  // The hash of the uploaded bytes is noted as already imported. That is why the next round
  // neither downloads the device's own snapshot nor uploads it again.
  EXPECT_EQ(state().last_imported.at(own_.id), morvel_base::sha256::hex(upload.body));
  EXPECT_EQ(state().name, "Gitaar");

  online_.stand_in.clear_requests();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count(requests(), "GET", kApi + "snapshots/"), 0u) << "not fetched twice";
  EXPECT_EQ(count(requests(), "PUT", kApi + "snapshot"), 0u) << "nothing new to upload";

  save_song(controller_, song_id(2), "Nieuw");
  // Read before the round, because the upload replaces it. The header has to name the snapshot
  // that is being replaced, so that a change by someone else in between is noticed.
  const std::string before = online_.library.current(own_.id)->hash;
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(requests().back().if_match, before);
  EXPECT_EQ(online_.library.current(own_.id)->bytes, exported(controller_));
}

TEST_F(Round, TurnsStatusesIntoSentencesAndFollowsNoRedirect) {
  const std::string expired =
      "Apparaatcode is verlopen of ingetrokken. Maak op app.morvel.nl een nieuwe code.";
  struct Case {
    std::string name, raw, sentence;
  };
  // The last body is one byte over the limit: 256 times 1024 is 262144. The redirect points at the
  // same host, and even that is not followed.
  const Case cases[] = {
      {"302", http_answer("302 Found", "", "Location: https://app.morvel.nl" + kApi + "x\r\n"),
       kUnavailable},
      {"401", http_answer("401 Unauthorized", ""), expired},
      {"403", http_answer("403 Forbidden", ""), expired},
      {"500", http_answer("500 Internal Server Error", "{}"), kUnavailable},
      {"not JSON", http_answer("200 OK", "<html>"), "Online apparatenlijst is ongeldig"},
      {"over 256 KiB", http_answer("200 OK", std::string(262'145, ' ')),
       "Online pakket is te groot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "manifest", c.raw);
    online_.stand_in.clear_requests();
    const Result<void> result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.sentence);
    // A redirect that was followed would show up here as a third request, and so would a round
    // that went on without a manifest.
    EXPECT_EQ(requests().size(), 2u) << "the device record and the manifest, nothing more";
  }
}

TEST_F(Round, IgnoresA404ToTheDeviceRecordButNotA401) {
  // A service without the device record endpoint does not stop the round, but a refused token
  // does, already at this first request.
  answer("PUT", "device", http_answer("404 Not Found", ""));
  EXPECT_TRUE(run().has_value());
  answer("PUT", "device", http_answer("401 Unauthorized", ""));
  const Result<void> result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Apparaatcode is verlopen of ingetrokken. Maak op app.morvel.nl een nieuwe code.");
}

TEST_F(Round, ChecksTheManifest) {
  const std::string device = R"({"id":")" + own_.id + R"(","name":"A"})";
  // Builds a complete answer with one part at a time made wrong by the caller. The last argument
  // is the id the manifest calls the own device, which need not occur among the devices.
  const auto manifest = [&](const std::string& protocol, const std::string& devices,
                            const std::string& max, const std::string& own) {
    return http_answer("200 OK", R"({"protocol":")" + protocol + R"(","device_id":")" + own +
                                     R"(","devices":[)" + devices + R"(],"max_bytes":)" + max +
                                     "}");
  };
  std::string many = device;
  // Together with the own device this makes 129 entries. song_id serves here only as a source of
  // distinct ids.
  for (int i = 0; i < 128; ++i) {
    many += R"(,{"id":")" + song_id(i) + R"(","name":"B"})";
  }
  const auto named = [&](const std::string& name) {
    return R"({"id":")" + own_.id + R"(","name":")" + name + R"("})";
  };
  const auto with_hash = [&](const std::string& hash) {
    return R"({"id":")" + own_.id + R"(","name":"A","current":{"hash":")" + hash +
           R"(","size":1}})";
  };
  const std::string unknown = "Onbekende online bibliotheek";
  const std::string invalid = "Online apparatenlijst is ongeldig";
  struct Case {
    std::string name, raw, sentence;
  };
  // The protocol, the size limit and the number of devices decide whether this is a known library;
  // faults inside a device make the list invalid. The limit has to be exactly 6291456, so one
  // below fails just like one above. The tab and U+0085 are written as JSON escapes: the parser
  // accepts them, and the refusal comes from the check of the name.
  const Case cases[] = {
      {"other protocol", manifest("morvel-cloud-2", device, "6291456", own_.id), unknown},
      {"max one below", manifest("morvel-cloud-1", device, "6291455", own_.id), unknown},
      {"max one above", manifest("morvel-cloud-1", device, "6291457", own_.id), unknown},
      {"no devices", manifest("morvel-cloud-1", "", "6291456", own_.id), unknown},
      {"129 devices", manifest("morvel-cloud-1", many, "6291456", own_.id), unknown},
      {"id twice", manifest("morvel-cloud-1", device + "," + device, "6291456", own_.id), invalid},
      {"name of 81", manifest("morvel-cloud-1", named(std::string(81, 'x')), "6291456", own_.id),
       invalid},
      {"name with a tab", manifest("morvel-cloud-1", named("a\\tb"), "6291456", own_.id), invalid},
      {"name with U+0085", manifest("morvel-cloud-1", named("a\\u0085b"), "6291456", own_.id),
       invalid},
      {"upper-case hash",
       manifest("morvel-cloud-1", with_hash(std::string(63, 'a') + "A"), "6291456", own_.id),
       invalid},
      {"hash of 63",
       manifest("morvel-cloud-1", with_hash(std::string(63, 'a')), "6291456", own_.id), invalid},
      {"own device missing", manifest("morvel-cloud-1", device, "6291456", song_id(7)),
       "Eigen apparaat ontbreekt in de online bibliotheek"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "manifest", c.raw);
    const Result<void> result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.sentence);
  }
  // The other side of the 81 case: the same manifest with one character less lets the whole round
  // succeed.
  answer("GET", "manifest",
         manifest("morvel-cloud-1", named(std::string(80, 'x')), "6291456", own_.id));
  EXPECT_TRUE(run().has_value()) << "a name of 80 passes";
}

TEST_F(Round, AnUploadIsConfirmedByItsHashOrEndsTheRound) {
  // The conflict is an error of this round and nothing is forced through.
  answer("PUT", "snapshot", http_answer("409 Conflict", ""));
  EXPECT_EQ(run().error(),
            "Gelijktijdige online wijziging; de app probeert opnieuw zonder te overschrijven.");
  // A status of 200 is not enough: the answer has to repeat the hash of the bytes sent, and "0"
  // does not.
  answer("PUT", "snapshot", http_answer("200 OK", R"({"hash":"0"})"));
  EXPECT_EQ(run().error(), "Online opslag heeft de upload niet bevestigd");
  // An unconfirmed upload must not be noted as done, or the next round would take the library for
  // unchanged. The run below does send it again and fails on the new answer.
  EXPECT_FALSE(state().last_imported.contains(own_.id));
  answer("PUT", "snapshot", http_answer("200 OK", "not json"));
  EXPECT_EQ(run().error(), "Online bevestiging is ongeldig");
}

TEST_F(Round, AnUnusableSnapshotFallsBackToItsPreviousOne) {
  const OnlineLibrary::Member other = online_.library.add_device("Bas");
  // Storing twice makes the good export the previous snapshot and the broken text the current one,
  // so the order of these two lines is the point of the test.
  online_.library.put_snapshot(other.id, other_export("Van de bas"));
  online_.library.put_snapshot(other.id, "{not a store}");
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(has_song(controller_, song_id(1), "Van de bas"));
  EXPECT_EQ(state().warning, kUnusable);
  // One request for the current snapshot and one for the previous.
  EXPECT_EQ(count(requests(), "GET", kApi + "snapshots/" + other.id), 2u);

  online_.stand_in.clear_requests();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count(requests(), "GET", kApi + "snapshots/"), 0u) << "neither is asked for again";
  // The warning has to be built from what is remembered as well as from new downloads, otherwise
  // it would vanish after one round while the fault is still online.
  EXPECT_EQ(state().warning, kUnusable) << "the known bad snapshot still counts";
}

TEST_F(Round, ARefusedSnapshotIsRememberedAndTheRoundGoesOn) {
  // The stranger is added before the bass, so that the refusal has another device after it that
  // must still be handled.
  const OnlineLibrary::Member stranger = online_.library.add_device("Vreemd");
  const OnlineLibrary::Member bass = online_.library.add_device("Bas");
  online_.library.put_snapshot(stranger.id, other_library_export());
  online_.library.put_snapshot(bass.id, other_export("Van de bas"));
  const std::string snapshots = kApi + "snapshots/";

  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(has_song(controller_, song_id(1), "Van de bas")) << "the next device is imported";
  EXPECT_FALSE(has_song(controller_, song_id(1), "Van elders"));
  EXPECT_EQ(state().warning, kUnusable);
  EXPECT_EQ(count(requests(), "GET", snapshots + stranger.id), 1u);
  EXPECT_EQ(online_.library.current(own_.id)->bytes, exported(controller_)) << "and uploaded";

  ASSERT_TRUE(run().has_value());
  // The requests are not cleared between the rounds, so a count that is still 1 means that the
  // second round asked for nothing.
  EXPECT_EQ(count(requests(), "GET", snapshots + stranger.id), 1u) << "not fetched again";
  EXPECT_EQ(state().warning, kUnusable);
}

TEST_F(Round, ASnapshotThatLiesAboutItselfIsUnusableAndOneTooLargeAFailure) {
  const OnlineLibrary::Member other = online_.library.add_device("Bas");
  const std::string good = other_export("Van de bas");
  // The hash is right but the stated size is one byte too small. A mismatch with the manifest is a
  // fault of that snapshot, so the round itself succeeds with a warning.
  online_.library.set_current(other.id, morvel_base::sha256::hex(good), good.size() - 1, good);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(state().warning, kUnusable);
  EXPECT_FALSE(has_song(controller_, song_id(1), "Van de bas"));

  // One byte over the 6 MiB limit, while the manifest states exactly the limit. The stated size
  // therefore passes and the download itself has to stop it; this ends the round with an error,
  // unlike the mismatch above.
  const std::string huge(6'291'457, ' ');
  online_.library.set_current(other.id, morvel_base::sha256::hex(huge), 6'291'456, huge);
  const Result<void> result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Online pakket is te groot");
}

TEST_F(Round, TheOwnUnusableOrRefusedSnapshotStopsTheUpload) {
  // Both elements have to be std::string, since a braced list in a range-based for takes a single
  // element type.
  for (const std::string& snapshot : {std::string("{not a store}"), other_library_export()}) {
    SCOPED_TRACE(snapshot.substr(0, 40));
    online_.library.put_snapshot(own_.id, snapshot);
    online_.stand_in.clear_requests();
    const Result<void> result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Eigen online momentopname is onbruikbaar. Maak een nieuwe apparaatcode; de vorige "
              "goede kopie blijft behouden.");
    // The second pass finds the first snapshot as the previous one. Counting with the hash in the
    // target keeps requests for that one out of the check.
    const std::string current = online_.library.current(own_.id)->hash;
    EXPECT_EQ(count(requests(), "GET", kApi + "snapshots/" + own_.id + "/" + current), 1u);
    // An upload here would replace an online copy that the device could not take in, so the round
    // stops before it. The library may lack what that copy holds.
    EXPECT_EQ(count(requests(), "PUT", kApi + "snapshot"), 0u);
    EXPECT_EQ(state().warning, kUnusable);
  }
}

TEST_F(Round, ThePairingStepRunsOnlyWithAHook) {
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(count(requests(), "GET", kApi + "pairing"), 0u);

  // Has to be a valid pairing: a nonzero code and a leader in the form of an id.
  const Pairing ours{"morvel-peer-1:" + std::string(63, '0') + "7", own_.id};
  // Each call of the hook adds what the service held at that moment. The hook refers to this
  // vector and to ours, so no round may run with it once this test has ended.
  std::vector<std::optional<Pairing>> seen;
  *inner_->on_pairing.lock().value() = [&](const std::optional<Pairing>& online) {
    seen.push_back(online);
    return Result<std::optional<Pairing>>(std::optional<Pairing>(ours));
  };
  // Now there is a hook, but the service answers that it has no pairing endpoint, and the step
  // ends there.
  online_.library.set_pairing(false);
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(seen.empty()) << "a 404 calls no hook";
  EXPECT_TRUE(online_.library.pairings_put().empty());

  // The endpoint exists and holds no pairing. The hook is called with an empty value, and what it
  // returns is put online.
  online_.library.set_pairing(true, "null");
  ASSERT_TRUE(run().has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_EQ(online_.library.pairings_put().size(), 1u);
  EXPECT_EQ(online_.library.pairings_put()[0], pairing_text(ours));
  ASSERT_TRUE(run().has_value());
  // What the previous round put online now comes back to the hook.
  EXPECT_EQ(seen.back(), ours);
  EXPECT_EQ(online_.library.pairings_put().size(), 2u) << "the same pairing is put again";

  // A conflict on the pairing is passed over without a warning, in contrast to one on the
  // snapshot, which ends the round.
  answer("PUT", "pairing", http_answer("409 Conflict", ""));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(state().warning, "");
  // One byte more than 2048. The round still succeeds, and the reason comes after a fixed opening
  // in the warning.
  answer("GET", "pairing", http_answer("200 OK", std::string(2049, ' ')));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(state().warning, "Lokale koppeling volgt later: Online pakket is te groot");
  // Replaces the oversized answer by a readable one; without it the step would fail before it
  // reaches the new hook.
  answer("GET", "pairing", http_answer("200 OK", R"({"pairing":null})"));
  *inner_->on_pairing.lock().value() = [](const std::optional<Pairing>&) {
    return Result<std::optional<Pairing>>(morvel_base::Error("Bandcode ontbreekt"));
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(state().warning, "Lokale koppeling volgt later: Bandcode ontbreekt");
}

TEST_F(Round, FetchesTheAgendaOncePerFiveMinutesUnlessForced) {
  // The test moves time by hand, so the limit of five minutes can be checked to the second without
  // waiting.
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  boost::json::object reply{
      {"protocol", "morvel-agenda-1"}, {"ics", kCalendar}, {"fetched_at", "2026-12-15T20:00:00Z"}};
  online_.library.set_agenda(boost::json::serialize(reply));
  const auto fetches = [&] { return count(requests(), "GET", kApi + "agenda"); };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(fetches(), 1u);
  clock.advance(std::chrono::seconds(299));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(fetches(), 1u);
  // 299 and 1 make the full 300 seconds, at which the fetch is due again.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(fetches(), 2u);
  // The last argument forces a fetch although the previous one was a moment ago. The result is
  // true when an agenda came in and false further down, where the service has none.
  EXPECT_EQ(refresh_agenda(*inner_, linked(own_.token), 0, true).value(), true);
  EXPECT_EQ(fetches(), 3u);
  clock.advance(std::chrono::seconds(299));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(fetches(), 3u) << "the forced fetch pushed the next one back";

  reply.erase("fetched_at");
  online_.library.set_agenda(boost::json::serialize(reply));
  // A direct call returns the error itself; a round turns it into a warning with an opening of its
  // own, as the last check shows.
  EXPECT_EQ(refresh_agenda(*inner_, linked(own_.token), 0, true).error(), "Agendaversie ontbreekt");
  online_.library.set_agenda(std::nullopt);
  EXPECT_EQ(refresh_agenda(*inner_, linked(own_.token), 0, true).value(), false);
  online_.library.set_agenda("{}");
  // The forced fetches count for the interval too, so without this step the round might leave the
  // agenda alone and never see the bad answer.
  clock.advance(std::chrono::seconds(300));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(state().warning,
            "Agenda bijwerken mislukt: Onbekende online agenda; opgeslagen afspraken behouden");
}

TEST_F(Round, ARequestToAnotherSchemeGoesNowhere) {
  const Config plain{true, "http://app.morvel.nl", own_.token};
  online_.stand_in.clear_requests();
  const Result<void> result = round(*inner_, plain, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Apparaatnaam online bijwerken niet bereikbaar");
  EXPECT_TRUE(requests().empty());
}

// The data folder on a small disk of its own, from the mount namespace that
// cloud/tests/small_disk.sh made (MORVEL_SMALL_DISK names the disk): once full, once
// read-only. A save that fails is the device's own trouble: the round ends with the save's
// sentence, no snapshot counts as unusable, and once the disk takes writes again the next
// round fetches the same snapshots and imports them.
TEST(RoundOnASmallDisk, AFailedSaveEndsTheRoundAndTheSameSnapshotsComeAtTheNext) {
  // A plain TEST without the fixture, because the data folder has to lie on this disk and each
  // case needs a fresh device and library.
  const char* disk = std::getenv("MORVEL_SMALL_DISK");
  if (disk == nullptr) {
    GTEST_SKIP() << "runs under cloud/tests/small_disk.sh";
  }
  struct Case {
    std::string name;
    std::string sentence_ends;  // The system's text of the failed write.
  };
  // 28 and 30 are the Linux error numbers for no space left and for a read-only file system.
  for (const Case& c : {Case{"full", "(os error 28)"}, Case{"read-only", "(os error 30)"}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::path(disk) / c.name;
    fs::create_directories(folder);
    Online online;
    const OnlineLibrary::Member own = online.library.add_device("Gitaar");
    const OnlineLibrary::Member bass = online.library.add_device("Bas");
    const SharedController controller = controller_in(folder, "Gitaar");
    const std::shared_ptr<Inner> inner =
        inner_for(controller, folder, linked(own.token), online.transport());
    // The library as another installation of this device and the bass player left it online.
    const morvel_test_support::TempFolder elsewhere("cloud-small-disk");
    // All of this happens while the disk still takes writes. The controller above has to exist
    // first, because its library.json is what gets copied here. Own copy and bass each add a
    // different song, so the imports can be told apart.
    for (const auto& [member, n, title] :
         {std::tuple{own, 1, "Eigen kopie"}, std::tuple{bass, 2, "Van de bas"}}) {
      const fs::path other = elsewhere.path() / member.id;
      fs::create_directories(other);
      morvel_test_support::copy_snapshot(folder / "library.json", other / "library.json");
      const SharedController copy = controller_in(other, "");
      save_song(copy, song_id(n), title);
      online.library.put_snapshot(member.id, exported(copy));
    }

    // The disk refuses the save.
    const fs::path filler = fs::path(disk) / "filler";
    if (c.name == "full") {
      std::FILE* out = std::fopen(filler.c_str(), "w");
      ASSERT_NE(out, nullptr);
      const std::string block(64 * 1024, 'x');
      // Writes until a block no longer fits completely; the short count is the sign that the disk
      // is full.
      while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
      }
      std::fclose(out);
    } else {
      // The folder is first mounted onto itself, so that the remount below makes only this folder
      // read-only and not the whole disk. Mounting needs the rights that the script's namespace
      // gives.
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(
          ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
    const auto state = [&] { return *inner->state.lock().value(); };
    const Result<void> refused = round(*inner, linked(own.token), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().ends_with(c.sentence_ends)) << refused.error();
    // The snapshots are good. If one were noted as unusable here, later rounds would skip it and
    // its songs would never arrive.
    EXPECT_TRUE(state().unusable.empty());
    EXPECT_TRUE(state().warning.empty()) << state().warning;
    EXPECT_FALSE(has_song(controller, song_id(1), "Eigen kopie"));
    // The own online copy has not been taken in yet, and an upload now would replace it with a
    // library that lacks its song.
    EXPECT_EQ(count(online.stand_in.requests(), "PUT", kApi + "snapshot"), 0u);

    // Room again: the next round fetches both snapshots once more and imports them.
    if (c.name == "full") {
      // This also gives the next case an empty disk to prepare its files on.
      fs::remove(filler);
    } else {
      // Takes away the read-only mount and uncovers the same folder as it was, still writable.
      ASSERT_EQ(::umount(folder.c_str()), 0) << std::strerror(errno);
    }
    online.stand_in.clear_requests();
    const Result<void> again = round(*inner, linked(own.token), 0);
    ASSERT_TRUE(again.has_value()) << again.error();
    // One request for each snapshot shows that the failed round noted neither as imported.
    EXPECT_EQ(count(online.stand_in.requests(), "GET", kApi + "snapshots/" + own.id), 1u);
    EXPECT_EQ(count(online.stand_in.requests(), "GET", kApi + "snapshots/" + bass.id), 1u);
    EXPECT_TRUE(has_song(controller, song_id(1), "Eigen kopie"));
    EXPECT_TRUE(has_song(controller, song_id(2), "Van de bas"));
    EXPECT_TRUE(state().warning.empty()) << state().warning;
    // The upload comes after both imports, so the online copy now holds the two songs as well.
    EXPECT_EQ(online.library.current(own.id)->bytes, exported(controller)) << "and uploaded";
  }
}

}  // namespace
}  // namespace morvel_cloud::testing
