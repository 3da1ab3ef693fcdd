// The tool link on real loopback sockets: the endpoint file, the server's request rules and
// limits, its pause, and the client operations, against band-wire ends of the test's own.
#include "duvo/src/local.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo::local {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace tcp = morvel_network::tcp;
namespace wire = morvel_network::wire;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// lstat looks at the name itself, so a symlink reports its own mode and not its target's. The mask
// 07777 drops the file-type bits: a regular file's 0100600 becomes 0600, which the tests can
// compare directly. When lstat fails, the expectation records it and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A file that can't be read gives "(weg)", which is no endpoint text, so a missing file shows up
// as a failed comparison and the test runs on.
std::string file_text(const fs::path& path) {
  Result<std::string> text = morvel_base::files::read_file(path, 1 << 20);
  return text.has_value() ? *text : std::string("(weg)");
}

// Echoes what it was asked, or answers a value of the size "size" asks for.
Result<bj::value> echo(std::string_view actor, const bj::object& body) {
  // The conditional yields a temporary copy, and binding it to a const reference keeps that copy
  // alive until the function returns. Without "input" it is null, so both is_object checks below
  // fail and the request is echoed.
  const bj::value& input = body.contains("input") ? body.at("input") : bj::value();
  // The size asked for is that of the whole reply: 131,072 gives 131,060 letters. It has to be at
  // least 12, because the subtraction is unsigned.
  if (input.is_object() && input.as_object().contains("size")) {
    // {"value":"x..."} is 12 bytes besides the text.
    return bj::value(std::string(input.at("size").to_number<std::size_t>() - 12, 'x'));
  }
  // A profile read is answered with its byte count. Echoing a body of 307,200 bytes would itself
  // go over the reply limit of 131,072 bytes that RepliesUpToTheirLimit finds.
  if (body.contains("tool") && body.at("tool") == "sorvane_member_profile") {
    return bj::value(morvel_base::json::canonical_text(body).size());
  }
  // The text of this error reaches the client unchanged, which the request test checks both on the
  // raw reply and through request_as.
  if (input.is_object() && input.as_object().contains("fail")) {
    return morvel_base::Error("Dat lukt niet");
  }
  // Giving back the actor and the body lets a test see what the server handed to its handler.
  return bj::value(bj::object{{"actor", actor}, {"body", body}});
}

// Members are destroyed in reverse order, so the server goes first: before awake, which its
// callback reads through this, and before the folder its file lies in. Keep server last. The flag
// is atomic because a test changes it while the server is running and asking for it.
struct Running {
  TempFolder folder{"duvo-local"};
  // Neither "nieuw" nor "data" exists yet, so starting the server has to make both levels; the
  // first test checks the mode of each.
  fs::path data_dir = folder.path() / "nieuw" / "data";
  std::atomic<bool> awake{true};
  std::unique_ptr<Server> server;

  explicit Running(Server::Handler handler = echo) {
    // The callback loads awake anew at each call, so a test pauses or resumes the server by
    // setting the flag and then waits for the effect.
    auto started =
        Server::start_guarded(data_dir, std::move(handler), [this] { return awake.load(); });
    EXPECT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }
  fs::path file() const { return data_dir / kEndpointFileName; }
};

// A band-wire initiator of the test's own: one message, then the reply or the wire's sentence.
Result<bj::value> exchange(const Endpoint& endpoint, const bj::value& message) {
  // TRY returns a failed step's error as this function's own result, so a caller sees a refused
  // connection, a failed handshake and a missing reply alike as a Result without a value. The
  // message goes out unchecked, which lets a test send the server bodies that request_as refuses
  // by itself.
  tcp::Stream stream =
      TRY(tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(500)));
  // The handshake needs the key from the endpoint, the same prologue on both ends and opposite
  // roles: Initiator here, Responder at the server's end, as the class Silent below shows.
  wire::Wire channel = TRY(wire::Wire::connect_domain(std::move(stream), wire::Key(endpoint.key),
                                                      wire::Role::Initiator, kPrologue));
  // The reply comes back whole, as {"value":...} or {"error":...}. request_as is the one that
  // unwraps it.
  TRY(channel.send(message));
  return channel.read<bj::value>();
}

