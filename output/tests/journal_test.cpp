/*
 * Checks the journal that records cue jobs on disk: how it is saved, loaded and settled after a
 * restart, how a job moves from phase to phase, and what the status shows of it. Small builders
 * make jobs in a chosen phase with chosen counters, and tests run changes on them directly or
 * through write_ahead or note_in_flight, which tie the journal in memory to its file. Loading has
 * effects of its own: it settles interrupted jobs and rewrites the file, so tests read the old
 * contents before they load. Refusals are checked by their exact sentence and by memory and file
 * staying as they were. A long random run at the end compares the saved file after each step with
 * one written from scratch.
 */
#include "output/src/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "test_support/temp_folder.h"

namespace morvel_output::journal {
namespace {

namespace fs = std::filesystem;
using morvel_base::Result;

// Ids of jobs and events have to be UUIDs, because load refuses a file with any other id. The
// builder `job` doesn't check this, so a bad id would surface much later, at a load.
constexpr std::string_view kA = "6f1c2a4e-8b1d-4c3e-9f00-0a1b2c3d4e5f";
constexpr std::string_view kB = "7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kEvent = "0d9e8f7a-6b5c-4d3e-a2f1-0e9d8c7b6a59";
constexpr std::string_view kOtherEvent = "1e0f9a8b-7c6d-4e5f-b3a2-1f0e9d8c7b6a";
// `job` writes this stamp and kGeneration into the jobs it makes. queue_prepared compares both, so
// a test gets a stale preparation by passing another stamp or kGeneration + 1.
constexpr std::string_view kStamp = "5d41402abc4b2a76b9719d911017c592";
constexpr std::uint64_t kGeneration = 7;
constexpr std::string_view kStopReason = "Sessie weg";

// The host has to be a plain dotted IPv4 address and the port at most 65535, or the saved job
// would not load again. Tests that need another transport change the returned packet.
Packet midi_packet(std::uint32_t at_ms, std::vector<std::uint8_t> bytes) {
  Packet packet;
  packet.at_ms = at_ms;
  packet.route = "Keys";
  packet.transport = "rtp_midi";
  packet.host = boost::asio::ip::make_address_v4("192.168.1.20");
  packet.port = 5004;
  packet.bytes = std::move(bytes);
  return packet;
}

// Nothing is checked here, so a caller can build a job in the middle of its run: `job(kA,
// kRunning, 3, 2)` has three packets attempted and two confirmed, thus one whose fate is unknown.
// For a file that must load, keep sent <= attempted <= packets.
Job job(std::string_view id, std::string_view phase, std::uint64_t attempted = 0,
        std::uint64_t sent = 0, std::size_t packets = 5) {
  Job made;
  made.id = id;
  made.song_id = "song-1";
  made.title = "Intro";
  made.digest = kStamp;
  made.generation = kGeneration;
  made.phase = phase;
  made.attempted = attempted;
  made.sent = sent;
  for (std::size_t i = 0; i < packets; ++i) {
    // Packets are 10 ms apart, so the default five fall at 0, 10, 20, 30 and 40 ms.
    made.packets.push_back(midi_packet(static_cast<std::uint32_t>(i * 10), {0xC0, 5}));
  }
  return made;
}

// The event id is what makes a job automatic: insert compares it with the last selection event and
// with the events of the jobs it holds.
Job automatic_job(std::string_view id, std::string_view event, std::size_t packets = 5) {
  Job made = job(id, kQueued, 0, 0, packets);
  made.automatic_event = event;
  return made;
}

// A version 4 id of the form 00000000-0000-4000-8000-<n in 12 digits>.
std::string numbered_id(std::size_t n) {
  // `n` may have at most 12 digits, since the padding is 12 minus its length, an unsigned number
  // that would wrap around. For 9 this gives eleven zeros and "9".
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// append_text adds to the string it is given, so the text starts empty here. Tests use the result
// as the reference for what a journal file should hold for one job.
std::string text_of_job(const Job& written) {
  std::string text;
  written.append_text(text);
  return text;
}

// Going through the job's own text gives an object with the keys and number types of a real file,
// which a test can then spoil in one place.
boost::json::object object_of(const Job& written) {
  return boost::json::parse(text_of_job(written)).as_object();
}

// In journal order, oldest job first, so a test can compare the outcome for the whole journal in
// one expectation.
std::vector<std::string> phases_of(const Journal& journal) {
  std::vector<std::string> phases;
  for (const Job& kept : journal.jobs()) {
    phases.push_back(kept.phase);
  }
  return phases;
}

// Shows which jobs were dropped to make room, and that the ones left kept their order.
std::vector<std::string> ids_of(const Journal& journal) {
  std::vector<std::string> ids;
  for (const Job& kept : journal.jobs()) {
    ids.push_back(kept.id);
  }
  return ids;
}

class JournalFile : public testing::Test {
 protected:
  // Writes around Journal::save, in binary mode so that sizes and bytes are exactly those given.
  // The folder must exist already.
  static void put(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }
  // Twice the journal's limit, because a test also reads back a file that is one byte over it. The
  // file must exist: the result is taken without a check.
  static std::string contents_of(const fs::path& path) {
    return *morvel_base::files::read_file(path, kMaxFileBytes * 2);
  }
  // The text save() writes for `journal`, through a second file.
  std::string text_of(Journal journal) {
    // The journal is a copy, so saving it here can't alter the caller's. The folder "other" stays
    // behind in folder_, and a test that lists the names after this call has to expect it.
    const fs::path other = folder_ / "other" / "output-journal.json";
    EXPECT_TRUE(journal.save(other).has_value());
    return contents_of(other);
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted to make them
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are initialised in the order they are declared, so the folder must come before the
  // paths built from it. It also has to outlive them for the duration of a test.
  const morvel_test_support::TempFolder temp_{"morvel-journal"};
  const fs::path folder_ = temp_.path();
  const fs::path path_ = folder_ / "output-journal.json";
  // The name save gives its temporary file, next to the journal. Tests put obstacles here to make
  // a save fail or to show that a link is not followed.
  const fs::path temporary_ = folder_ / "output-journal.tmp";
};

// --- The file ---

TEST_F(JournalFile, NoFileLoadsEmptyAndWritesNothing) {
  const Result<Journal> loaded = Journal::load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->jobs().empty());
  EXPECT_FALSE(loaded->last_selection_event().has_value());
  // A load normally rewrites the file, but with no file there is nothing to settle, and none is
  // created.
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(JournalFile, SavesTheRecordsCompactInDeclaredOrder) {
  // Starts without packets so that the two added below are the whole list. With attempted and sent
  // both at 2 the job counts as completely sent and passes the counter rules at load.
  Job first = automatic_job(kA, kEvent, 0);
  first.phase = kSent;
  first.attempted = 2;
  first.sent = 2;
  first.packets.push_back(midi_packet(0, {0xC0, 5}));
  Packet pedal = midi_packet(250, {0xB0, 0, 10, 99, 100, 255});
  pedal.route = "Pedal";
  pedal.transport = "android_midi";
  pedal.host = boost::asio::ip::address_v4::any();
  pedal.port = 0;
  // The three empty fields come out as null in the text, not left out. The "android" key itself is
  // left out for a packet without a target, as the first packet shows.
  pedal.android = native_midi::Target{"GP-50 BLE", {}, {}, {}, 1};
  first.packets.push_back(pedal);
  Job second = job(kB, kFailed, 0, 0, 0);
  // Quotes in a title must be escaped in the file, or the whole journal would no longer parse.
  second.title = "Zeg \"ja\"";
  second.error = "Sessie weg";
  Journal journal({first, second}, std::string(kEvent));

  ASSERT_TRUE(journal.save(path_).has_value());
  // Compared byte for byte, so key order counts. Bytes are written as decimal numbers (0xC0
  // becomes 192), and "automatic_event" and "error" are present even when they are null or empty.
  const std::string expected =
      std::string(R"({"jobs":[{"id":")") + std::string(kA) +
      R"(","song_id":"song-1","title":"Intro","digest":"5d41402abc4b2a76b9719d911017c592",)"
      R"("generation":7,"automatic_event":")" +
      std::string(kEvent) +
      R"(","phase":"sent","attempted":2,"sent":2,"error":"","packets":[)"
      R"({"at_ms":0,"route":"Keys","transport":"rtp_midi","host":"192.168.1.20","port":5004,)"
      R"("bytes":[192,5]},)"
      R"({"at_ms":250,"route":"Pedal","transport":"android_midi","host":"0.0.0.0","port":0,)"
      R"("bytes":[176,0,10,99,100,255],"android":{"ble_name":"GP-50 BLE","ble_address":null,)"
      R"("usb_name":null,"usb_id":null,"port":1}}]},)"
      R"({"id":")" +
      std::string(kB) +
      R"(","song_id":"song-1","title":"Zeg \"ja\"","digest":"5d41402abc4b2a76b9719d911017c592",)"
      R"("generation":7,"automatic_event":null,"phase":"failed","attempted":0,"sent":0,)"
      R"("error":"Sessie weg","packets":[]}],"last_selection_event":")" +
      std::string(kEvent) + R"("})";
  EXPECT_EQ(contents_of(path_), expected);
  // No temporary file is left once the save has succeeded.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"output-journal.json"});

  // Finished jobs load back unchanged.
  const Result<Journal> loaded = Journal::load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, journal);

  journal = Journal();
  ASSERT_TRUE(journal.save(path_).has_value());
  // Without a selection event the key is left out, where a job's missing event is written as null.
  EXPECT_EQ(contents_of(path_), R"({"jobs":[]})");
}

