/*
 * Pins down what the local apps agree on before they connect: the JSON forms of a query, the table
 * of which app may be asked what, and the endpoint record (app, port, 32-byte key) that an app
 * leaves in its data folder as companion.json. The query tests go from query_json() and
 * read_query() to query_allowed(), which judges a query that is already well formed. The endpoint
 * tests go from text to file: endpoint_text() and read_endpoint() work on strings,
 * write_endpoint() on a given folder, and endpoint() on the folder an environment variable names.
 */
#include "network/src/companion_endpoint.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::companion {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// Writes a JSON array of `count` equal numbers: count 3 gives [7,7,7]. The value is an int and not
// a byte, so that a test can write 256, which no key byte can hold.
std::string key_json(std::size_t count, int value = 7) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(value);
  }
  return text + "]";
}

// The key bytes run 0, 8, 16 up to 31 * 8 = 248, which still fits a byte. As they all differ, a
// key written or read in the wrong order cannot compare equal.
Endpoint sample() {
  Endpoint endpoint{App::sorvane, 50123, {}};
  for (std::size_t i = 0; i < endpoint.key.size(); ++i) {
    endpoint.key[i] = static_cast<std::uint8_t>(i * 8);
  }
  return endpoint;
}

// The mask drops the file type bits and keeps the nine permission bits. When stat() fails, the
// test is marked as failed but goes on.
int mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<int>(status.st_mode & 0777);
}

// Compares serialized text and not parsed values, so the key order and the wrapping are fixed too;
// the reader must then turn the same text back into an equal query.
TEST(CompanionQuery, JsonFormsRoundTrip) {
  struct Case {
    std::string_view name;
    Query query;
    std::string_view json;
  };
  const Case cases[] = {
      {"status", Query::recorder_mac_status(), R"("recorder_mac_status")"},
      {"find", Query::recorder_mac_find(), R"("recorder_mac_find")"},
      {"diagnostics", Query::diagnostics(), R"("diagnostics")"},
      {"upload", Query::diagnostic_upload(boost::json::parse(R"({"a":[1,2]})")),
       R"({"diagnostic_upload":{"diagnosis":{"a":[1,2]}}})"},
      {"support", Query::support(boost::json::parse(R"({"op":"pending"})")),
       R"({"support":{"input":{"op":"pending"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boost::json::serialize(query_json(c.query)), c.json);
    const Result<Query> read = read_query(boost::json::parse(c.json));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(same_query(*read, c.query));
  }
  // The reader also takes a query without a field as an object holding null, a form query_json()
  // does not write: it gives the bare string.
  const Result<Query> unit = read_query(boost::json::parse(R"({"diagnostics":null})"));
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->kind, Query::Kind::diagnostics);
}

TEST(CompanionQuery, ReaderRefusesOtherForms) {
  // Near misses of the accepted forms: a bare name for a query that needs a field, a capital
  // letter, an object where null belongs, an extra or absent member, two queries in one object,
  // and an array in place of the named input.
  const std::string_view refused[] = {
      R"("support")",
      R"("Diagnostics")",
      R"({"diagnostics":{}})",
      R"({"support":{"input":1,"extra":2}})",
      R"({"support":{}})",
      R"({"support":{"input":1},"diagnostics":null})",
      R"({"support":[1]})",
      "null",
      "[]",
  };
  for (const std::string_view json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_query(boost::json::parse(json)).has_value());
  }
}