TEST(LocalToolLink, EndpointFileExactFormPrivateFolderAndFile) {
  Running running;
  const std::string text = file_text(running.file());
  // A copy, so the port and key can still be used after the server is gone.
  const Endpoint endpoint = running.server->endpoint();
  // Equality with endpoint_text rules out a trailing newline or other bytes around the object.
  EXPECT_EQ(text, endpoint_text(endpoint));
  // The pattern asks for 31 numbers followed by a comma and one without, so 32 key bytes of one to
  // three digits each.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"port":[0-9]+,"key":\[([0-9]{1,3},){31}[0-9]{1,3}\]\})")))
      << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(mode_of(running.file()), 0600u);
  EXPECT_EQ(mode_of(running.data_dir), 0700u);  // Made as the app's private folder.
  EXPECT_EQ(mode_of(running.data_dir.parent_path()), 0700u);
  // Reading the file back must give the running server's port and key, so writer and reader agree
  // on the form.
  const Result<Endpoint> read = endpoint_file(running.file());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->port, endpoint.port);
  EXPECT_EQ(read->key, endpoint.key);
  // Port 0 is what a bind uses to ask for a free port; a client needs the port that was really
  // assigned.
  EXPECT_NE(endpoint.port, 0);
  // Both traces have to go: the file, and the listener on the port, which is tried with the copied
  // endpoint.
  running.server.reset();  // A stopped server takes its file with it.
  EXPECT_FALSE(fs::exists(running.file()));
  EXPECT_FALSE(
      tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(200)).has_value());
}

// Writing new contents into the existing file would leave its 0666 mode in place, so finding 0600
// afterwards shows that the mode was not inherited. The explicit chmod is needed because the umask
// can narrow the mode a new file gets.
TEST(LocalToolLink, AWiderFileAtTheNameIsReplacedByAPrivateOne) {
  TempFolder folder("duvo-local");
  const fs::path file = folder.path() / kEndpointFileName;
  { std::ofstream(file) << "oud"; }
  ::chmod(file.c_str(), 0666);
  auto server = Server::start_guarded(folder.path(), echo, [] { return true; });
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(file_text(file), endpoint_text((*server)->endpoint()));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // The endpoint file itself is the one entry expected; a leftover from the writing would make it
  // two.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Opening the name for writing would follow the symlink, put the endpoint with its key into
// elders.json and leave it readable there under mode 0644. The link has to be replaced as a
// directory entry.
TEST(LocalToolLink, AFileAtTheNameIsReplacedNeverWrittenThrough) {
  TempFolder folder("duvo-local");
  const fs::path data_dir = folder.path() / "data";
  fs::create_directories(data_dir);
  const fs::path elsewhere = folder.path() / "elders.json";
  { std::ofstream(elsewhere) << "van iemand anders"; }
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, data_dir / kEndpointFileName);
  auto server = Server::start_guarded(data_dir, echo, [] { return true; });
  ASSERT_TRUE(server.has_value()) << server.error();
  // Three results belong together: the target keeps its text, the name is no longer a link, and
  // the new file is private. mode_of uses lstat, so it measures the name and not something behind
  // it.
  EXPECT_EQ(file_text(elsewhere), "van iemand anders");
  EXPECT_FALSE(fs::is_symlink(data_dir / kEndpointFileName));
  EXPECT_EQ(mode_of(data_dir / kEndpointFileName), 0600u);
}