// The five jobs cover what a restart can find. A preparation is cancelled; a queued or running job
// becomes uncertain, because packets may have left that the file doesn't know of; failed and sent
// jobs are already finished and stay as they are.
TEST_F(JournalFile, LoadSettlesWhatARestartInterruptedAndRewritesCompact) {
  std::vector<Job> jobs = {job(numbered_id(1), kPrepared), job(numbered_id(2), kQueued),
                           job(numbered_id(3), kRunning, 3, 2), job(numbered_id(4), kFailed),
                           job(numbered_id(5), kSent, 5, 5)};
  jobs[3].error = "Sessie weg";
  // An interrupted job may hold an older error text. The restart's sentence has to take its place,
  // while the failed job keeps its own.
  jobs[1].error = "wordt vervangen";
  // By hand, with spaces and line breaks, without "automatic_event" and with a null "android".
  std::string text = "{\n  \"jobs\": [";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    boost::json::object object = object_of(jobs[i]);
    // A missing "automatic_event" and a null "android" must both read as "none", not as damage.
    object.erase("automatic_event");
    object["packets"].as_array()[0].as_object()["android"] = nullptr;
    text += (i > 0 ? ",\n    " : "\n    ") + morvel_base::json::record_text(object);
  }
  text += "\n  ]\n}\n";
  put(path_, text);

  const Result<Journal> loaded = Journal::load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(phases_of(*loaded),
            (std::vector<std::string>{"cancelled", "uncertain", "uncertain", "failed", "sent"}));
  EXPECT_EQ(loaded->jobs()[0].error, "Voorbereiding vervallen na herstart");
  EXPECT_EQ(loaded->jobs()[1].error, "App stopte tijdens uitvoering; wordt niet opnieuw verstuurd");
  EXPECT_EQ(loaded->jobs()[2].error, "App stopte tijdens uitvoering; wordt niet opnieuw verstuurd");
  EXPECT_EQ(loaded->jobs()[3].error, "Sessie weg");
  // Settling changes the phase and the error but not the counters: 3 attempted and 2 sent still
  // tell that one packet is in doubt.
  EXPECT_EQ(loaded->jobs()[2].attempted, 3u);
  EXPECT_EQ(loaded->jobs()[2].sent, 2u);
  EXPECT_FALSE(loaded->jobs()[0].automatic_event.has_value());
  // load has already written the settled journal back, so a second start would find the same
  // outcome.
  EXPECT_EQ(contents_of(path_), text_of(*loaded));
  EXPECT_NE(contents_of(path_).find(R"("automatic_event":null)"), std::string::npos);
}

TEST_F(JournalFile, AnEmptyOrSettledJournalIsRewrittenAtEveryLoad) {
  // There is nothing to settle in this file, yet the spaces are gone after the load: the rewrite
  // doesn't depend on a job having changed.
  put(path_, " {\"jobs\" : [ ] } ");
  ASSERT_TRUE(Journal::load(path_).has_value());
  EXPECT_EQ(contents_of(path_), R"({"jobs":[]})");
}

