/*
 * Exercises the hand-over of onboarding operations between apps on one device. A server publishes
 * its port and key in onboarding-local.json; a client reads that file, connects over loopback with
 * the key, sends one message with an actor and a body, and gets back a value or an error sentence.
 * The first tests take the file form and the client's own checks separately. The fixture tests run
 * a real server through pausing, overload, restarts and failed starts, and the last pair repeats
 * the exchange from a second process.
 */
#include "browser-bridge/src/onboarding_local.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/threads.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/self_child.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::onboarding_local {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// The default input is an empty object because a body without an input object is refused.
bj::value operation(std::string_view op, bj::value input = bj::object()) {
  bj::object body;
  body["op"] = op;
  body["input"] = std::move(input);
  return body;
}

std::string text_of(const fs::path& path) {
  // A failed read gives empty text, so a missing file and an empty one look the same here. The
  // callers compare with non-empty text.
  Result<std::string> text = morvel_base::files::read_file(path, 1 << 16);
  return text.has_value() ? *text : "";
}

unsigned mode_of(const fs::path& path) {
  struct stat seen {};
  // lstat looks at a link itself and not at its target, so a symbolic link in place of the file
  // would not pass for a private file. The mask drops the file type and keeps the permission bits.
  EXPECT_EQ(::lstat(path.c_str(), &seen), 0);
  return seen.st_mode & 07777;
}

// A handler that answers {"actor":..., "input":...}, or for the op "identity-check" the
// string of input.size bytes, or for "revoke" the refusal "Nee".
Result<bj::value> echo(const std::string& actor, const bj::value& body) {
  // Reads the members without checks of its own: at() and the as_ calls throw on a body of another
  // shape, so it relies on getting bodies of the form that validate accepts.
  const bj::object& input = body.at("input").as_object();
  const std::string_view op = body.at("op").as_string();
  if (op == "revoke") {
    return morvel_base::Error("Nee");
  }
  if (op == "identity-check") {
    return bj::value(std::string(static_cast<std::size_t>(input.at("size").as_int64()), 'x'));
  }
  bj::object answer;
  answer["actor"] = actor;
  answer["input"] = input;
  return answer;
}