// The table goes through exchange to see the raw replies; afterwards the same read and the same
// failure go through request_as to see what the client makes of them.
TEST(LocalToolLink, PingAndRequestsThroughTheServer) {
  Running running;
  const Endpoint endpoint = running.server->endpoint();
  EXPECT_TRUE(probe(endpoint).has_value());
  const bj::value read_body = bj::parse(R"({"op": "read", "tool": "app_status", "input": {}})");
  struct Case {
    const char* what;
    bj::value message;
    std::string reply;
  } cases[] = {
      {"ping", bj::parse(R"({"actor": "companion-readiness", "body": {"op": "ping"}})"),
       R"({"value":{"ready":true}})"},
      {"ping with an extra member",
       bj::parse(R"({"actor": "a", "body": {"op": "ping", "tool": "x"}})"),
       R"({"error":"Ongeldige Duvo-functie"})"},
      {"no body", bj::parse(R"({"actor": "a"})"), R"({"error":"Ongeldige Duvo-functie"})"},
      {"a read", bj::object{{"actor", "setlist:1"}, {"body", read_body}},
       R"({"value":{"actor":"setlist:1","body":{"input":{},"op":"read","tool":"app_status"}}})"},
      {"the handler's sentence",
       bj::parse(R"({"actor": "a", "body": {"op": "small", "tool": "t", "input": {"fail": 1}}})"),
       R"({"error":"Dat lukt niet"})"},
      {"an actor of 200 bytes",
       bj::object{{"actor", std::string(200, 'a')}, {"body", {{"op", "ping"}}}},
       R"({"value":{"ready":true}})"},
  };
  // Replies are compared in canonical text, whose members are sorted: the read was written as op,
  // tool, input and comes back as input, op, tool. A ping gets {"ready":true} instead of echo's
  // actor and body, so the handler doesn't answer it, and one extra member makes it an invalid
  // request.
  for (const Case& c : cases) {
    const Result<bj::value> reply = exchange(endpoint, c.message);
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error();
    EXPECT_EQ(morvel_base::json::canonical_text(*reply), c.reply) << c.what;
  }
  // request_as hands over what is inside "value", so "actor" is found at the top here, and it
  // turns an {"error":...} reply into its own error.
  const Result<bj::value> value = request_as(endpoint, "setlist:1", read_body);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->at("actor"), "setlist:1");
  EXPECT_EQ(
      request_as(endpoint, "a", bj::parse(R"({"op": "small", "tool": "t", "input": {"fail": 1}})"))
          .error(),
      "Dat lukt niet");
}

TEST(LocalToolLink, UnusableActorsGetNoReply) {
  Running running;
  // 201 bytes is one more than the longest actor accepted above. The body is a valid ping each
  // time, so the actor is the only reason for silence; a bad body, by contrast, does get an error
  // reply.
  for (const bj::value& actor :
       {bj::value(std::string(201, 'a')), bj::value(""), bj::value(5), bj::value(nullptr)}) {
    const Result<bj::value> reply = exchange(
        running.server->endpoint(), bj::object{{"actor", actor}, {"body", {{"op", "ping"}}}});
    // The streamed message is evaluated only when the expectation fails, which is when reply holds
    // a value, so the dereference is valid there.
    EXPECT_FALSE(reply.has_value()) << bj::serialize(actor) << " " << bj::serialize(*reply);
  }
}