TEST_F(JournalFile, ReadsAFileOfExactlyTheLimitAndRefusesOneByteMore) {
  const Journal journal({job(kA, kSent, 5, 5)});
  const std::string text = text_of(journal);
  // Spaces after the closing brace are valid JSON, so the file reaches the exact limit with its
  // contents unchanged.
  put(path_, text + std::string(kMaxFileBytes - text.size(), ' '));
  EXPECT_TRUE(Journal::load(path_).has_value());

  const std::string too_large = text + std::string(kMaxFileBytes + 1 - text.size(), ' ');
  put(path_, too_large);
  const Result<Journal> refused = Journal::load(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Verzendregistratie te groot");
  // The padding is still there, so the refusal came before the rewrite that a successful load
  // does.
  EXPECT_EQ(contents_of(path_), too_large);
}

// A journal that does not read, or breaks a rule, stays on disk exactly as it was found.
TEST_F(JournalFile, ADamagedOrInvalidFileIsKeptWithItsSentence) {
  // Two sentences for two kinds of trouble: the first when the text can't be read as a journal at
  // all (syntax, keys, types, number ranges), the second when it reads well but breaks a rule on
  // counts, phases or ids.
  constexpr std::string_view kDamaged = "Verzendregistratie beschadigd; uitvoer blijft uit";
  constexpr std::string_view kInvalid = "Verzendregistratie ongeldig; uitvoer blijft uit";
  const auto edited = [](const std::function<void(boost::json::object & job)>& edit) {
    // The starting point is valid: five packets, two attempted, one sent. Each case spoils a
    // single thing, so sent 3 breaks sent <= attempted and attempted 6 breaks attempted <=
    // packets.
    boost::json::object object = object_of(job(kA, kRunning, 2, 1));
    edit(object);
    return R"({"jobs":[)" + morvel_base::json::record_text(object) + "]}";
  };
  // Changes the first packet and leaves the other four valid, so the refusal can only come from
  // this one.
  const auto packet = [&edited](std::string_view key, boost::json::value value) {
    return edited([&](boost::json::object& object) {
      object["packets"].as_array()[0].as_object()[key] = value;
    });
  };
  const auto field = [&edited](std::string_view key, boost::json::value value) {
    return edited([&](boost::json::object& object) { object[key] = value; });
  };
  std::string many_jobs = R"({"jobs":[)";
  // The jobs have no packets, which keeps the file far below its size limit. What is refused is
  // thus the number of jobs, 65 where 64 are allowed.
  for (std::size_t i = 0; i < kMaxJobs + 1; ++i) {
    many_jobs += (i > 0 ? "," : "") + text_of_job(job(numbered_id(i), kSent, 0, 0, 0));
  }
  many_jobs += "]}";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view sentence;
  };
  // Some values look harmless but must be refused too: 7.0 equals the right generation but is no
  // integer, and a repeated or unknown key would be lost when the file is rewritten.
  const Case cases[] = {
      {"not JSON", "{\"jobs\":[", kDamaged},
      {"not an object", "[]", kDamaged},
      {"no jobs", "{}", kDamaged},
      {"unknown root key", R"({"jobs":[],"version":1})", kDamaged},
      {"repeated key", R"({"jobs":[],"jobs":[]})", kDamaged},
      {"unknown job key", field("note", "x"), kDamaged},
      {"job without error", edited([](boost::json::object& o) { o.erase("error"); }), kDamaged},
      {"generation as float", field("generation", 7.0), kDamaged},
      {"negative sent", field("sent", -1), kDamaged},
      {"unknown packet key", packet("delay", 0), kDamaged},
      {"host name", packet("host", "keys.local"), kDamaged},
      {"host with a leading zero", packet("host", "192.168.01.20"), kDamaged},
      {"host of three parts", packet("host", "192.168.1"), kDamaged},
      {"IPv6 host", packet("host", "::1"), kDamaged},
      {"port 65536", packet("port", 65536), kDamaged},
      {"at_ms beyond 32 bits", packet("at_ms", 4294967296), kDamaged},
      {"byte 256", packet("bytes", boost::json::array{192, 256}), kDamaged},
      {"android with an unknown key", packet("android", boost::json::object{{"name", "x"}}),
       kDamaged},
      {"android port 256", packet("android", boost::json::object{{"port", 256}}), kDamaged},
      {"65 jobs", many_jobs, kInvalid},
      {"1025 packets", edited([](boost::json::object& o) {
         boost::json::array& list = o["packets"].as_array();
         // Copies of a valid packet bring the list to kMaxPackets + 1, so the count is the one
         // rule broken.
         while (list.size() < kMaxPackets + 1) {
           list.push_back(list[0]);
         }
       }),
       kInvalid},
      {"sent over attempted", field("sent", 3), kInvalid},
      {"attempted over packets", field("attempted", 6), kInvalid},
      {"unknown phase", field("phase", "paused"), kInvalid},
      {"id no UUID", field("id", "cue-1"), kInvalid},
      {"automatic event no UUID", field("automatic_event", "keuze-1"), kInvalid},
      {"last selection event no UUID", R"({"jobs":[],"last_selection_event":"keuze"})", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, c.text);
    const Result<Journal> refused = Journal::load(path_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.sentence);
    EXPECT_EQ(contents_of(path_), c.text);
    // A temporary file here would mean that load had started to write before it had checked the
    // whole journal.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"output-journal.json"});
  }
}

TEST_F(JournalFile, LoadsEveryLimitAndUuidFormAtItsEdge) {
  std::vector<Job> jobs;
  // The first job takes the most packets allowed and the others none: both counts reach their
  // limit in one file that still fits the size limit.
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    jobs.push_back(job(numbered_id(i), kSent, 0, 0, i == 0 ? kMaxPackets : 0));
  }
  jobs[0].attempted = kMaxPackets;
  jobs[0].sent = kMaxPackets;
  // Braces with capitals, the urn prefix and no dashes are all accepted as a UUID, and the nil
  // UUID is as an event. They are not rewritten to one form, so two spellings of an id stay two
  // different texts.
  jobs[1].id = "{00000000-0000-4000-8000-AAAAAAAAAAAA}";
  jobs[2].id = "urn:uuid:00000000-0000-4000-8000-bbbbbbbbbbbb";
  jobs[3].id = "00000000000040008000cccccccccccc";
  const Journal journal(std::move(jobs), "00000000-0000-0000-0000-000000000000");
  put(path_, text_of(journal));
  const Result<Journal> loaded = Journal::load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, journal);  // Ids stay exactly as written.
}

TEST_F(JournalFile, OnlyAMissingFileCountsAsAbsent) {
  // A file where a folder should be, a loop of links, a folder at the path: each is a file
  // that cannot be read, never a fresh start that would overwrite it.
  put(folder_ / "plain", "not a folder");
  // Following the two links never arrives at a file, so opening fails with an error other than "no
  // such file".
  fs::create_symlink(folder_ / "loop-b", folder_ / "loop-a");
  fs::create_symlink(folder_ / "loop-a", folder_ / "loop-b");
  fs::create_directory(folder_ / "folder");
  // If one of these counted as absent, load would return an empty journal and the next save would
  // forget the jobs that were already sent, which could then be sent again.
  for (const fs::path& path :
       {folder_ / "plain" / "output-journal.json", folder_ / "loop-a", folder_ / "folder"}) {
    SCOPED_TRACE(path.string());
    const Result<Journal> refused = Journal::load(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Verzendregistratie niet leesbaar");
  }
  EXPECT_TRUE(fs::is_symlink(folder_ / "loop-a"));
  EXPECT_EQ(contents_of(folder_ / "plain"), "not a folder");
  // The listing shows that no refused load left a temporary file or replaced what it found.
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"folder", "loop-a", "loop-b", "plain"}));
}

TEST_F(JournalFile, SaveRefusalsHaveTheirSentences) {
  Journal journal({job(kA, kQueued)});
  put(folder_ / "blocked", "a file where the folder goes");
  struct Case {
    std::string_view name;
    fs::path path;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"no folder", "output-journal.json", "Opslagmap ontbreekt"},
      {"folder blocked", folder_ / "blocked" / "data" / "output-journal.json",
       "Opslagmap niet bereikbaar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> saved = journal.save(c.path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.sentence);
  }
  EXPECT_FALSE(fs::exists("output-journal.json"));

  // Missing folders are made, with their parents.
  ASSERT_TRUE(journal.save(folder_ / "data" / "show" / "output-journal.json").has_value());
  EXPECT_TRUE(fs::is_regular_file(folder_ / "data" / "show" / "output-journal.json"));
}

