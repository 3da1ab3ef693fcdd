#include "app/src/sample_download.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "output/src/local_audio.h"
#include "output/tests/stand_in_samples.h"
#include "test_support/https_stand_in.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::sample_download {
namespace {

using morvel_test_support::announced_answer;
using morvel_test_support::chunked_answer;
using morvel_test_support::closed_port;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
namespace local_audio = morvel_output::local_audio;

// An optional because that is what fetch takes, with none for a device without a link. The tests
// dereference it for the expected header, so it must hold a value.
const std::optional<std::string> kToken = std::string("morvel-sync-1-") + std::string(64, 'a');

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Reads `stream` to its end in pieces of at most `piece` bytes; the read's sentence on failure.
Result<std::string> read_all(ByteStream& stream, std::size_t piece) {
  std::string body;
  // One buffer serves the whole loop. A read may fill less of it than its size, so just the first
  // `got` bytes belong to this round and the rest is left over from earlier ones.
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    const std::size_t got = TRY(stream.read(buffer));
    if (got == 0) {
      return body;
    }
    body.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

class SampleDownload : public ::testing::Test {
 protected:
  void SetUp() override { stand_in_.emplace(folder_); }

  Transport transport() const { return Transport{stand_in_->port(), stand_in_->ca_file()}; }
  HttpsStandIn& stand_in() { return *stand_in_; }
  // The index 2 here and in wav() must stay the same, as the body has to fit this entry's size and
  // digest.
  static const Clip& clip() { return local_audio::catalog()[2]; }
  static std::string wav() { return text_of(morvel_output::testing::stand_in_wav(2)); }

  const morvel_test_support::TempFolder temp_{"sample-download"};  // Outlives the stand-in.
  const std::filesystem::path folder_ = temp_.path();
  std::optional<HttpsStandIn> stand_in_;
};

TEST_F(SampleDownload, StreamsTheFileWithTheBearerAndAnUnencodedBody) {
  stand_in().set_answer(http_answer("200 OK", wav(), "Content-Type: audio/wav\r\n"));
  Result<std::unique_ptr<ByteStream>> stream = fetch(clip(), kToken, transport());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const Result<std::string> body = read_all(**stream, 4096);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, wav());

  const auto requests = stand_in().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/bandapp/v1/samples/" + clip().file);
  EXPECT_EQ(requests[0].host, "app.morvel.nl");
  EXPECT_EQ(requests[0].authorization, "Bearer " + *kToken);
  EXPECT_EQ(requests[0].accept, "audio/wav");
  // With another coding the bytes on the wire would not be the file's own, and their count could
  // not be held against the catalogue's size.
  EXPECT_EQ(requests[0].accept_encoding, "identity");
}

TEST_F(SampleDownload, ALongBodyComesInAsTheReaderTakesIt) {
  // Far more than libcurl hands over at once, read in small pieces, without a stated length:
  // the transfer pauses and resumes many times and loses or repeats nothing.
  std::string body;
  // Counting numbers instead of a repeated letter make a lost or doubled piece visible in the
  // text. The loop ends after "444444,", which brings 2,999,998 bytes to 3,000,005.
  for (int i = 0; body.size() < 3'000'000; ++i) {
    body += std::to_string(i) + ",";
  }
  stand_in().set_answer(chunked_answer(body));
  Result<std::unique_ptr<ByteStream>> stream = fetch(clip(), kToken, transport());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const Result<std::string> read = read_all(**stream, 1000);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->size(), body.size());
  // Compared as a truth value, so that a mismatch does not print both bodies of three million
  // bytes; the sizes above already tell a loss from a repeat.
  EXPECT_TRUE(*read == body);
}

TEST_F(SampleDownload, EachStatusHasItsSentence) {
  const auto generic = [](int status) {
    return std::string(kStatusPrefix) + std::to_string(status) + std::string(kStatusSuffix);
  };
  struct Case {
    std::string_view name;
    std::string answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"401", http_answer("401 Unauthorized", "nee"), std::string(kRevoked)},
      {"403", http_answer("403 Forbidden", ""), std::string(kRevoked)},
      {"404", http_answer("404 Not Found", "weg"), std::string(kNotReady)},
      {"503", http_answer("503 Service Unavailable", ""), std::string(kNotReady)},
      {"402 is no pairing problem", http_answer("402 Payment Required", ""), generic(402)},
      {"500", http_answer("500 Internal Server Error", "kapot"), generic(500)},
      // Not followed: the stand-in would have seen a second request.
      {"302", http_answer("302 Found", "", "Location: https://app.morvel.nl/elders.wav\r\n"),
       generic(302)},
      {"200 one byte more announced", announced_answer(clip().bytes + 1, wav()),
       std::string(kWrongSize)},
      {"200 one byte less announced", announced_answer(clip().bytes - 1, wav()),
       std::string(kWrongSize)},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().set_answer(c.answer);
    const Result<std::unique_ptr<ByteStream>> stream = fetch(clip(), kToken, transport());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.sentence);
    EXPECT_EQ(stand_in().requests().size(), ++sent);
  }
}

