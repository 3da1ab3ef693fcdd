#include "app/src/agenda_download.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::agenda_download {
namespace {

using morvel_test_support::announced_answer;
using morvel_test_support::chunked_answer;
using morvel_test_support::closed_port;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::ScopedEnv;

constexpr std::string_view kToken = "s3cr3t-band-token";
const std::string kFeed = "https://app.morvel.nl/agenda/band.ics?token=" + std::string(kToken);
constexpr std::string_view kCalendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

std::string status_sentence(int status) {
  return std::string(kStatusPrefix) + std::to_string(status) + std::string(kStatusSuffix);
}

class AgendaDownload : public ::testing::Test {
 protected:
  void SetUp() override { stand_in_.emplace(folder_); }

  Options options() const { return Options{stand_in_->port(), stand_in_->ca_file()}; }
  HttpsStandIn& stand_in() { return *stand_in_; }

  const morvel_test_support::TempFolder temp_{"agenda-download"};  // Outlives the stand-in.
  const std::filesystem::path folder_ = temp_.path();
  std::optional<HttpsStandIn> stand_in_;
};

TEST_F(AgendaDownload, GetsTheFeedWithItsHeadersFromTheServiceHost) {
  stand_in().set_answer(http_answer("200 OK", kCalendar, "Content-Type: text/calendar\r\n"));
  const Result<std::string> feed = fetch(kFeed, options());
  ASSERT_TRUE(feed.has_value()) << feed.error();
  EXPECT_EQ(*feed, kCalendar);

  const auto requests = stand_in().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/agenda/band.ics?token=" + std::string(kToken));
  EXPECT_EQ(requests[0].host, "app.morvel.nl");
  EXPECT_EQ(requests[0].accept, "text/calendar");
  EXPECT_EQ(requests[0].user_agent, "MORVEL-Diredadi/0.7.5");
}

TEST_F(AgendaDownload, TakesUpToTwoMebibytesAnnouncedOrStreamed) {
  const std::string limit(kMaxFeedBytes, 'a');
  const std::string over(kMaxFeedBytes + 1, 'a');
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::string_view> sentence;  // None: the whole body comes back.
  };
  const Case cases[] = {
      {"announced limit", announced_answer(limit.size(), limit), std::nullopt},
      {"streamed limit", chunked_answer(limit), std::nullopt},
      {"announced one over, sent in full", announced_answer(over.size(), over), kTooLarge},
      // Only the announcement is too large: refused before the body is waited for.
      {"announced one over, little sent", announced_answer(over.size(), "BEGIN"), kTooLarge},
      {"streamed one over", chunked_answer(over), kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().set_answer(c.answer);
    const Result<std::string> feed = fetch(kFeed, options());
    if (c.sentence.has_value()) {
      ASSERT_FALSE(feed.has_value());
      EXPECT_EQ(feed.error(), *c.sentence);
    } else {
      ASSERT_TRUE(feed.has_value()) << feed.error();
      EXPECT_EQ(feed->size(), kMaxFeedBytes);
    }
  }
}

TEST_F(AgendaDownload, RefusesEachFaultWithItsSentenceAndNeverTheAddress) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string sentence;
  };
  const Case cases[] = {
      {"not found", http_answer("404 Not Found", "nope"), status_sentence(404)},
      {"server error", http_answer("500 Internal Server Error", ""), status_sentence(500)},
      {"redirect", http_answer("302 Found", "", "Location: https://app.morvel.nl/other.ics\r\n"),
       status_sentence(302)},
      // The status comes first, however large the error page says it is.
      {"not found, huge page",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9999999\r\nConnection: close\r\n\r\nnope",
       status_sentence(404)},
      {"broken off", announced_answer(100, "BEGIN:VCAL"), std::string(kBrokenOff)},
      {"broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nBEGIN",
       std::string(kBrokenOff)},
      {"stray byte", http_answer("200 OK", "BEGIN:VCALENDAR\xff\r\n"), std::string(kNotUtf8)},
      {"overlong slash", http_answer("200 OK", "a\xc0\xaf"), std::string(kNotUtf8)},
      {"surrogate", http_answer("200 OK", "a\xed\xa0\x80"), std::string(kNotUtf8)},
      {"cut sequence at the end", http_answer("200 OK", "caf\xc3"), std::string(kNotUtf8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().set_answer(c.answer);
    const std::size_t requests_before = stand_in().requests().size();
    ::testing::internal::CaptureStderr();
    const Result<std::string> feed = fetch(kFeed, options());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error(), c.sentence);
    EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
    // A redirect is not followed: the stand-in sees one request per download.
    EXPECT_EQ(stand_in().requests().size(), requests_before + 1);
  }
}

TEST_F(AgendaDownload, AnswersUnreachableWithoutAnHttpAnswer) {
  struct Case {
    std::string_view name;
    Options options;
  };
  const Case cases[] = {
      {"closed port", Options{closed_port(), stand_in().ca_file()}},
      // The stand-in's certificate is not one the system trusts.
      {"untrusted certificate", Options{stand_in().port(), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const Result<std::string> feed = fetch(kFeed, c.options);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error(), kUnreachable);
    EXPECT_EQ(printed, "");
  }
}

TEST_F(AgendaDownload, ChecksTheAddressBeforeConnecting) {
  const Result<std::string> feed = fetch("http://app.morvel.nl/agenda.ics?token=x", options());
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error(), "Gebruik de HTTPS-agendafeed van app.morvel.nl");
  EXPECT_TRUE(stand_in().requests().empty());
}

TEST(AgendaDownloadOptions, HonoursTheTestSettingsOnlyInAHeadlessRun) {
  struct Case {
    std::string_view name;
    std::optional<std::string> headless;
    std::optional<std::string> port;
    bool taken;
  };
  const Case cases[] = {
      {"headless", "1", "4443", true},
      {"not headless", std::nullopt, "4443", false},
      {"headless as a word", "true", "4443", false},
      {"headless with a blank", "1 ", "4443", false},
      {"port zero", "1", "0", true},
      {"port too large", "1", "65536", true},
      {"port with text", "1", "4443x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv headless(kHeadlessVariable, c.headless);
    const ScopedEnv port(kPortVariable, c.port);
    const ScopedEnv ca(kCaFileVariable, "/tmp/ca.pem");
    const Options options = options_from_environment();
    EXPECT_EQ(options.ca_file, c.taken ? std::filesystem::path("/tmp/ca.pem") : "");
    const bool port_valid = c.port == "4443";
    EXPECT_EQ(options.loopback_port,
              c.taken && port_valid ? std::optional<std::uint16_t>(4443) : std::nullopt);
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib::agenda_download