TEST_F(JournalFile, AFailedWriteLeavesTheOldFileReadable) {
  Journal journal({job(kA, kSent, 5, 5)});
  ASSERT_TRUE(journal.save(path_).has_value());
  const std::string old = contents_of(path_);
  // A folder that is not empty where the temporary file goes: it can't be replaced.
  fs::create_directory(temporary_);
  put(temporary_ / "inside", "x");
  Job renamed = journal.jobs()[0];
  // The title has to differ, or the old and new texts would be equal and the last check would hold
  // even after a write.
  renamed.title = "Outro";
  journal = Journal({renamed});
  const Result<void> saved = journal.save(path_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Verzendregistratie niet opgeslagen; niets versturen");
  EXPECT_EQ(contents_of(path_), old);
}

TEST_F(JournalFile, TheTemporaryFileIsNeverWrittenThroughALink) {
  // If the save opened the existing name and wrote to it, the text would land in "victim". The
  // link must be replaced by a new file instead.
  put(folder_ / "victim", "untouched");
  fs::create_symlink(folder_ / "victim", temporary_);
  Journal journal({job(kA, kSent, 5, 5)});
  ASSERT_TRUE(journal.save(path_).has_value());
  EXPECT_EQ(contents_of(folder_ / "victim"), "untouched");
  EXPECT_EQ(contents_of(path_), text_of(journal));
  // "other" comes from text_of on the line before. The link is gone too, as the temporary file was
  // moved into place.
  EXPECT_EQ(names_in(folder_),
            (std::vector<std::string>{"other", "output-journal.json", "victim"}));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits from the mode. What remains must be read and write for the
  // owner and nothing for others, whatever file was there before.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// One job of `bytes` bytes of SysEx: about 4 bytes of text per byte.
Job sysex_job(std::string_view id, std::string_view phase, std::size_t bytes) {
  // The counters are zero even for a finished phase, which load accepts. `bytes` must be at least
  // 2 to hold both the start and the end byte.
  Job made = job(id, phase, 0, 0, 0);
  // 0x7F is written as "127,", four characters, so 120,000 bytes make about 480,000 characters of
  // text.
  std::vector<std::uint8_t> data(bytes, 0x7F);
  data.front() = 0xF0;
  data.back() = 0xF7;
  made.packets.push_back(midi_packet(0, std::move(data)));
  return made;
}

TEST_F(JournalFile, AFullJournalDropsItsOldestFinishedJobsToFit) {
  // Four SysEx jobs of about 0.46 MiB of text each, one of them open: far below 64 jobs, and a
  // fifth makes them over 2 MiB together.
  constexpr std::size_t kBytes = 120'000;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 4; ++i) {
    // The second oldest job is open, so it must be passed over even though it is older than
    // finished jobs that stay.
    jobs.push_back(sysex_job(numbered_id(i), i == 1 ? kQueued : kSent, kBytes));
  }
  Journal journal(std::move(jobs), std::string(kEvent));
  ASSERT_TRUE(journal.save(path_).has_value()) << "about 1.8 MiB still fits";

  // Five jobs would take about 2,400,000 characters against a limit of 2,097,152. Dropping one
  // brings it back to about 1,920,000, so a single job has to go.
  const Result<void> added = write_ahead(journal, path_, [&](Journal& copy) {
    return copy.add_prepared(sysex_job(numbered_id(9), kPrepared, kBytes));
  });
  ASSERT_TRUE(added.has_value()) << added.error();
  // The oldest finished job went; the open ones and the newer finished ones stay.
  EXPECT_EQ(ids_of(journal), (std::vector<std::string>{numbered_id(1), numbered_id(2),
                                                       numbered_id(3), numbered_id(9)}));
  EXPECT_EQ(journal.last_selection_event(), kEvent);
  EXPECT_LE(contents_of(path_).size(), kMaxFileBytes);
  // The dropped job must be gone from memory as well; otherwise the next save would start from a
  // journal that differs from the file.
  EXPECT_EQ(contents_of(path_), text_of(journal));
}

TEST_F(JournalFile, OnlyOpenJobsTooLargeForTheFileRefuseAndTouchNothing) {
  // Three jobs take about 1,800,000 characters and fit; a fourth makes 2,400,000. All of them are
  // queued, so there is no finished job to drop.
  constexpr std::size_t kBytes = 150'000;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 3; ++i) {
    jobs.push_back(sysex_job(numbered_id(i), kQueued, kBytes));
  }
  Journal journal(std::move(jobs));
  ASSERT_TRUE(journal.save(path_).has_value());
  const std::string old = contents_of(path_);
  // Marks the temporary file. Finding it unchanged at the end shows that the journal was refused
  // for its size before any writing began.
  put(temporary_, "left by an earlier save");
  const Journal before = journal;

  const Result<void> added = write_ahead(journal, path_, [&](Journal& copy) {
    return copy.insert(sysex_job(numbered_id(9), kQueued, kBytes));
  });
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "Verzendregistratie vol; uitvoer geblokkeerd");
  EXPECT_EQ(journal, before);
  EXPECT_EQ(contents_of(path_), old);
  EXPECT_EQ(contents_of(temporary_), "left by an earlier save");
}

TEST_F(JournalFile, AJournalThatOutgrowsTheFileWhileSettlingStillLoads) {
  // A full file of finished jobs plus one prepared job: the restart's longer error text would
  // push it over the limit, so the oldest finished job goes instead of output staying off.
  constexpr std::size_t kBytes = 170'000;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 3; ++i) {
    jobs.push_back(sysex_job(numbered_id(i), kSent, kBytes));
  }
  jobs.push_back(job(kA, kPrepared));
  std::string text = text_of(Journal(jobs));
  const std::size_t room = kMaxFileBytes - text.size();
  // The letter needs no escaping, so each one adds exactly one byte to the text.
  jobs[0].error = std::string(room, 'x');  // Exactly 2 MiB.
  text = text_of(Journal(jobs));
  // The test means nothing unless the file is exactly full: it has to be readable at its limit and
  // too large once the prepared job gets its longer phase and error.
  ASSERT_EQ(text.size(), kMaxFileBytes);
  put(path_, text);

  const Result<Journal> loaded = Journal::load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The first finished job was dropped. The prepared job, once settled, is finished as well, but
  // it is the newest and so stays.
  EXPECT_EQ(ids_of(*loaded),
            (std::vector<std::string>{numbered_id(1), numbered_id(2), std::string(kA)}));
  EXPECT_EQ(loaded->jobs().back().phase, kCancelled);
}

// --- Inserting ---

TEST(JournalInsert, RefusesASelectionAlreadyHandledEvenWithoutItsJob) {
  // The event alone is remembered, as after a selection whose job has since been dropped or that
  // had no packets. It must still prevent the same choice from being sent twice.
  Journal journal({}, std::string(kEvent));
  const Result<void> refused = journal.insert(automatic_job(kA, kEvent));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Deze nummerkeuze is al verwerkt");
  EXPECT_TRUE(journal.jobs().empty());
}

TEST(JournalInsert, RefusesARepeatedIdOrAutomaticEvent) {
  Journal journal;
  ASSERT_TRUE(journal.insert(automatic_job(kA, kEvent)).has_value());
  ASSERT_TRUE(journal.insert(automatic_job(kB, kOtherEvent)).has_value());
  EXPECT_EQ(journal.last_selection_event(), kOtherEvent);
  const Journal before = journal;
  // The first job repeats an id without an event, the second an event under a new id. kEvent is no
  // longer the last selection event by now, so it is the job still in the journal that gives it
  // away.
  for (Job repeated : {job(kA, kPrepared), automatic_job(numbered_id(3), kEvent)}) {
    SCOPED_TRACE(repeated.id);
    const Result<void> refused = journal.insert(std::move(repeated));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Deze cue bestaat al");
    EXPECT_EQ(journal, before);
  }
  // A job of the prepare action keeps the selection event.
  ASSERT_TRUE(journal.insert(job(numbered_id(4), kPrepared)).has_value());
  EXPECT_EQ(journal.last_selection_event(), kOtherEvent);
}

