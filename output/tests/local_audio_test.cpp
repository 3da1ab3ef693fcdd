/*
 * Exercises the sample download and playback Runtime against a temporary folder, with a recording
 * player and a scripted fetcher in place of device and network. The fixture builds a Runtime over
 * the folder, a test prepares files or fetch hooks, starts download(), polls status() until the
 * run is over, and then compares the reported counts and sentences with what lies on disk. Player
 * and fetcher are shared between fixture and Runtime, so a test can script them beforehand and
 * read their records afterwards. Helpers judge the folder from outside, by file name and by the
 * saved flags.
 */
#include "output/src/local_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/src/sha256.h"
#include "base/src/threads.h"
#include "output/tests/stand_in_samples.h"
#include "test_support/temp_folder.h"

namespace morvel_output::local_audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_output::testing::Bytes;
using morvel_output::testing::RecordingPlayer;
using morvel_output::testing::stand_in_wav;
using morvel_output::testing::StandInFetch;

// The stream is flushed and closed when it goes out of scope, so the bytes are in the file before
// the caller goes on to start a Runtime or a download over it.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The names in `folder` that are not catalogued samples: leftovers of a download.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> out;
  // With the error_code overload a folder that does not exist gives an empty list instead of an
  // exception.
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
    if (find_clip(entry.path().filename().string()) == nullptr) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

// Gives the saved flags in the order of the status list. The tests compare them by position with
// the catalogue, so flag 1 is taken as the answer for file(1).
std::vector<bool> saved(const Runtime& runtime) {
  std::vector<bool> out;
  const auto status = runtime.status();
  EXPECT_TRUE(status.has_value());
  for (const bj::value& file : status->at("files").as_array()) {
    out.push_back(file.at("saved").as_bool());
  }
  return out;
}

TEST(SampleCatalog, HoldsTenStandInRecordingsWithTheirSizesAndDigests) {
  const std::vector<Clip>& clips = catalog();
  ASSERT_EQ(clips.size(), 10u);
  EXPECT_NE(catalog_text().find("\r\n"), std::string_view::npos);
  for (std::size_t index = 0; index < clips.size(); ++index) {
    SCOPED_TRACE(clips[index].file);
    const Bytes wav = stand_in_wav(index);
    EXPECT_EQ(clips[index].bytes, wav.size());
    EXPECT_EQ(clips[index].sha256,
              morvel_base::sha256::to_hex(morvel_base::sha256::digest(std::span(wav))));
    EXPECT_TRUE(clips[index].file.starts_with("MVL_") && clips[index].file.ends_with(".wav"));
  }
}

// Gives each test its own temporary folder, player and fetcher. No Runtime is held here: a test
// makes one when its files are in place, and may make several over the same folder.
class LocalAudioTest : public ::testing::Test {
 protected:
  fs::path file(std::size_t index) const { return samples_ / catalog()[index].file; }

  // A runtime on the folder with the recording player and the stand-in fetcher.
  std::unique_ptr<Runtime> runtime() {
    auto made = std::make_unique<Runtime>(samples_);
    made->set_player(player_);
    made->set_fetch(fetch_);
    return made;
  }
  // Waits (at most 10 s) until no download runs; the status then.
  static bj::value finished(const Runtime& runtime) {
    // The download runs beside the test, so its end is found by polling. Only the "download" part
    // of the status is returned. After the time limit the result is null, and a caller's at() on
    // it throws, which also fails the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const auto status = runtime.status();
      if (status.has_value() && !status->at("download").at("busy").as_bool()) {
        return status->at("download");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the download did not end";
    return nullptr;
  }

  const morvel_test_support::TempFolder temp_{"samples"};
  // Built from temp_.path(), so it must stay declared after temp_. The subfolder itself is not
  // created here, which lets a test check that nothing was made or put a link in its place.
  const fs::path samples_ = temp_.path() / "samples";
  const std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
  const std::shared_ptr<StandInFetch> fetch_ = std::make_shared<StandInFetch>();
};

TEST_F(LocalAudioTest, WithoutAPlayerRefusesDownloadsAndPlaybackAndStopsQuietly) {
  Runtime runtime(samples_);
  runtime.set_fetch(fetch_);
  const auto status = runtime.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("supported"), false);
  EXPECT_EQ(status->at("player"),
            (bj::value(bj::object{{"available", false}, {"busy", false}, {"playing", false}})));
  EXPECT_EQ(status->at("files").as_array().size(), 10u);
  // The fetcher is set at this point, so the refusal comes from the missing player alone.
  EXPECT_EQ(runtime.download().error(), kNoDeviceDownload);
  // The name is judged before the player: an uncatalogued name is reported as unknown even without
  // a device, while the catalogued one below gets as far as the player check.
  EXPECT_EQ(runtime.play("MVL_AAAAAA.wav").error(), kUnknownSample);
  EXPECT_EQ(runtime.play(catalog()[0].file).error(), kNoDevicePlayer);
  EXPECT_TRUE(runtime.stop().has_value());
  EXPECT_FALSE(fs::exists(samples_));  // Nothing was made.