TEST_F(SampleDownload, NothingIsAskedWithoutALinkOrForAFileOutsideTheCatalogue) {
  stand_in().set_answer(http_answer("200 OK", wav()));
  Clip other_size = clip();
  other_size.bytes += 1;
  Clip other_digest = clip();
  // Picks a digit that differs from the one there: '0' becomes '1' and anything else becomes '0',
  // so the digest is wrong whatever the catalogue holds.
  other_digest.sha256[0] = other_digest.sha256[0] == '0' ? '1' : '0';
  Clip unknown = clip();
  unknown.file = "MVL_ZZZZZZ.wav";
  struct Case {
    std::string_view name;
    Clip clip;
    std::optional<std::string> token;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"no token", clip(), std::nullopt, kNotLinked},
      {"other size", other_size, kToken, kUnknownFile},
      {"other digest", other_digest, kToken, kUnknownFile},
      {"unknown file", unknown, kToken, kUnknownFile},
      {"path in the name", Clip{"../" + clip().file, clip().label, clip().bytes, clip().sha256},
       kToken, kUnknownFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::unique_ptr<ByteStream>> stream = fetch(c.clip, c.token, transport());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.sentence);
  }
  EXPECT_TRUE(stand_in().requests().empty());

  // The label is not compared.
  Clip relabelled = clip();
  relabelled.label = "Ander label";
  EXPECT_TRUE(fetch(relabelled, kToken, transport()).has_value());
}

TEST_F(SampleDownload, NoAnswerIsNoConnection) {
  // A good answer lies ready, so a failure here comes from the connection and not from what the
  // server said.
  stand_in().set_answer(http_answer("200 OK", wav()));
  struct Case {
    std::string_view name;
    Transport transport;
  };
  const Case cases[] = {
      {"nothing listens", Transport{closed_port(), stand_in().ca_file()}},
      // The stand-in's certificate is not one the system trusts.
      {"untrusted certificate", Transport{stand_in().port(), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::unique_ptr<ByteStream>> stream = fetch(clip(), kToken, c.transport);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), kUnreachable);
  }
}

TEST_F(SampleDownload, ABodyCutShortFailsItsRead) {
  const std::string body = wav();
  // Announces the full catalogue size and sends half of it. The announced length is right, so
  // fetch itself succeeds and the shortfall first shows when the stream is read.
  stand_in().set_answer(announced_answer(clip().bytes, body.substr(0, body.size() / 2)));
  Result<std::unique_ptr<ByteStream>> stream = fetch(clip(), kToken, transport());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const Result<std::string> read = read_all(**stream, 4096);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), local_audio::kBrokenOff);
}

TEST_F(SampleDownload, TheOutputEngineStoresAFetchedFile) {
  // Every other catalogued file lies there intact, so the engine asks for this one only.
  const std::filesystem::path samples = folder_ / "samples";
  std::filesystem::create_directories(samples);
  for (std::size_t index = 0; index < local_audio::catalog().size(); ++index) {
    if (index != 2) {
      const std::string bytes = text_of(morvel_output::testing::stand_in_wav(index));
      std::ofstream(samples / local_audio::catalog()[index].file, std::ios::binary) << bytes;
    }
  }
  stand_in().set_answer(http_answer("200 OK", wav()));

  class OverHttps final : public local_audio::Fetch {
   public:
    explicit OverHttps(Transport transport) : transport_(std::move(transport)) {}
    Result<std::unique_ptr<ByteStream>> fetch(const Clip& clip) override {
      // The qualified name is needed: a bare fetch would find this member function instead of the
      // free one.
      return sample_download::fetch(clip, kToken, transport_);
    }

   private:
    const Transport transport_;
  };
  local_audio::Runtime audio(samples);
  audio.set_player(std::make_shared<morvel_output::testing::RecordingPlayer>());
  audio.set_fetch(std::make_shared<OverHttps>(transport()));
  ASSERT_TRUE(audio.download().has_value());
  boost::json::value status;
  // The download runs on while status() is asked. At 10 ms a round this waits about ten seconds at
  // most; a download still busy then goes on to the checks below with its last status.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    status = *audio.status();
    if (!status.at("download").at("busy").as_bool()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status.at("download").at("error").as_string(), "");
  EXPECT_TRUE(local_audio::valid(samples / clip().file, clip()));
  EXPECT_EQ(stand_in().requests().size(), 1u);
}

}  // namespace
}  // namespace morvel_setlist_app_lib::sample_download