TEST(JournalInsert, AFullJournalLosesItsOldestFinishedJob) {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    // Jobs 2 and 4 are finished and the rest are open, so two could make room and the older must
    // be chosen.
    jobs.push_back(job(numbered_id(i), i == 2 || i == 4 ? kSent : kQueued));
  }
  Journal journal(std::move(jobs));
  ASSERT_TRUE(journal.insert(job(kA, kPrepared)).has_value());
  ASSERT_EQ(journal.jobs().size(), kMaxJobs);
  EXPECT_EQ(journal.jobs().back().id, kA);
  EXPECT_EQ(journal.find(numbered_id(2)), nullptr);
  ASSERT_NE(journal.find(numbered_id(4)), nullptr);
  // The jobs behind the dropped one move up a place, so a position in the journal is not a lasting
  // reference; look a job up by its id.
  EXPECT_EQ(journal.jobs()[2].id, numbered_id(3));
}

TEST(JournalInsert, SixtyFourOpenJobsRefuseAndStayAsTheyWere) {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    // Prepared jobs count as open here just like queued ones, so none may be dropped to make room.
    jobs.push_back(job(numbered_id(i), i % 2 == 0 ? kQueued : kPrepared));
  }
  Journal journal(std::move(jobs), std::string(kOtherEvent));
  const Journal before = journal;
  const Result<void> refused = journal.insert(automatic_job(kA, kEvent));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Te veel openstaande cues");
  // The comparison includes the last selection event. Had the refused job's event been recorded,
  // the same choice could not be tried again.
  EXPECT_EQ(journal, before);
}

// --- The phase changes ---

struct Expected {
  // The state a job must have after its change. With a refusal this equals the state it started
  // in.
  std::string_view phase;
  std::uint64_t attempted, sent;
  std::string_view error;
};

TEST(JournalChanges, EachChangeMovesTheJobAsItsRuleSays) {
  constexpr std::string_view kStale =
      "Voorbereiding is gebruikt of nummer/routes zijn veranderd; bereid opnieuw voor";
  constexpr std::string_view kOutOfOrder = "Cuebericht past niet in de volgorde van deze cue";
  struct Case {
    std::string_view name;
    Job start;
    std::function<Result<void>(Journal&)> change;
    std::optional<std::string_view> refusal;
    Expected after;  // Of the job kA.
  };
  // The views are copied, not the text behind them, so the arguments must outlive the cases; the
  // literals and constants used here do.
  const auto queue = [](std::uint64_t generation, std::string_view stamp, std::string_view song) {
    return [=](Journal& j) { return j.queue_prepared(kA, generation, stamp, song); };
  };
  // Positions count from zero and `attempted` from one: an attempt at position 4 sets attempted to
  // 5, the last of five packets. Position 5 lies past the end and a position below `sent` would
  // repeat a packet; both are refused.
  const auto attempt = [](std::size_t position) {
    return [=](Journal& j) { return j.mark_attempt(kA, position); };
  };
  // Confirms one packet: position 2 raises `sent` to 3, which needs an `attempted` of at least 3.
  // Position 3 is refused then, as that packet was not attempted yet.
  const auto packet_sent = [](std::size_t position) {
    return [=](Journal& j) { return j.mark_packet_sent(kA, position); };
  };
  // stop_job has no outcome of its own, so success is returned to fit the other changes. The
  // counters decide the phase: nothing attempted is "failed", attempted equal to sent is
  // "cancelled", and one more attempted than sent is "uncertain".
  const auto stop = [](Journal& j) {
    j.stop_job(kA, kStopReason);
    return Result<void>();
  };
  // Differs from stop_job for a job that had not begun: output going off makes it "cancelled", not
  // "failed". A packet in doubt makes it "uncertain" in both.
  const auto end = [](Journal& j) {
    j.end_open_jobs("Uitvoer gestopt; niet automatisch herhaald");
    return Result<void>();
  };
  // Executing needs a job that is still prepared and the same generation, stamp and song as when
  // it was prepared. One case differs in each of these, so dropping any of the checks makes a case
  // fail.
  const Case cases[] = {
      {"execute a current preparation",
       job(kA, kPrepared),
       queue(kGeneration, kStamp, "song-1"),
       {},
       {"queued", 0, 0, ""}},
      {"execute after the arm generation moved",
       job(kA, kPrepared),
       queue(kGeneration + 1, kStamp, "song-1"),
       kStale,
       {"prepared", 0, 0, ""}},
      {"execute after the stamp changed",
       job(kA, kPrepared),
       queue(kGeneration, "ff", "song-1"),
       kStale,
       {"prepared", 0, 0, ""}},
      {"execute after another song was chosen",
       job(kA, kPrepared),
       queue(kGeneration, kStamp, "song-2"),
       kStale,
       {"prepared", 0, 0, ""}},
      {"execute twice",
       job(kA, kQueued),
       queue(kGeneration, kStamp, "song-1"),
       kStale,
       {"queued", 0, 0, ""}},
      {"execute an unknown job",
       job(kA, kPrepared),
       [](Journal& j) { return j.queue_prepared(kB, kGeneration, kStamp, "song-1"); },
       "Voorbereiding vervallen",
       {"prepared", 0, 0, ""}},
      {"cancel a preparation",
       job(kA, kPrepared),
       [](Journal& j) { return j.cancel_prepared(kA); },
       {},
       {"cancelled", 0, 0, ""}},
      {"cancel a queued job",
       job(kA, kQueued),
       [](Journal& j) { return j.cancel_prepared(kA); },
       "Cue is al gebruikt; gebruik STOP om uitvoer te stoppen",
       {"queued", 0, 0, ""}},
      {"cancel an unknown job",
       job(kA, kPrepared),
       [](Journal& j) { return j.cancel_prepared(kB); },
       "Voorbereiding vervallen",
       {"prepared", 0, 0, ""}},
      {"first attempt", job(kA, kQueued), attempt(0), {}, {"running", 1, 0, ""}},
      {"attempt the last packet", job(kA, kRunning, 4, 4), attempt(4), {}, {"running", 5, 4, ""}},
      {"attempt whatever the phase",
       job(kA, kCancelled, 2, 2),
       attempt(2),
       {},
       {"running", 3, 2, ""}},
      {"attempt past the packets",
       job(kA, kRunning, 5, 5),
       attempt(5),
       kOutOfOrder,
       {"running", 5, 5, ""}},
      {"attempt behind what was sent",
       job(kA, kRunning, 3, 3),
       attempt(1),
       kOutOfOrder,
       {"running", 3, 3, ""}},
      {"attempt an unknown job",
       job(kA, kQueued),
       [](Journal& j) { return j.mark_attempt(kB, 0); },
       "Cue ontbreekt",
       {"queued", 0, 0, ""}},
      {"packet sent", job(kA, kRunning, 3, 2), packet_sent(2), {}, {"running", 3, 3, ""}},
      {"packet sent before its attempt",
       job(kA, kRunning, 3, 2),
       packet_sent(3),
       kOutOfOrder,
       {"running", 3, 2, ""}},
      {"packet sent of an unknown job",
       job(kA, kRunning, 1, 0),
       [](Journal& j) { return j.mark_packet_sent(kB, 0); },
       "Cue ontbreekt",
       {"running", 1, 0, ""}},
      {"all sent",
       job(kA, kRunning, 5, 5),
       [](Journal& j) { return j.mark_sent(kA); },
       {},
       {"sent", 5, 5, ""}},
      {"all sent of an unknown job",
       job(kA, kRunning, 5, 5),
       [](Journal& j) { return j.mark_sent(kB); },
       "Cue ontbreekt",
       {"running", 5, 5, ""}},
      {"failure before the first attempt",
       job(kA, kQueued),
       stop,
       {},
       {"failed", 0, 0, kStopReason}},
      {"failure between two packets",
       job(kA, kRunning, 2, 2),
       stop,
       {},
       {"cancelled", 2, 2, kStopReason}},
      {"failure while a packet was sent",
       job(kA, kRunning, 3, 2),
       stop,
       {},
       {"uncertain", 3, 2, kStopReason}},
      {"failure of an unknown job",
       job(kA, kRunning, 1, 1),
       [](Journal& j) {
         // An unknown id is silently ignored, unlike in the changes that return a result; the job
         // that is there must not be touched.
         j.stop_job(kB, kStopReason);
         return Result<void>();
       },
       {},
       {"running", 1, 1, ""}},
      {"output off with a queued job",
       job(kA, kQueued),
       end,
       {},
       {"cancelled", 0, 0, "Uitvoer gestopt; niet automatisch herhaald"}},
      {"output off while a packet was sent",
       job(kA, kRunning, 3, 2),
       end,
       {},
       {"uncertain", 3, 2, "Uitvoer gestopt; niet automatisch herhaald"}},
      {"output off between two packets",
       job(kA, kRunning, 2, 2),
       end,
       {},
       {"cancelled", 2, 2, "Uitvoer gestopt; niet automatisch herhaald"}},
      {"output off with a preparation",
       job(kA, kPrepared),
       end,
       {},
       {"cancelled", 0, 0, "Uitvoer gestopt; niet automatisch herhaald"}},
      {"output off leaves a finished job", job(kA, kFailed), end, {}, {"failed", 0, 0, ""}},
  };
  const morvel_test_support::TempFolder folder("morvel-journal-changes");
  const fs::path path = folder.path() / "output-journal.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal({c.start});
    // Puts the starting state in the file, so that a refused change can be seen to leave it there.
    // It also overwrites what the previous case left in the shared folder.
    ASSERT_TRUE(journal.save(path).has_value());
    const Result<void> changed = write_ahead(journal, path, c.change);
    if (c.refusal.has_value()) {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error(), *c.refusal);
    } else {
      ASSERT_TRUE(changed.has_value()) << changed.error();
    }
    const Job& after = journal.jobs()[0];
    EXPECT_EQ(after.phase, c.after.phase);
    EXPECT_EQ(after.attempted, c.after.attempted);
    EXPECT_EQ(after.sent, c.after.sent);
    EXPECT_EQ(after.error, c.after.error);
    // Memory is what the file holds: the change's copy, or nothing at all of it.
    Journal saved = journal;
    const fs::path other = folder.path() / "check" / "output-journal.json";
    ASSERT_TRUE(saved.save(other).has_value());
    // The second file is written from memory alone. After a refusal both hold the starting job,
    // after a success both hold the changed one.
    EXPECT_EQ(*morvel_base::files::read_file(path, kMaxFileBytes),
              *morvel_base::files::read_file(other, kMaxFileBytes));
  }
}