  runtime.set_player(player_);
  runtime.set_fetch(nullptr);
  EXPECT_EQ(runtime.download().error(), kNoFetcher);
}

TEST_F(LocalAudioTest, DownloadsEveryFileIntoTheFolderAndCountsThem) {
  const auto audio = runtime();
  ASSERT_TRUE(audio->download().has_value());
  const bj::value download = finished(*audio);
  std::uint64_t total = 0;
  for (const Clip& clip : catalog()) {
    total += clip.bytes;
  }
  // The whole object is compared, so an extra or missing key fails too. "bytes" must equal the sum
  // of the catalogue sizes.
  EXPECT_EQ(download,
            (bj::value(bj::object{
                {"busy", false}, {"bytes", total}, {"done", 10}, {"error", ""}, {"total", 10}})));
  EXPECT_EQ(saved(*audio), std::vector<bool>(10, true));
  EXPECT_EQ(fetch_->fetched().size(), 10u);
  EXPECT_TRUE(strays(samples_).empty());
  for (std::size_t index = 0; index < 10; ++index) {
    EXPECT_TRUE(valid(file(index), catalog()[index]));
  }
}

TEST_F(LocalAudioTest, KeepsIntactFilesAndReplacesADamagedOne) {
  fs::create_directories(samples_);
  write_bytes(file(0), stand_in_wav(0));
  Bytes damaged = stand_in_wav(1);
  // Flipping one bit leaves the size as it was, so only the digest can tell this file from the
  // intact one.
  damaged[100] ^= 0x01;
  write_bytes(file(1), damaged);
  // A link never counts, even to a correct copy.
  write_bytes(temp_.path() / "copy.wav", stand_in_wav(2));
  fs::create_symlink(temp_.path() / "copy.wav", file(2));

  const auto audio = runtime();
  EXPECT_EQ(saved(*audio), (std::vector<bool>{true, false, false, false, false, false, false, false,
                                              false, false}));
  ASSERT_TRUE(audio->download().has_value());
  // Files that were kept count as done as well: 1 kept and 9 fetched make 10.
  EXPECT_EQ(finished(*audio).at("done"), 10);
  const std::vector<std::string> fetched = fetch_->fetched();
  EXPECT_EQ(fetched.size(), 9u);
  // Clip 0 is intact and skipped, so the first fetch is for clip 1.
  EXPECT_EQ(fetched.front(), catalog()[1].file);
  EXPECT_TRUE(valid(file(1), catalog()[1]));
  EXPECT_TRUE(valid(file(2), catalog()[2]));
  // The download must replace the link itself with a regular file, not write through it into
  // copy.wav.
  EXPECT_FALSE(fs::is_symlink(file(2)));

  // All intact: nothing is fetched again.
  ASSERT_TRUE(audio->download().has_value());
  EXPECT_EQ(finished(*audio).at("done"), 10);
  EXPECT_EQ(fetch_->fetched().size(), 9u);
}