TEST(CompanionQuery, AllowedTable) {
  // The 22 bytes before the padding, 4096 letters and 2 closing bytes make 4120, which is 24 over
  // the limit.
  const std::string big_input = R"({"op":"answer","pad":")" + std::string(4096, 'x') + "\"}";
  // Exactly 4096 bytes of compact JSON.
  std::string limit_input = R"({"op":"answer","pad":"")";
  // The text so far is 23 bytes and ends in an empty pair of quotes; inserting at size - 1 puts
  // the letters between them. The count leaves one byte for the closing brace: 4096 - 23 - 1 =
  // 4072, and 23 + 4072 + 1 = 4096.
  limit_input.insert(limit_input.size() - 1, 4096 - limit_input.size() - 1, 'x');
  limit_input += "}";
  ASSERT_EQ(limit_input.size(), 4096u);
  struct Case {
    std::string_view name;
    App app;
    Query query;
    bool allowed;
  };
  // Permission hangs on the app and the content together. The recorder queries need App::recorder;
  // support needs App::setlist, an object with an accepted text as its op, and at most 4096 bytes;
  // an upload needs App::setlist and a valid report. Content that setlist accepts is refused for
  // sorvane, which shows that the app is checked as well.
  const Case cases[] = {
      {"diagnostics of setlist", App::setlist, Query::diagnostics(), true},
      {"diagnostics of sorvane", App::sorvane, Query::diagnostics(), true},
      {"diagnostics of recorder", App::recorder, Query::diagnostics(), true},
      {"recorder status", App::recorder, Query::recorder_mac_status(), true},
      {"recorder find", App::recorder, Query::recorder_mac_find(), true},
      {"recorder status of sorvane", App::sorvane, Query::recorder_mac_status(), false},
      {"recorder find of setlist", App::setlist, Query::recorder_mac_find(), false},
      {"support answer", App::setlist, Query::support(boost::json::parse(R"({"op":"answer"})")),
       true},
      {"support remote", App::setlist, Query::support(boost::json::parse(R"({"op":"remote"})")),
       true},
      {"support pending", App::setlist, Query::support(boost::json::parse(R"({"op":"pending"})")),
       true},
      {"support diagnose", App::setlist, Query::support(boost::json::parse(R"({"op":"diagnose"})")),
       true},
      {"support remote_status", App::setlist,
       Query::support(boost::json::parse(R"({"op":"remote_status"})")), true},
      {"support status", App::setlist, Query::support(boost::json::parse(R"({"op":"status"})")),
       false},
      {"support send", App::setlist, Query::support(boost::json::parse(R"({"op":"send"})")), false},
      {"support op not text", App::setlist, Query::support(boost::json::parse(R"({"op":1})")),
       false},
      {"support without op", App::setlist, Query::support(boost::json::parse("{}")), false},
      {"support not object", App::setlist, Query::support(boost::json::parse(R"("answer")")),
       false},
      {"support of sorvane", App::sorvane, Query::support(boost::json::parse(R"({"op":"answer"})")),
       false},
      {"support at 4096 bytes", App::setlist, Query::support(boost::json::parse(limit_input)),
       true},
      {"support over 4096 bytes", App::setlist, Query::support(boost::json::parse(big_input)),
       false},
      {"upload of a report that is none", App::setlist,
       Query::diagnostic_upload(boost::json::parse(R"({"format":"morvel-diagnose-1"})")), false},
      {"upload of a valid report", App::setlist,
       Query::diagnostic_upload(boost::json::parse(
           R"({"protocol":"morvel-diagnose-1","generated_at":1,"apps":[{"app":"diredadi"}]})")),
       true},
      {"upload to sorvane", App::sorvane,
       Query::diagnostic_upload(boost::json::parse(
           R"({"protocol":"morvel-diagnose-1","generated_at":1,"apps":[{"app":"diredadi"}]})")),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_allowed(c.app, c.query), c.allowed);
  }
}