TEST(JournalChanges, PreparingTwiceLeavesOnePreparedJob) {
  Journal journal;
  ASSERT_TRUE(journal.add_prepared(job(kA, kPrepared)).has_value());
  ASSERT_TRUE(journal.add_prepared(job(kB, kPrepared)).has_value());
  EXPECT_EQ(phases_of(journal), (std::vector<std::string>{"cancelled", "prepared"}));
  // The replaced preparation gets no error text, since a new preparation is ordinary use and not a
  // fault to show.
  EXPECT_EQ(journal.jobs()[0].error, "");
}

TEST(JournalChanges, AnAutomaticSelectionEndsEveryOpenJobAndQueuesItsOwn) {
  // One preparation, one job with a packet in doubt (3 attempted, 2 sent) and one finished job, so
  // each rule for ending jobs applies once before the new job is added.
  Journal journal({job(numbered_id(1), kPrepared), job(numbered_id(2), kRunning, 3, 2),
                   job(numbered_id(3), kSent, 5, 5)});
  ASSERT_TRUE(journal.queue_automatic(automatic_job(kA, kEvent), kEvent).has_value());
  EXPECT_EQ(phases_of(journal),
            (std::vector<std::string>{"cancelled", "uncertain", "sent", "queued"}));
  EXPECT_EQ(journal.jobs()[0].error, "Nieuw nummer gekozen; overige berichten gestopt");
  EXPECT_EQ(journal.jobs()[1].error, "Nieuw nummer gekozen; overige berichten gestopt");
  EXPECT_EQ(journal.jobs()[2].error, "");
  EXPECT_EQ(journal.last_selection_event(), kEvent);
}