// Each case spoils clip 2 in another way. Excess bytes have a sentence of their own, whereas a
// short file and one with changed content share the failed check.
TEST_F(LocalAudioTest, RefusesAWrongSizeOrDigestAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<Bytes(Bytes)> change;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"one byte too many",
       [](Bytes b) {
         b.push_back(0);
         return b;
       },
       kTooLong},
      {"one byte short",
       [](Bytes b) {
         b.pop_back();
         return b;
       },
       kCheckFailed},
      {"same size, other content",
       [](Bytes b) {
         b[60] ^= 0x40;
         return b;
       },
       kCheckFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the folder makes sure that the two files counted as saved below were
    // fetched in this case.
    fs::remove_all(samples_);
    fetch_->replace(catalog()[2].file, c.change(stand_in_wav(2)));
    const auto audio = runtime();
    ASSERT_TRUE(audio->download().has_value());
    const bj::value download = finished(*audio);
    EXPECT_EQ(download.at("error").as_string(), c.sentence);
    // Clips 0 and 1 are finished before clip 2 fails, and the run ends there: later clips stay
    // unsaved although their recordings are fine.
    EXPECT_EQ(download.at("done"), 2);
    EXPECT_EQ(saved(*audio), (std::vector<bool>{true, true, false, false, false, false, false,
                                                false, false, false}));
    EXPECT_FALSE(fs::exists(file(2)));
    EXPECT_TRUE(strays(samples_).empty());
  }
}

TEST_F(LocalAudioTest, AFetcherSentenceEndsTheDownloadUnchanged) {
  fetch_->refuse(catalog()[0].file, "Geen verbinding met de online bibliotheek");
  const auto audio = runtime();
  ASSERT_TRUE(audio->download().has_value());
  EXPECT_EQ(finished(*audio).at("error").as_string(), "Geen verbinding met de online bibliotheek");
  // The refused request is the only one recorded, so the download does not go on to clip 1 after
  // an error.
  EXPECT_EQ(fetch_->fetched().size(), 1u);
}

TEST_F(LocalAudioTest, RefusesASamplesFolderThatIsALink) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", samples_);
  const auto audio = runtime();
  ASSERT_TRUE(audio->download().has_value());
  EXPECT_EQ(finished(*audio).at("error").as_string(), kLinkedFolder);
  // The refusal has to come before any write, otherwise files would appear in the folder the link
  // points to.
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
  EXPECT_TRUE(fetch_->fetched().empty());
}

TEST_F(LocalAudioTest, ACancelInsideAFileRemovesItsPartAndBetweenFilesKeepsTheFinishedOnes) {
  std::unique_ptr<Runtime> audio = runtime();
  Runtime* running = audio.get();
  // A pause that comes while the second read of clip 3 is due.
  fetch_->hook(catalog()[3].file, [running](std::size_t reads) {
    // After one read the file is begun but incomplete, so the stop falls inside it and its partial
    // data must go. Clips 0 to 2 remain, hence 3 done.
    if (reads == 1) {
      running->raise_download_generation();
    }
  });
  ASSERT_TRUE(audio->download().has_value());
  bj::value download = finished(*audio);
  EXPECT_EQ(download.at("error").as_string(), kStoppedInside);
  EXPECT_EQ(download.at("done"), 3);
  EXPECT_FALSE(fs::exists(file(3)));
  EXPECT_TRUE(strays(samples_).empty());

  // A pause that comes with the last read of clip 5: the file is whole, the next is not begun.
  fetch_->hook(catalog()[3].file, nullptr);
  // Rounds up to the number of 1000-byte reads: 2500 bytes would give 3499 / 1000 = 3, and 2000
  // bytes 2999 / 1000 = 2.
  const std::size_t reads_of_5 = (catalog()[5].bytes + 999) / 1000;
  fetch_->hook(catalog()[5].file, [running, reads_of_5](std::size_t reads) {
    if (reads == reads_of_5) {
      running->raise_download_generation();
    }
  });
  // Raising the generation ends only the run in progress; a new download() starts normally and
  // picks up the kept files.
  ASSERT_TRUE(audio->download().has_value());
  download = finished(*audio);
  EXPECT_EQ(download.at("error").as_string(), kStoppedBetween);
  // Clips 0 to 2 were kept and 3 to 5 are fetched now, which makes 6.
  EXPECT_EQ(download.at("done"), 6);
  EXPECT_TRUE(valid(file(5), catalog()[5]));
  EXPECT_FALSE(fs::exists(file(6)));
}