TEST(OnboardingLocalEndpoint, ReadsOnlyThePublishedForm) {
  const TempFolder folder("onboarding-local");
  const fs::path file = folder.path() / "onboarding-local.json";
  Endpoint endpoint;
  endpoint.port = 40'123;
  for (std::size_t i = 0; i < 32; ++i) {
    // Gives 0, 8, 16 up to 248: every value fits a byte and differs from the others, so swapped or
    // dropped key bytes would show.
    endpoint.key[i] = static_cast<std::uint8_t>(i * 8);
  }
  const std::string text = endpoint_text(endpoint);
  EXPECT_TRUE(text.starts_with(R"({"port":40123,"key":[0,8,16,)")) << text;
  // The file's form with `port` as written and `count` key bytes, the first written `first`.
  const auto form = [](std::string_view port, int count, std::string_view first) {
    std::string written = R"({"port":)" + std::string(port) + R"(,"key":[)" + std::string(first);
    // Starts at 1 because the first byte is already written: a count of 32 adds 31 ones.
    for (int i = 1; i < count; ++i) {
      written += ",1";
    }
    return written + "]}";
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // Empty: read as `endpoint`.
  };
  // The refused numbers lie just outside their ranges: 256 and -1 for a byte, 65536 for a port.
  // The 2049-byte text is the valid one padded with spaces, which JSON permits, so its size is the
  // sole ground for refusal.
  const Case cases[] = {
      {"published", text, ""},
      {"third member", text.substr(0, text.size() - 1) + R"(,"app":"setlist"})",
       "Lokale koppeling ongeldig"},
      {"31 key bytes", form("1", 31, "1"), "Lokale koppeling ongeldig"},
      {"key byte 256", form("1", 32, "256"), "Lokale koppeling ongeldig"},
      {"key byte negative", form("1", 32, "-1"), "Lokale koppeling ongeldig"},
      {"port too large", form("65536", 32, "1"), "Lokale koppeling ongeldig"},
      {"port as text", form("\"1\"", 32, "1"), "Lokale koppeling ongeldig"},
      {"2049 bytes", text + std::string(2049 - text.size(), ' '), "Lokale koppeling ongeldig"},
      {"not JSON", "{", "Lokale koppeling ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read back.
    std::ofstream(file, std::ios::trunc) << c.text;
    const Result<Endpoint> read = endpoint_file(file);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->port, endpoint.port);
      EXPECT_EQ(read->key, endpoint.key);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A missing file gets a different sentence from a malformed one: it tells the user to open the
  // other app.
  EXPECT_EQ(endpoint_file(folder.path() / "none.json").error(),
            "Open de andere MORVEL-app op dit toestel");
  EXPECT_EQ(desktop_endpoint("recorder").error(), "Onbekende app");
  const ScopedEnv sorvane("SORVANE_NATIVE_DATA", folder.path().string());
  // The last case left broken JSON behind, so the valid text is written again before the lookup
  // through the environment variable.
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_EQ(desktop_endpoint("sorvane")->port, endpoint.port);
}

TEST(OnboardingLocalClient, RefusesOperationsUnsentAndFindsNobodyListening) {
  // Port 0 lets the system choose a free port. This listener stands in for a server and shows
  // whether a client connected at all.
  Result<morvel_network::tcp::Listener> listener = morvel_network::tcp::Listener::bind_loopback(0);
  ASSERT_TRUE(listener.has_value());
  const Endpoint target{listener->port(), {}};
  bj::object extra = operation("identity").as_object();
  extra["more"] = 1;
  // One fault per body: wrong letter case, an extra member, an input that is an array or absent,
  // an op that is a number, an input that is too large, and an array as the whole body.
  const bj::value refused[] = {
      operation("Identity"),
      extra,
      bj::parse(R"({"op":"identity","input":[]})"),
      bj::parse(R"({"op":"identity"})"),
      bj::parse(R"({"op":1,"input":{}})"),
      operation("identity", bj::object{{"x", std::string(48'000, 'x')}}),
      bj::parse(R"(["identity",{}])"),
  };
  for (const bj::value& body : refused) {
    SCOPED_TRACE(bj::serialize(body));
    EXPECT_EQ(validate(body).error(), "Ongeldige onboardingfunctie");
    const auto answer = request_as_handoff(target, "sorvane", body);
    ASSERT_TRUE(std::holds_alternative<HandoffError>(answer));
    // The kind tells callers how far the operation got. Refused means it was turned down before
    // sending, which the empty accept queue below confirms.
    EXPECT_EQ(std::get<HandoffError>(answer).kind, Failure::refused);
    EXPECT_EQ(std::get<HandoffError>(answer).sentence, "Ongeldige onboardingfunctie");
  }
  // Nothing reached the listener.
  Result<std::optional<morvel_network::tcp::Accepted>> waiting = listener->poll_accept();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  // The empty input passes for all seven names: validate looks at the general form, not at what a
  // particular operation needs. An accept without a code gets through here.
  for (const char* op : {"bridge", "accept", "revoke", "identity", "identity-check",
                         "identity-adopt", "identity-change"}) {
    EXPECT_TRUE(validate(operation(op)).has_value()) << op;
  }

  // Take the port first: after the next statement the Result holds an error and no listener to
  // ask.
  const std::uint16_t closed = listener->port();
  listener = morvel_base::Error("");  // Closes it: nobody listens there now.
  const Endpoint nobody{closed, {}};
  // The time is printed but not checked, so a slow machine cannot fail the test on it.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = request_as_handoff(nobody, "sorvane", operation("identity"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<HandoffError>(answer));
  EXPECT_EQ(std::get<HandoffError>(answer).kind, Failure::unreachable);
  EXPECT_EQ(std::get<HandoffError>(answer).sentence,
            "De andere MORVEL-app is niet actief; open die op dit toestel");
  EXPECT_EQ(probe(nobody).error(), "Duvo-app nog niet gereed");
  std::cout << "nobody listening answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// Runs a server in a fresh folder and keeps the endpoint that a client would find there. Tests
// pause the server by clearing accepting_, which the server consults through the callback given at
// the start.
class OnboardingLocalServer : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method but not the calling test, which is why tests wrap the call
  // in ASSERT_NO_FATAL_FAILURE.
  void start(Server::Handler handler = echo) {
    Result<std::unique_ptr<Server>> started = Server::start_guarded(
        folder_.path() / "app", std::move(handler), [this] { return accepting_.load(); });
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    // Takes the endpoint from the published file and not from the server object, so every test
    // that connects with it also relies on that file being right.
    Result<Endpoint> endpoint = endpoint_file(file());
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
    endpoint_ = *endpoint;
  }
  fs::path file() const { return folder_.path() / "app" / "onboarding-local.json"; }

  TempFolder folder_{"onboarding-local"};
  // Atomic because the server reads it from a thread of its own while the test changes it.
  std::atomic<bool> accepting_{true};
  // Declared after folder_ and accepting_, so it is destroyed before them. The server's callback
  // reads accepting_ and its file lies in the folder, so both must outlive it.
  std::unique_ptr<Server> server_;
  Endpoint endpoint_;
};

TEST_F(OnboardingLocalServer, AnswersOneOperationPerConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(endpoint_.port, server_->port());
  // The readiness ping has 2 s for its handshake, which a sanitized server on a busy machine
  // may take: asked again until it answers.
  EXPECT_TRUE(eventually([&] { return probe(endpoint_).has_value(); }));

  const Result<bj::value> answer =
      request_as(endpoint_, "sorvane", operation("identity", bj::object{{"a", 1}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, bj::parse(R"({"actor":"sorvane","input":{"a":1}})"));

  const auto refusal = request_as_handoff(endpoint_, "sorvane", operation("revoke"));
  ASSERT_TRUE(std::holds_alternative<HandoffError>(refusal));
  // A refusal by the handler counts as answered: the operation did arrive, unlike the refused and
  // unreachable kinds.
  EXPECT_EQ(std::get<HandoffError>(refusal).kind, Failure::answered);
  EXPECT_EQ(std::get<HandoffError>(refusal).sentence, "Nee");

  // {"value":"..."} is 12 bytes around its string.
  const Result<bj::value> largest =
      request_as(endpoint_, "sorvane", operation("identity-check", bj::object{{"size", 131'060}}));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->as_string().size(), 131'060u);
  // 131'060 + 12 = 131'072 bytes was still accepted. One more x makes 131'073, and the client gets
  // an error sentence in place of the value.
  EXPECT_EQ(
      request_as(endpoint_, "sorvane", operation("identity-check", bj::object{{"size", 131'061}}))
          .error(),
      "Antwoord te groot");

  // A key of the wrong server fails the handshake: the server closes, the handler is not run.
  Endpoint wrong = endpoint_;
  // Flipping one bit is certain to give a different key, whatever key the server drew.
  wrong.key[0] ^= 1;
  const auto unkeyed = request_as_handoff(wrong, "sorvane", operation("identity"));
  ASSERT_TRUE(std::holds_alternative<HandoffError>(unkeyed));
  EXPECT_EQ(std::get<HandoffError>(unkeyed).kind, Failure::unreachable);
}

// Sends `message` as it is on a wire of its own; the answer, or the wire's failure.
Result<bj::value> raw_exchange(const Endpoint& endpoint, const bj::value& message) {
  namespace wire = morvel_network::wire;
  // Goes round request_as, whose own checks would stop a bad body before it reached the server.
  // TRY hands a failure of any step straight back to the caller.
  morvel_network::tcp::Stream socket =
      TRY(morvel_network::tcp::connect("127.0.0.1", endpoint.port, std::chrono::milliseconds(800)));
  // Key and prologue have to match the server's, and the connecting side takes the initiator role.
  wire::Wire channel = TRY(wire::Wire::connect_domain(std::move(socket), wire::Key(endpoint.key),
                                                      wire::Role::Initiator, kPrologue));
  TRY(channel.send(message));
  return channel.read<bj::value>();
}

TEST_F(OnboardingLocalServer, ClosesOnABadActorAndChecksAPingWithMoreMembers) {
  ASSERT_NO_FATAL_FAILURE(start());
  // An actor must have 1 to 200 characters. Both lengths just outside that range end in a closed
  // connection without an error answer, so the read itself fails.
  for (const std::string& actor : {std::string(), std::string(201, 'a')}) {
    const bj::value message{{"actor", actor}, {"body", operation("identity")}};
    EXPECT_FALSE(raw_exchange(endpoint_, message).has_value()) << actor.size();
  }
  const bj::value longest{{"actor", std::string(200, 'a')}, {"body", operation("identity")}};
  EXPECT_TRUE(raw_exchange(endpoint_, longest)->as_object().contains("value"));
  // The extra input member means this is not taken for the readiness ping. It is checked like any
  // other operation, and the answer is the error for an invalid one.
  const bj::value ping{{"actor", "companion-readiness"},
                       {"body", bj::parse(R"({"op":"ping","input":{}})")}};
  EXPECT_EQ(*raw_exchange(endpoint_, ping),
            bj::parse(R"({"error":"Ongeldige onboardingfunctie"})"));
}

TEST_F(OnboardingLocalServer, WithdrawsItsFileWhilePausedAndComesBackTheSame) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string published = text_of(file());
  accepting_ = false;
  // Nothing calls the server here: it notices the switch by itself, so the test has to wait for
  // the file to go.
  EXPECT_TRUE(eventually([&] { return !fs::exists(file()); }));
  EXPECT_FALSE(probe(endpoint_).has_value());
  accepting_ = true;
  ASSERT_TRUE(eventually([&] { return fs::exists(file()); }));
  // Port and key are unchanged after the pause, so a client that read the file earlier can go on
  // using its endpoint.
  EXPECT_EQ(text_of(file()), published);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_TRUE(eventually([&] { return probe(endpoint_).has_value(); }));
}

TEST_F(OnboardingLocalServer, ClosesAFifthConnectionWhileFourAreServed) {
  // The handler below captures these locals by reference, while server_ outlives the test body.
  // The calls have to be finished before the body ends, which joining the clients takes care of.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  ASSERT_NO_FATAL_FAILURE(start([&](const std::string& actor, const bj::value& body) {
    std::unique_lock lock(mutex);
    ++running;
    // Handlers and the test wait on the same condition variable, so everyone is woken and rechecks
    // its own condition.
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return echo(actor, body);
  }));
  // Each client thread writes its own element, and the vector does not grow, so the references
  // stay valid. Starting from an error makes an answer that never came count as a failure.
  std::vector<Result<bj::value>> answers(4, morvel_base::Error(""));
  {
    // The threads join at the end of this scope, so the answers are complete when they are read.
    // The release has to come before that, or the join would wait for handlers that wait for the
    // release.
    std::vector<std::jthread> clients;
    for (Result<bj::value>& answer : answers) {
      clients.emplace_back(
          [&] { answer = request_as(endpoint_, "sorvane", operation("identity")); });
    }
    {
      std::unique_lock lock(mutex);
      // Four started threads are not enough: the fifth request may go out only once four handlers
      // are running and hold their places.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; }));
    }
    const Result<bj::value> fifth = request_as(endpoint_, "sorvane", operation("identity"));
    EXPECT_FALSE(fifth.has_value());
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  }
  for (const Result<bj::value>& answer : answers) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
  }
}

TEST_F(OnboardingLocalServer, LeavesAFileThatALaterStartWrote) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A file with the same port but another key stands for the one a later start would have written.
  Endpoint other = endpoint_;
  other.key[5] ^= 0xff;
  std::ofstream(file(), std::ios::trunc) << endpoint_text(other);
  // Destroying the server removes the file only while it still holds the server's own text. The
  // second half shows the ordinary case, in which the file does go.
  server_.reset();
  EXPECT_EQ(text_of(file()), endpoint_text(other));

  ASSERT_NO_FATAL_FAILURE(start());
  server_.reset();
  EXPECT_FALSE(fs::exists(file()));
}

using OnboardingLocalServerDeathTest = OnboardingLocalServer;

// In a child of its own, so that a starter ending the program ends only the child: without its
// accept thread the server does not start, says so and leaves no file; the next start serves.
TEST_F(OnboardingLocalServerDeathTest, AnAcceptThreadThatCannotStartFailsTheStart) {
  // In this style the child runs the test program afresh up to this test, instead of continuing as
  // a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result becomes the exit code: 2 if the start succeeded or left a file, 3 if the second
  // start did not serve, 0 if both went as expected.
  const auto refused_then_served = [this]() -> int {
    {
      // The refusal lasts until the end of this block, so the start after it gets its thread.
      const morvel_base::threads::ScopedThreadRefusal no_thread("morvel-onboard");
      const Result<std::unique_ptr<Server>> refused =
          Server::start_guarded(folder_.path() / "app", echo, [] { return true; });
      if (refused.has_value() || fs::exists(file())) {
        return 2;
      }
      // EXPECT_EXIT matches its pattern against the child's standard error, so the sentence has to
      // be printed there.
      std::fprintf(stderr, "%s\n", refused.error().c_str());
    }
    start();
    // A failed ASSERT inside start() merely returns from it, so the recorded failures are asked
    // for separately.
    return !::testing::Test::HasFailure() &&
                   eventually([&] { return probe(endpoint_).has_value(); })
               ? 0
               : 3;
  };
  EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
              "Lokale Duvo-koppeling kon niet starten");
}

TEST_F(OnboardingLocalServer, WritesItsFilePrivateNeverThroughALink) {
  fs::create_directories(folder_.path() / "app");
  const fs::path elsewhere = folder_.path() / "elsewhere.json";
  std::ofstream(elsewhere) << "old";
  ::chmod(elsewhere.c_str(), 0644);
  // The link sits exactly where the server will publish. Writing through it would replace "old"
  // and put the key in a file that others can read; the server has to replace the link itself.
  fs::create_symlink(elsewhere, file());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(text_of(elsewhere), "old");
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// The band-mixer app's side of OnboardingLocalSecondProcess: runs only in the child it starts.
TEST(OnboardingLocalChild, HandsAnOperationToTheParent) {
  if (std::getenv("MORVEL_ONBOARDING_CHILD") == nullptr) {
    GTEST_SKIP() << "runs as the child of OnboardingLocalSecondProcess only";
  }
  // Finds the parent's file through the data folder variable, which the child inherits along with
  // its flag.
  const Result<Endpoint> target = desktop_endpoint("setlist");
  ASSERT_TRUE(target.has_value()) << target.error();
  ASSERT_TRUE(probe(*target).has_value());
  const Result<bj::value> answer =
      request_as(*target, "sorvane", operation("accept", bj::object{{"code", "c"}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, bj::parse(R"({"actor":"sorvane","input":{"code":"c"}})"));
}

TEST(OnboardingLocalSecondProcess, ServesTheBandMixerApp) {
  const TempFolder folder("onboarding-local");
  const ScopedEnv data("MORVEL_SHOW_DATA", folder.path().string());
  std::atomic<int> calls{0};
  // Publishes straight into the data folder, without the fixture's "app" level, because
  // desktop_endpoint looks for the file there.
  Result<std::unique_ptr<Server>> server = Server::start_guarded(
      folder.path(),
      [&calls](const std::string& actor, const bj::value& body) {
        ++calls;
        return echo(actor, body);
      },
      [] { return true; });
  ASSERT_TRUE(server.has_value()) << server.error();

  // Set before the child starts, since it receives a copy of the environment at that moment.
  const ScopedEnv child_flag("MORVEL_ONBOARDING_CHILD", "1");
  EXPECT_EQ(
      morvel_test_support::run_this_program("OnboardingLocalChild.HandsAnOperationToTheParent"), 0);
  // GoogleTest also exits with 0 when a test is skipped, so the count is what proves that the
  // child handed something over. It is one and not two because the child's probe does not reach
  // the handler.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace morvel_browser_bridge::onboarding_local