TEST(JournalChanges, AnAutomaticSelectionWithoutPacketsOnlyRecordsItsEvent) {
  Journal journal({job(numbered_id(1), kQueued)});
  // No job is kept for a choice that sends nothing, but the running cue must still end and the
  // event must still be known, or the same choice would be handled again.
  ASSERT_TRUE(journal.queue_automatic(automatic_job(kA, kEvent, 0), kEvent).has_value());
  EXPECT_EQ(phases_of(journal), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(journal.last_selection_event(), kEvent);
}

TEST(JournalChanges, ARefusedAutomaticCueSavesNothingAtAll) {
  const morvel_test_support::TempFolder folder("morvel-journal-automatic");
  const fs::path path = folder.path() / "output-journal.json";
  // The journal already knows the event, so the new job is refused, while the queued job is one
  // that the selection would otherwise have ended.
  Journal journal({job(numbered_id(1), kQueued)}, std::string(kEvent));
  ASSERT_TRUE(journal.save(path).has_value());
  const std::string old = *morvel_base::files::read_file(path, kMaxFileBytes);
  const Journal before = journal;
  // Whatever the change did to its copy before it was refused is thrown away with that copy, so
  // the queued job stays queued.
  const Result<void> refused = write_ahead(journal, path, [](Journal& copy) {
    return copy.queue_automatic(automatic_job(kA, kEvent), kEvent);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Deze nummerkeuze is al verwerkt");
  EXPECT_EQ(journal, before);
  EXPECT_EQ(*morvel_base::files::read_file(path, kMaxFileBytes), old);
}

TEST(JournalChanges, AFailedSaveLeavesMemoryAndFileAsTheyWere) {
  const morvel_test_support::TempFolder folder("morvel-journal-failed");
  const fs::path path = folder.path() / "output-journal.json";
  Journal journal({job(kA, kQueued)});
  ASSERT_TRUE(journal.save(path).has_value());
  const std::string old = *morvel_base::files::read_file(path, kMaxFileBytes);
  fs::create_directory(folder.path() / "output-journal.tmp");
  // A folder that holds something can't be replaced by the temporary file, so the save fails
  // although the change itself is allowed.
  std::ofstream(folder.path() / "output-journal.tmp" / "inside") << "x";
  const Journal before = journal;
  const Result<void> refused =
      write_ahead(journal, path, [](Journal& copy) { return copy.mark_attempt(kA, 0); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Verzendregistratie niet opgeslagen; niets versturen");
  // The attempt isn't in memory either. The caller must see the error and send nothing, for a
  // packet sent now would have no record.
  EXPECT_EQ(journal, before);
  EXPECT_EQ(*morvel_base::files::read_file(path, kMaxFileBytes), old);
}

// --- Saving the marks of a packet ---

using morvel_base::files::FolderSync;

// A change of a journal, and how its save treats the rename.
struct SyncCase {
  // Both tests below run these cases: one checks the choice itself, the other what the choice
  // means for the file and for a restart.
  std::string_view name;
  std::vector<Job> start;
  std::optional<std::string> last_selection_event;
  std::function<Result<void>(Journal&)> change;
  FolderSync expected;
};

// Skip is expected only where the job is in flight both before and after the change. The attempt
// on a cancelled job shows why: a restart would leave the old file at "cancelled" but make the new
// one "uncertain", so the file may not lag behind.
std::vector<SyncCase> sync_cases() {
  const auto attempt = [](std::size_t position) {
    return [=](Journal& j) { return j.mark_attempt(kA, position); };
  };
  return {
      {"first attempt of a queued job", {job(kA, kQueued)}, {}, attempt(0), FolderSync::Skip},
      {"next attempt", {job(kA, kRunning, 2, 2)}, {}, attempt(2), FolderSync::Skip},
      {"packet sent",
       {job(kA, kRunning, 3, 2)},
       {},
       [](Journal& j) { return j.mark_packet_sent(kA, 2); },
       FolderSync::Skip},
      {"attempt beside finished jobs and a selection event",
       {job(kB, kSent, 5, 5), job(kA, kRunning, 1, 1)},
       std::string(kEvent),
       attempt(1),
       FolderSync::Skip},
      {"attempt of a job output stopped",
       {job(kA, kCancelled, 2, 2)},
       {},
       attempt(2),
       FolderSync::Wait},
      {"execute",
       {job(kA, kPrepared)},
       {},
       [](Journal& j) { return j.queue_prepared(kA, kGeneration, kStamp, "song-1"); },
       FolderSync::Wait},
      {"automatic selection",
       {job(kB, kRunning, 1, 1)},
       {},
       [](Journal& j) { return j.queue_automatic(automatic_job(kA, kEvent), kEvent); },
       FolderSync::Wait},
      {"automatic selection without packets",
       {job(kB, kSent, 5, 5)},
       {},
       [](Journal& j) { return j.queue_automatic(automatic_job(kA, kEvent, 0), kEvent); },
       FolderSync::Wait},
      {"all sent",
       {job(kA, kRunning, 5, 5)},
       {},
       [](Journal& j) { return j.mark_sent(kA); },
       FolderSync::Wait},
      {"failure",
       {job(kA, kRunning, 3, 2)},
       {},
       [](Journal& j) {
         // The job ends here, so a restart from the older file would report "uncertain" with the
         // restart's sentence and lose the reason given now.
         j.stop_job(kA, kStopReason);
         return Result<void>();
       },
       FolderSync::Wait},
      {"output off",
       {job(kA, kRunning, 3, 2)},
       {},
       [](Journal& j) {
         j.end_open_jobs("Uitvoer gestopt; niet automatisch herhaald");
         return Result<void>();
       },
       FolderSync::Wait},
      {"prepare",
       {job(kB, kPrepared)},
       {},
       [](Journal& j) { return j.add_prepared(job(kA, kPrepared)); },
       FolderSync::Wait},
      {"cancel",
       {job(kA, kPrepared)},
       {},
       [](Journal& j) { return j.cancel_prepared(kA); },
       FolderSync::Wait},
      {"nothing changed",
       {job(kA, kRunning, 1, 1)},
       {},
       [](Journal&) { return Result<void>(); },
       FolderSync::Wait},
  };
}

TEST(JournalFolderSync, OnlyMovesOfJobsInFlightLeaveTheRenameToTheSystem) {
  for (const SyncCase& c : sync_cases()) {
    SCOPED_TRACE(c.name);
    const Journal before(c.start, c.last_selection_event);
    Journal after = before;
    // A refused change would leave both journals equal and so test the "nothing changed" case
    // under another name.
    ASSERT_TRUE(c.change(after).has_value());
    EXPECT_EQ(folder_sync_for(before, after), c.expected);
  }
}

// A change noted in flight stays in memory only where a restart could not tell it from the
// file: loading the file then settles every job as loading the changed journal would. Every
// other change is in the file at once.
TEST(JournalFolderSync, ANoteInFlightLeavesTheFileBehindOnlyWhereARestartSettlesTheSame) {
  const morvel_test_support::TempFolder folder("morvel-journal-note");
  const fs::path path = folder.path() / "output-journal.json";
  const fs::path changed = folder.path() / "changed" / "output-journal.json";
  for (const SyncCase& c : sync_cases()) {
    SCOPED_TRACE(c.name);
    Journal journal(c.start, c.last_selection_event);
    ASSERT_TRUE(journal.save(path).has_value());
    const std::string before = *morvel_base::files::read_file(path, kMaxFileBytes);
    // The change runs on this copy first, which gives the state that note_in_flight must reach in
    // memory whether or not it writes.
    Journal expected = journal;
    ASSERT_TRUE(c.change(expected).has_value());

    ASSERT_TRUE(note_in_flight(journal, path, c.change).has_value());
    EXPECT_EQ(journal, expected);
    const std::string now = *morvel_base::files::read_file(path, kMaxFileBytes);
    if (c.expected == FolderSync::Wait) {
      EXPECT_EQ(now, expected.text());
      continue;
    }
    // The save was put off: memory is one change ahead and the file still holds the state from
    // before it.
    EXPECT_EQ(now, before);
    ASSERT_TRUE(Journal(expected).save(changed).has_value());
    // Loading rewrites both files, so the file had to be read for the comparison above before this
    // point.
    const Result<Journal> restarted = Journal::load(path);
    const Result<Journal> restarted_changed = Journal::load(changed);
    ASSERT_TRUE(restarted.has_value() && restarted_changed.has_value());
    // Only phases and the event are compared, as the counters may differ. After a first attempt
    // the old file says 0 attempted and the new one 1, yet both settle as "uncertain".
    EXPECT_EQ(phases_of(*restarted), phases_of(*restarted_changed));
    EXPECT_EQ(restarted->last_selection_event(), restarted_changed->last_selection_event());
  }
}

// The file is written from texts kept with the jobs; whatever the changes, it must always be
// what writing the journal afresh gives, and read back as the jobs in memory.
TEST(JournalTexts, EverySaveOfALongRandomRunIsWhatAFreshWriteGives) {
  const morvel_test_support::TempFolder folder("morvel-journal-random");
  const fs::path path = folder.path() / "output-journal.json";
  // The constant seed gives the same run each time, so a failing step, named by the trace, can be
  // reproduced.
  std::mt19937 random(20261215);
  // Gives a number from 0 up to but not including `bound`, which must be at least 1. `below(4) ==
  // 0` is thus true one time in four.
  const auto below = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  Journal journal;
  // Each step reads the old file before it changes anything, so one has to exist before the first.
  ASSERT_TRUE(journal.save(path).has_value());
  std::size_t made = 0;
  std::vector<std::string> phases_seen;
  const auto new_job = [&](std::string_view phase) {
    // `made` is raised before it is used, so ids start at 1 and id 0 never belongs to a job. A job
    // gets 0 to 8 packets, so jobs with nothing to send occur as well.
    Job made_job = job(numbered_id(++made), phase, 0, 0, below(9));
    made_job.title = "Nummer " + std::to_string(made);
    for (std::size_t i = 0; i < made_job.packets.size(); ++i) {
      // The position and job number make the packets differ, so text kept for the wrong job or
      // packet would show up in the comparison. The remainder keeps the last value below 128.
      made_job.packets[i].bytes = {0xB0, static_cast<std::uint8_t>(i),
                                   static_cast<std::uint8_t>(made % 128)};
    }
    return made_job;
  };
  for (std::size_t step = 0; step < 1500; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Mostly a job of the journal, above all the newest one in flight as the executor works on
    // it; now and then one that isn't there.
    std::string id = numbered_id(0);
    const auto kept = journal.jobs();
    // One time in ten the id stays at 0, which no job has, to reach the refusals for unknown jobs.
    if (!kept.empty() && below(10) != 0) {
      id = kept[below(kept.size())].id;
      // Goes from newest to oldest and takes an open job three times out of four. If none is
      // taken, the job picked at random above remains.
      for (std::size_t i = kept.size(); i > 0; --i) {
        if ((kept[i - 1].phase == kQueued || kept[i - 1].phase == kRunning) && below(4) != 0) {
          id = kept[i - 1].id;
          break;
        }
      }
    }
    const Job* current = journal.find(id);
    // Taken before the change is built, as the changes below copy these numbers. They hold no
    // pointer into the journal, which may be replaced before the change runs.
    const std::size_t attempted = current != nullptr ? current->attempted : 0;
    const std::size_t sent = current != nullptr ? current->sent : 0;
    Change change;
    // Mostly the marks of packets, as a show makes them.
    switch (below(22)) {
      case 0:
        change = [job = new_job(kPrepared)](Journal& j) { return j.add_prepared(job); };
        break;
      case 1:
      case 2:
        // A wrong generation one time in four mixes stale refusals with the real ones that arise
        // when the job is not prepared.
        change = [id, stale = below(4) == 0](Journal& j) {
          return j.queue_prepared(id, kGeneration + (stale ? 1 : 0), kStamp, "song-1");
        };
        break;
      case 3:
        change = [id](Journal& j) { return j.cancel_prepared(id); };
        break;
      case 4: {
        // `made` already counts this job when its event is chosen. With made at 7 the event is
        // number 500007; the repeat is 500006, which was used if job 6 was automatic too. The
        // offset keeps events apart from the ids of at most 1500 jobs.
        Job automatic = new_job(kQueued);
        // Now and then a selection that was handled already.
        const std::string event =
            below(5) == 0 ? numbered_id(made - 1 + 500'000) : numbered_id(made + 500'000);
        automatic.automatic_event = event;
        change = [automatic, event](Journal& j) { return j.queue_automatic(automatic, event); };
        break;
      }
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
        // The first packet not yet confirmed is the next to attempt. Once everything is sent this
        // position lies past the packets, so the refusal is exercised too.
        change = [id, sent](Journal& j) { return j.mark_attempt(id, sent); };
        break;
      case 12:
      case 13:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
        // Confirms the packet attempted last: with 3 attempted that is position 2. With nothing
        // attempted it tries position 0, a confirmation before its attempt.
        change = [id, attempted](Journal& j) {
          return j.mark_packet_sent(id, attempted > 0 ? attempted - 1 : 0);
        };
        break;
      case 19:
        change = [id](Journal& j) { return j.mark_sent(id); };
        break;
      case 20:
        change = [id](Journal& j) {
          j.stop_job(id, kStopReason);
          return Result<void>();
        };
        break;
      default:
        // A restart loads the file and goes on with the settled journal, so texts built by loading
        // get mixed with texts built by changes. The change is then empty, but write_ahead still
        // runs.
        if (below(4) == 0) {
          const Result<Journal> restarted = Journal::load(path);  // A restart.
          ASSERT_TRUE(restarted.has_value()) << restarted.error();
          journal = *restarted;
          change = [](Journal&) { return Result<void>(); };
        } else {
          change = [](Journal& j) {
            j.end_open_jobs("Uitvoer gestopt; niet automatisch herhaald");
            return Result<void>();
          };
        }
        break;
    }
    // Must come after the switch, because a restart there changes both the journal and the file.
    const Journal before = journal;
    const std::string old = *morvel_base::files::read_file(path, kMaxFileBytes);
    // Refusals are expected often in a random run and are no failure in themselves; they must just
    // leave no trace.
    if (!write_ahead(journal, path, change).has_value()) {
      ASSERT_EQ(journal, before);
      ASSERT_EQ(*morvel_base::files::read_file(path, kMaxFileBytes), old);
    }
    // Written afresh, job by job.
    const auto jobs = journal.jobs();
    std::string fresh = R"({"jobs":[)";
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Builds each job's text from its fields at this moment, so a kept text that was not renewed
      // after a change makes the comparison fail at that very step.
      fresh += (i > 0 ? "," : "") + text_of_job(jobs[i]);
    }
    fresh += "]";
    if (journal.last_selection_event().has_value()) {
      // An event is a UUID, so it needs no escaping between the quotes.
      fresh += R"(,"last_selection_event":")" + *journal.last_selection_event() + "\"";
    }
    fresh += "}";
    const std::string saved = *morvel_base::files::read_file(path, kMaxFileBytes);
    ASSERT_EQ(saved, fresh);
    const boost::json::value parsed = boost::json::parse(saved);
    const boost::json::array& read_back = parsed.at("jobs").as_array();
    ASSERT_EQ(read_back.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      // Reads the jobs one by one instead of loading the journal, since Journal::load would settle
      // the open ones and rewrite the file under test.
      const Result<Job> read = Job::from_json(read_back[i]);
      ASSERT_TRUE(read.has_value());
      ASSERT_EQ(*read, jobs[i]);
      if (std::find(phases_seen.begin(), phases_seen.end(), jobs[i].phase) == phases_seen.end()) {
        phases_seen.push_back(jobs[i].phase);
      }
    }
  }
  // The run went through every phase.
  std::sort(phases_seen.begin(), phases_seen.end());
  // Guards the test itself: if the odds above are changed so that a phase no longer occurs, the
  // run would prove less without anything else failing.
  EXPECT_EQ(phases_seen, (std::vector<std::string>{"cancelled", "failed", "prepared", "queued",
                                                   "running", "sent", "uncertain"}));
}

// --- The status ---

TEST(JournalSummary, ShowsTheEightNewestJobsNewestFirst) {
  EXPECT_TRUE(Journal().summarize_jobs().empty());
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 10; ++i) {
    jobs.push_back(job(numbered_id(i), kSent, 5, 5));
  }
  // The newest job differs from the rest in each field the status shows, apart from title and
  // total, so a mix-up with an older job would be visible.
  jobs[9] = automatic_job(numbered_id(9), kEvent);
  jobs[9].phase = kUncertain;
  jobs[9].attempted = 3;
  jobs[9].sent = 2;
  jobs[9].error = "Uitvoer gestopt; niet automatisch herhaald";
  const Journal journal(std::move(jobs));
  const boost::json::array summaries = journal.summarize_jobs();
  ASSERT_EQ(summaries.size(), 8u);
  // The summary gives counts instead of the packets: "total" is the number of packets, 5 here, and
  // "automatic" tells whether the job has an event without naming it.
  EXPECT_EQ(morvel_base::json::record_text(summaries[0]),
            R"({"attempted":3,"automatic":true,"error":"Uitvoer gestopt; niet automatisch )"
            R"(herhaald","id":")" +
                numbered_id(9) + R"(","phase":"uncertain","sent":2,"title":"Intro","total":5})");
  // Of the jobs 0 to 9 the status holds 9 down to 2; the two oldest are left out.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(summaries[i].at("id").as_string(), numbered_id(9 - i));
  }
  EXPECT_FALSE(summaries[1].at("automatic").as_bool());
}

}  // namespace
}  // namespace morvel_output::journal