TEST_F(LocalAudioTest, ASecondDownloadWhileOneRunsIsRefused) {
  std::mutex gate;
  gate.lock();  // Held until the test checked the second request.
  // The hook blocks the fetch of the first clip on the gate, so the download is certain to be busy
  // during the checks. After the unlock each call passes straight through.
  fetch_->hook(catalog()[0].file, [&gate](std::size_t) { const std::lock_guard passing(gate); });
  const auto audio = runtime();
  ASSERT_TRUE(audio->download().has_value());
  EXPECT_EQ(audio->download().error(), kAlreadyDownloading);
  EXPECT_EQ(audio->status()->at("download").at("busy"), true);
  gate.unlock();
  EXPECT_EQ(finished(*audio).at("error").as_string(), "");
}

// A named pipe is never waited on: it counts as a missing sample, at the start and when
// played, and the download puts the real file in its place.
TEST_F(LocalAudioTest, APipeNamedLikeASampleCountsAsMissingAndIsReplaced) {
  fs::create_directories(samples_);
  ASSERT_EQ(::mkfifo(file(0).c_str(), 0600), 0);
  // Started on another thread because opening a pipe for reading can block until a writer comes.
  // The time limit turns such a hang into a failure; get() alone would wait forever.
  std::future<std::unique_ptr<Runtime>> starting =
      std::async(std::launch::async, [this] { return runtime(); });
  if (starting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the start waits for a writer of the pipe";
    // A writer that comes and goes lets the waiting open through to an empty read, so that
    // the test ends with its failure.
    while (starting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      ::close(::open(file(0).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }
  const std::unique_ptr<Runtime> audio = starting.get();
  EXPECT_FALSE(saved(*audio)[0]);
  EXPECT_EQ(audio->play(catalog()[0].file).error(), kSampleMissing);
  ASSERT_TRUE(audio->download().has_value());
  EXPECT_EQ(finished(*audio).at("error").as_string(), "");
  // symlink_status does not follow links, so the entry itself must now be a regular file.
  EXPECT_EQ(fs::symlink_status(file(0)).type(), fs::file_type::regular);
  EXPECT_TRUE(valid(file(0), catalog()[0]));
  EXPECT_TRUE(saved(*audio)[0]);
}

using LocalAudioDeathTest = LocalAudioTest;

// In a child of its own, so that a starter ending the program ends only the child.
TEST_F(LocalAudioDeathTest, ADownloadWhoseThreadCannotStartAnswersItsSentence) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing in a bare
  // fork, which matters as this code starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Returns the child's exit code: 0 when all went well, otherwise 2, 3 or 4 to show which step
  // failed.
  const auto refused_then_served = [this]() -> int {
    const auto audio = runtime();
    {
      // The refusal lasts until the end of this block, so the download() after it can start its
      // thread.
      const morvel_base::threads::ScopedThreadRefusal no_thread("morvel-sample-download");
      const morvel_base::Result<void> refused = audio->download();
      if (refused.has_value()) {
        return 2;
      }
      // EXPECT_EXIT matches its pattern against the child's stderr, so the sentence has to be
      // printed there.
      std::fprintf(stderr, "%s\n", refused.error().c_str());
      if (audio->status()->at("download").at("busy") != false) {
        return 3;  // Left busy, no later download could start.
      }
    }
    if (!audio->download().has_value() || finished(*audio).at("done") != 10) {
      return 4;
    }
    return 0;
  };
  EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
              "Sampledownload kon niet starten");
}

TEST_F(LocalAudioTest, PlaysOnlyIntactCatalogueFilesAndWhileNothingPlays) {
  const auto audio = runtime();
  ASSERT_TRUE(audio->download().has_value());
  (void)finished(*audio);
  const auto played = audio->play(catalog()[0].file);
  ASSERT_TRUE(played.has_value()) << played.error();
  EXPECT_EQ(player_->played(), std::vector<std::string>{catalog()[0].file + " nachtwacht_intro"});

  player_->set_playing(true);
  EXPECT_EQ(audio->play(catalog()[1].file).error(), kStopFirst);
  // Without this stop the next play() could be refused because something plays, and not because
  // the file is missing.
  ASSERT_TRUE(audio->stop().has_value());

  // The file goes after a successful download, so play() and status() must look at the folder
  // again and not rely on the earlier result.
  fs::remove(file(1));
  EXPECT_EQ(audio->play(catalog()[1].file).error(), kSampleMissing);
  EXPECT_FALSE(saved(*audio)[1]);
  EXPECT_EQ(audio->play("../library.json").error(), kUnknownSample);
}

}  // namespace
}  // namespace morvel_output::local_audio