TEST(CompanionEndpoint, TextIsCompactInOrder) {
  const Endpoint endpoint = sample();
  const std::string text = endpoint_text(endpoint);
  std::string expected = R"({"app":"sorvane","port":50123,"key":[)";
  for (std::size_t i = 0; i < 32; ++i) {
    expected += (i == 0 ? "" : ",") + std::to_string(i * 8);
  }
  expected += "]}";
  EXPECT_EQ(text, expected);
  const Result<Endpoint> read = read_endpoint(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->app, endpoint.app);
  EXPECT_EQ(read->port, endpoint.port);
  EXPECT_EQ(read->key, endpoint.key);
  // The reader also takes the positional form app, port, key. It lets port 0 through; contact() is
  // where a zero port is refused. 255 is the highest value a key byte may have.
  const Result<Endpoint> array = read_endpoint(R"(["recorder",0,)" + key_json(32, 255) + "]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->app, App::recorder);
  EXPECT_EQ(array->port, 0);
  EXPECT_EQ(array->key[31], 255);
}

TEST(CompanionEndpoint, ReaderRefuses) {
  const std::string key = key_json(32);
  const std::string padded =
      R"({"app":"setlist","port":1,"key":)" + key + "}" + std::string(2048, ' ');
  // Fills the text up to exactly 2048 bytes with blanks, which may follow the JSON. As that text
  // is accepted, the refusal of one more blank below is due to the length and not to the blank.
  const std::string at_limit_padding(
      2048 - (R"({"app":"setlist","port":1,"key":)" + key + "}").size(), ' ');
  const std::string at_limit = R"({"app":"setlist","port":1,"key":)" + key + "}" + at_limit_padding;
  ASSERT_EQ(at_limit.size(), 2048u);
  EXPECT_TRUE(read_endpoint(at_limit).has_value());
  // Besides the two over-long texts, the entries break the rules on members (unknown, missing,
  // given twice), on the key (32 numbers of at most 255), on the port (an integer from 0 to 65535,
  // not 1.0) and on the app's name. All get the same sentence, so a caller cannot tell the causes
  // apart.
  const std::string refused[] = {
      at_limit + " ",
      padded,
      R"({"app":"setlist","port":1,"key":)" + key + R"(,"version":1})",
      R"({"app":"setlist","port":1,"key":)" + key_json(31) + "}",
      R"({"app":"setlist","port":1,"key":)" + key_json(33) + "}",
      R"({"app":"setlist","port":1,"key":)" + key_json(32, 256) + "}",
      R"({"app":"setlist","port":65536,"key":)" + key + "}",
      R"({"app":"setlist","port":-1,"key":)" + key + "}",
      R"({"app":"setlist","port":1.0,"key":)" + key + "}",
      R"({"app":"setlist","key":)" + key + "}",
      R"({"app":"brug","port":1,"key":)" + key + "}",
      R"({"app":"setlist","app":"setlist","port":1,"key":)" + key + "}",
      R"(["setlist",1])",
      "not json",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 80));
    const Result<Endpoint> read = read_endpoint(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Lokale appkoppeling ongeldig");
  }
}

TEST(CompanionEndpoint, FileIsPrivateAndReadBack) {
  const TempFolder dir{"companion-endpoint"};
  // endpoint() finds sorvane's folder through this variable, while write_endpoint() is handed the
  // path; both must name the same folder for the read back below.
  const ScopedEnv data("SORVANE_NATIVE_DATA", dir.path().string());
  {
    const Result<Endpoint> missing = endpoint(App::sorvane);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Sorvane is nog niet actief");
  }
  // An older file readable by others is replaced by a private one, never widened first.
  { std::ofstream(dir.path() / "companion.json") << "old"; }
  fs::permissions(dir.path() / "companion.json", fs::perms(0644));
  ASSERT_TRUE(write_endpoint(dir.path(), sample()).has_value());
  // Writing into the existing file would have kept its 0644, so 0600 shows that the old mode does
  // not survive.
  EXPECT_EQ(mode_of(dir.path() / "companion.json"), 0600);
  const Result<Endpoint> read = endpoint(App::sorvane);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->key, sample().key);

  { std::ofstream(dir.path() / "companion.json") << std::string(2049, ' '); }
  // 2049 blanks are one byte more than is accepted; an over-long file gets the same sentence as a
  // malformed text.
  const Result<Endpoint> large = endpoint(App::sorvane);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), "Lokale appkoppeling ongeldig");
}

TEST(CompanionEndpoint, WriteRefusesWithoutAFolder) {
  const TempFolder dir{"companion-endpoint"};
  // write_endpoint() does not make an absent folder; it answers with a sentence, so the caller
  // must have the folder ready.
  const Result<void> written = write_endpoint(dir.path() / "missing", sample());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Appkoppeling niet opgeslagen");
}

}  // namespace
}  // namespace morvel_network::companion