TEST(LocalToolLink, Validation) {
  // Builds a read whose canonical text has exactly the given length. For "app_status" the frame is
  // 40 bytes plus a name of 10, so 4,096 bytes take 4,046 letters; the profile tool's name has 22,
  // so 307,200 bytes take 307,138. The length must be at least that of the frame.
  const auto read_of = [](std::string_view tool, std::size_t bytes) {
    // {"input":{"p":"..."},"op":"read","tool":"<tool>"}
    const std::size_t around =
        std::string(R"({"input":{"p":""},"op":"read","tool":""})").size() + tool.size();
    return bj::value(bj::object{{"op", "read"},
                                {"tool", tool},
                                {"input", bj::object{{"p", std::string(bytes - around, 'p')}}}});
  };
  // 36 bytes is the accepted ticket length; substr(1) below makes the one of 35.
  const std::string ticket(36, 't');
  struct Case {
    const char* what;
    bj::value body;
    bool accepted;
  } cases[] = {
      {"read", bj::parse(R"({"op": "read", "tool": "x", "input": {}})"), true},
      {"small", bj::parse(R"({"op": "small", "tool": "x", "input": {}})"), true},
      {"prepare", bj::parse(R"({"op": "prepare", "tool": "x", "input": {"a": 1}})"), true},
      {"execute", bj::object{{"op", "execute"}, {"ticket", ticket}}, true},
      {"execute with tool", bj::object{{"op", "execute"}, {"ticket", ticket}, {"tool", "x"}},
       false},
      {"execute with a 35-byte ticket", bj::object{{"op", "execute"}, {"ticket", ticket.substr(1)}},
       false},
      {"read with ticket",
       bj::object{{"op", "read"}, {"tool", "x"}, {"input", bj::object{}}, {"ticket", ticket}},
       false},
      {"read without input", bj::parse(R"({"op": "read", "tool": "x", "extra": {}})"), false},
      {"input an array", bj::parse(R"({"op": "read", "tool": "x", "input": []})"), false},
      {"tool a number", bj::parse(R"({"op": "read", "tool": 1, "input": {}})"), false},
      {"ping", bj::parse(R"({"op": "ping"})"), false},
      {"another op", bj::parse(R"({"op": "write", "tool": "x", "input": {}})"), false},
      {"not an object", bj::parse("[]"), false},
      {"4,096 bytes", read_of("app_status", 4096), true},
      {"4,097 bytes", read_of("app_status", 4097), false},
      {"a profile read of 307,200 bytes", read_of("sorvane_member_profile", 307'200), true},
      {"a profile read of 307,201 bytes", read_of("sorvane_member_profile", 307'201), false},
  };
  // Each refusal has the same sentence, whichever rule was broken. A ping is refused here too
  // although the server answers it, so the server has to deal with a ping apart from this rule.
  for (const Case& c : cases) {
    const Result<void> checked = validate(c.body);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error(), "Ongeldige Duvo-functie");
    }
  }
  // Guards the helper: if its arithmetic and the canonical form drifted apart, the limit cases
  // would no longer sit on the limit.
  EXPECT_EQ(morvel_base::json::canonical_text(read_of("app_status", 4097)).size(), 4097u);

  // The server runs the same rule: a large profile read is taken, any other large body not.
  Running running;
  // echo answers a profile read with the byte count it received, so 307,200 shows that the body
  // arrived whole.
  const Result<bj::value> profile =
      request_as(running.server->endpoint(), "a", read_of("sorvane_member_profile", 307'200));
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ(*profile, 307'200);
  // Sent with exchange because request_as checks the body before it connects. The refusal is a
  // reply like another, so the Result holds a value.
  const Result<bj::value> refused =
      exchange(running.server->endpoint(),
               bj::object{{"actor", "a"}, {"body", read_of("app_status", 4097)}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(morvel_base::json::canonical_text(*refused), R"({"error":"Ongeldige Duvo-functie"})");
}

TEST(LocalToolLink, RepliesUpToTheirLimit) {
  Running running;
  // The limit counts the whole reply, with the 12 bytes around the text: 131,060 letters pass and
  // 131,061 do not. The refusal reaches the client as a sentence, not as a broken connection.
  for (const auto& [size, expected] : {std::pair<std::size_t, bool>{131'072, true},
                                       std::pair<std::size_t, bool>{131'073, false}}) {
    const Result<bj::value> reply = request_as(
        running.server->endpoint(), "a",
        bj::object{{"op", "read"}, {"tool", "t"}, {"input", bj::object{{"size", size}}}});
    if (expected) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->as_string().size(), size - 12);
    } else {
      EXPECT_EQ(reply.error(), "Antwoord te groot");
    }
  }
}

TEST(LocalToolLink, AFifthConnectionIsClosedBeforeItsHandshake) {
  Running running;
  const Endpoint endpoint = running.server->endpoint();
  // These connections never begin a handshake, yet they count towards kMaxConnections. The vector
  // holds the streams open; clearing it closes them.
  std::vector<tcp::Stream> silent;
  for (int i = 0; i < kMaxConnections; ++i) {
    silent.push_back(*tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(500)));
  }
  // A connect can succeed while the connection still waits in the listen queue, so its return
  // doesn't show that the server has accepted it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // All four accepted.
  // Connecting still succeeds for the fifth; that it was turned away only shows when the handshake
  // finds the connection closed.
  tcp::Stream fifth = *tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(500));
  const Result<wire::Wire> refused = wire::Wire::connect_domain(
      std::move(fifth), wire::Key(endpoint.key), wire::Role::Initiator, kPrologue);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Netwerkverbinding onderbroken");
  silent.clear();  // Their places come back.
  // Polled, since the server frees the places in its own time, and the probe needs one of them for
  // itself.
  EXPECT_TRUE(eventually([&] { return probe(endpoint).has_value(); }, std::chrono::seconds(5)));
}

TEST(LocalToolLink, PauseWithdrawsTheFileAndResumeBringsTheSameBack) {
  Running running;
  const std::string text = file_text(running.file());
  const Endpoint endpoint = running.server->endpoint();
  // Nothing else is called: the server has to notice the flag by itself.
  running.awake = false;
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !fs::exists(running.file()); }, std::chrono::seconds(2)));
  // The wait above allows two seconds so that a slow pause is reported as such; this is the real
  // bound, and it includes the polling delay of eventually.
  EXPECT_LT(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(400));
  EXPECT_FALSE(
      tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(200)).has_value());
  running.awake = true;
  ASSERT_TRUE(eventually([&] { return fs::exists(running.file()); }, std::chrono::seconds(2)));
  // The same text means the same port and key, so a client that kept the old endpoint can go on
  // using it, as the probe below does.
  EXPECT_EQ(file_text(running.file()), text);
  EXPECT_EQ(mode_of(running.file()), 0600u);
  EXPECT_TRUE(probe(endpoint).has_value());

  // Another instance's file is left alone by a pause.
  Endpoint other = endpoint;
  // Flipping all eight bits gives a different byte whatever it was. The port stays equal, so only
  // the key tells this file from the server's own.
  other.key[0] ^= 0xff;
  ASSERT_TRUE(morvel_base::files::write_atomically(running.file(), endpoint_text(other),
                                                   morvel_base::files::Privacy::Private)
                  .has_value());
  running.awake = false;
  // The file is meant to stay this time, so the closed port has to serve as the sign that the
  // pause has begun.
  EXPECT_TRUE(eventually(
      [&] {
        return !tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(100))
                    .has_value();
      },
      std::chrono::seconds(2)));
  // Leaves time for a late removal to happen before the file is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(file_text(running.file()), endpoint_text(other));
}

TEST(LocalToolLink, ATakenPortIsGivenUpAfterFiveSecondsWithTheKeyKept) {
  Running running;
  const Endpoint before = running.server->endpoint();
  running.awake = false;
  // The file's disappearance is the sign that the port is free; the bind below would fail while
  // the server still held it.
  ASSERT_TRUE(eventually([&] { return !fs::exists(running.file()); }, std::chrono::seconds(2)));
  // Another program takes the port while the app sleeps.
  Result<tcp::Listener> squatter = tcp::Listener::bind_loopback(before.port);
  ASSERT_TRUE(squatter.has_value()) << squatter.error();
  running.awake = true;
  // Three seconds fall within the five during which the server keeps trying its old port. The wait
  // after it allows six more, so the new file has to be there within about nine.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(running.file()));  // Still trying the old port.
  ASSERT_TRUE(eventually([&] { return fs::exists(running.file()); }, std::chrono::seconds(6)));
  const Result<Endpoint> after = endpoint_file(running.file());
  ASSERT_TRUE(after.has_value()) << after.error();
  // The squatter lives to the end of the test, so the old port can't come back. With a new port
  // and the old key, clients have to read the file again, and endpoint() must report the new port
  // too.
  EXPECT_NE(after->port, before.port);
  EXPECT_EQ(after->key, before.key);
  EXPECT_EQ(running.server->endpoint().port, after->port);
  EXPECT_TRUE(probe(*after).has_value());
}

// A server of the test's own that reads one request and closes without a reply.
class Silent {
 public:
  // Port 0 asks for a free port, which is then read back. The endpoint is complete before the
  // thread starts, because the thread reads its key and nothing else guards it.
  Silent() : listener_(*tcp::Listener::bind_loopback(0)) {
    endpoint_.port = listener_.port();
    endpoint_.key.fill(7);
    thread_ = std::thread([this] {
      // Accepts once, so one Silent serves one client.
      Result<tcp::Accepted> accepted = listener_.accept();
      if (!accepted.has_value()) {
        return;
      }
      Result<wire::Wire> channel = wire::Wire::connect_domain(
          std::move(accepted->stream), wire::Key(endpoint_.key), wire::Role::Responder, kPrologue);
      // The request is read first, so the client's send has gone through. Then channel leaves
      // scope and the connection closes: to the client the request arrived and the reply was lost.
      if (channel.has_value()) {
        static_cast<void>(channel->read<bj::value>());
      }
    });
  }
  // Joining is required, as destroying a joinable std::thread ends the program. It waits for the
  // accept above, so a test has to connect to each Silent it makes.
  ~Silent() { thread_.join(); }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  tcp::Listener listener_;
  Endpoint endpoint_;
  std::thread thread_;
};

TEST(LocalToolLink, ALostReplyToAnExecuteIsUncertain) {
  {
    // The execute may have been carried out before the connection broke, so the client wraps the
    // wire's sentence in a warning against repeating it. A read changes nothing, and below it gets
    // the bare sentence.
    Silent silent;
    const Result<bj::value> lost =
        request_as(silent.endpoint(), "setlist:1",
                   bj::object{{"op", "execute"}, {"ticket", std::string(36, 't')}});
    ASSERT_FALSE(lost.has_value());
    EXPECT_TRUE(lost.error().starts_with("Uitkomst onzeker: ")) << lost.error();
    EXPECT_TRUE(lost.error().ends_with(". Niet herhalen; lees eerst de actuele stand."))
        << lost.error();
  }
  Silent silent;
  const Result<bj::value> lost = request_as(
      silent.endpoint(), "setlist:1", bj::parse(R"({"op": "read", "tool": "x", "input": {}})"));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "Netwerkverbinding onderbroken");
}

TEST(LocalToolLink, ClientRefusals) {
  TempFolder folder("duvo-local");
  Endpoint nobody;
  {
    // Binding and closing again gives a port number on which nothing listens any more.
    Result<tcp::Listener> closed = tcp::Listener::bind_loopback(0);
    nobody.port = closed->port();
  }
  EXPECT_EQ(probe(nobody).error(), "Duvo-app nog niet gereed");
  EXPECT_EQ(
      request_as(nobody, "a", bj::parse(R"({"op": "read", "tool": "x", "input": {}})")).error(),
      "De andere MORVEL-app is niet actief; open die op dit toestel");
  // Nobody listens at this endpoint, yet the answer concerns the body, so request_as validates
  // before it connects.
  EXPECT_EQ(request_as(nobody, "a", bj::parse(R"({"op": "ping"})")).error(),
            "Ongeldige Duvo-functie");

  const fs::path file = folder.path() / "duvo-local.json";
  Endpoint some;
  // With each key byte at 200 the text ends in "200]}", five characters, which the case with a key
  // byte of 256 cuts off and replaces.
  some.port = 4242;
  some.key.fill(200);
  const std::string valid = endpoint_text(some);
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // "ok" or the sentence.
  } cases[] = {
      {"valid", valid, "ok"},
      {"2,048 bytes", valid + std::string(2048 - valid.size(), ' '), "ok"},
      {"2,049 bytes of valid JSON", valid + std::string(2049 - valid.size(), ' '),
       "Lokale koppeling ongeldig"},
      {"no key", R"({"port":1})", "Lokale koppeling ongeldig"},
      {"a repeated member", R"({"port":1,"port":1,"key":[]})", "Lokale koppeling ongeldig"},
      {"31 key bytes", R"({"port":1,"key":[1,2,3]})", "Lokale koppeling ongeldig"},
      {"port 65536", "{\"port\":65536" + valid.substr(valid.find(",\"key\"")),
       "Lokale koppeling ongeldig"},
      {"a key byte of 256", valid.substr(0, valid.size() - 5) + "256]}",
       "Lokale koppeling ongeldig"},
      {"the members plus one", valid.substr(0, valid.size() - 1) + ",\"app\":\"sorvane\"}",
       "Lokale koppeling ongeldig"},
  };
  // Trailing spaces are valid JSON, so between 2,048 and 2,049 bytes only the size decides. The
  // other refusals concern the form: missing, repeated or extra members, a short key, and values
  // one past the range of a port or a byte.
  for (const Case& c : cases) {
    { std::ofstream(file, std::ios::trunc) << c.text; }
    const Result<Endpoint> read = endpoint_file(file);
    EXPECT_EQ(read.has_value() ? std::string("ok") : read.error(), c.expected) << c.what;
  }
  // A missing file has its own sentence, which asks to open the other app; a file that is there
  // but wrong is called invalid.
  fs::remove(file);
  EXPECT_EQ(endpoint_file(file).error(), "Open de andere MORVEL-app op dit toestel");

  // Points desktop_endpoint at the test's folder until the end of the scope. App names are matched
  // exactly: "sorvane" is found, "Sorvane" is unknown.
  const ScopedEnv mixer("SORVANE_NATIVE_DATA", folder.path().string());
  { std::ofstream(file, std::ios::trunc) << valid; }
  EXPECT_EQ(desktop_endpoint("sorvane")->port, 4242);
  EXPECT_EQ(desktop_endpoint("Sorvane").error(), "Onbekende app");
  EXPECT_EQ(desktop_endpoint("recorder").error(), "Onbekende app");
}

}  // namespace
}  // namespace morvel_duvo::local
