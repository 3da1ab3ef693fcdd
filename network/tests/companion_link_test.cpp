/*
 * Runs real companion servers on loopback and talks to them through contact(), query(), ensure()
 * and desktop_entry(), or over a bare wire for requests those calls would not send. A server
 * writes its port and key to companion.json in its folder; a client finds that file through the
 * app's data variable and connects, and an accepted request ends in one of three hooks. The hooks'
 * counters and answers live in a Hooks object shared by test and server. Many checks pair the
 * client's sentence with those counters, to show both what the caller hears and whether a hook
 * ran.
 */
#include "network/src/companion_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "network/src/companion.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "test_support/scoped_env.h"
#include "test_support/self_child.h"
#include "test_support/temp_folder.h"

namespace morvel_network::companion {
namespace {

namespace fs = std::filesystem;
using morvel_base::Error;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// What the hooks of a test server saw and answer.
struct Hooks {
  // The hooks run while the test thread waits for its reply, so the counters are written on
  // another thread and must be atomic. A hook counts before it looks at `refuse`, so a refused
  // call counts too.
  std::atomic<int> wakes{0};
  std::atomic<int> opens{0};
  std::atomic<int> queries{0};
  std::optional<std::string> refuse;  // Set before the server starts: every hook fails so.
  boost::json::value value = boost::json::parse(R"({"app":"diredadi","ok":true})");
  boost::json::value last_field;  // Written by the query hook; read after its reply arrived.
};

// The three lambdas hold `hooks` by reference, so it must outlive the server: declare it before
// the server in a test or fixture.
Result<std::unique_ptr<Server>> start(const fs::path& dir, App app, Hooks& hooks) {
  return Server::start_with_query(
      dir, app,
      [&hooks]() -> Result<void> {
        ++hooks.wakes;
        if (hooks.refuse) {
          return Error(*hooks.refuse);
        }
        return {};
      },
      [&hooks]() -> Result<void> {
        ++hooks.opens;
        if (hooks.refuse) {
          return Error(*hooks.refuse);
        }
        return {};
      },
      [&hooks](Query query) -> Result<boost::json::value> {
        hooks.last_field = query.field;
        ++hooks.queries;
        if (hooks.refuse) {
          return Error(*hooks.refuse);
        }
        return hooks.value;
      });
}

int mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<int>(status.st_mode & 0777);
}

// A plain TCP connection to 127.0.0.1 at `port`, or -1.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closes `fd` within `ms` without sending anything.
bool closed_by_peer(int fd, int ms) {
  // poll() reports a closed connection as readable too, so the recv() of one byte tells the cases
  // apart: 0 is an orderly close, 1 is data and -1 an error such as a reset. Data, an error and a
  // time-out all answer false.
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, ms) != 1) {
    return false;
  }
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Sends `message` to the setlist server over the band wire as a client would, and answers the
// reply or the read's failure.
Result<boost::json::value> exchange(const Endpoint& target, const boost::json::value& message) {
  // Going straight to the wire lets a test send requests that query() would refuse by itself. A
  // failed connect, handshake or send is answered as an error as well, so an error alone does not
  // tell how far the message came.
  Result<tcp::Stream> stream = tcp::connect("127.0.0.1", target.port, std::chrono::seconds(1));
  if (!stream.has_value()) {
    return Error(stream.error());
  }
  wire::Wire channel = TRY(wire::Wire::connect_domain(std::move(*stream), wire::Key(target.key),
                                                      wire::Role::Initiator, kPrologue));
  TRY(channel.send(message));
  return channel.read<boost::json::value>();
}

// Gives each test a running setlist server and the endpoint read back from its file. Members are
// destroyed in reverse order, so the server goes before the hooks it calls and before the variable
// and folder it was started with; keep server_ below them.
class CompanionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Server>> started = start(dir_.path(), App::setlist, hooks_);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    // Takes port and key from the file, as a client in another process has to. The variable is
    // already set, since members are built before SetUp() runs.
    Result<Endpoint> read = endpoint(App::setlist);
    ASSERT_TRUE(read.has_value()) << read.error();
    target_ = *read;
  }

  TempFolder dir_{"companion-link"};
  ScopedEnv data_{"MORVEL_SHOW_DATA", dir_.path().string()};
  Hooks hooks_;
  std::unique_ptr<Server> server_;
  Endpoint target_;
};

TEST_F(CompanionServer, AdvertisesItselfPrivately) {
  EXPECT_EQ(target_.app, App::setlist);
  EXPECT_EQ(target_.port, server_->port());
  EXPECT_EQ(mode_of(dir_.path() / "companion.json"), 0600);
}

TEST_F(CompanionServer, WakeAndOpenRunTheirHooks) {
  // The last argument picks the hook: false reaches wake and true reaches open.
  ASSERT_TRUE(contact(App::setlist, target_, false).has_value());
  EXPECT_EQ(hooks_.wakes.load(), 1);
  EXPECT_EQ(hooks_.opens.load(), 0);
  const Result<void> opened = contact(App::setlist, target_, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(hooks_.opens.load(), 1);
}

TEST_F(CompanionServer, StopClosesItForGoodWhileItIsStillHeld) {
  // stop() also removes the file, so the contact below uses the copy kept in target_. The Server
  // object still exists at that moment, so the refusal is the work of stop() and not of the
  // destructor.
  server_->stop();
  EXPECT_FALSE(fs::exists(dir_.path() / "companion.json"));
  const Result<void> woken = contact(App::setlist, target_, false);
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error(), "App is afgesloten");
  EXPECT_EQ(hooks_.wakes.load(), 0);
  server_->stop();  // Stopped before: nothing more to do, and neither does dropping it.
  server_.reset();
}

TEST_F(CompanionServer, QueryAnswersTheHooksValue) {
  // Unlike contact(), which is handed an endpoint, query() looks it up in the app's file.
  const Result<boost::json::value> diagnostics = query(App::setlist, Query::diagnostics());
  ASSERT_TRUE(diagnostics.has_value()) << diagnostics.error();
  EXPECT_EQ(*diagnostics, hooks_.value);

  const boost::json::value input = boost::json::parse(R"({"op":"pending","n":1})");
  const Result<boost::json::value> support = query(App::setlist, Query::support(input));
  ASSERT_TRUE(support.has_value()) << support.error();
  // The hook gets the input alone, without the support and input members that wrap it on the wire.
  EXPECT_EQ(hooks_.last_field, input);
  EXPECT_EQ(hooks_.queries.load(), 2);
}

TEST_F(CompanionServer, ClientRefusesWhatItMayNotAsk) {
  const Result<boost::json::value> status =
      query(App::setlist, Query::support(boost::json::parse(R"({"op":"status"})")));
  ASSERT_FALSE(status.has_value());
  // This sentence differs from the one for a missing answer, and the query hook did not run: the
  // client refuses before it asks, by the same rule query_allowed() applies to the op.
  EXPECT_EQ(status.error(), "Geen geverifieerde appstatuskoppeling");
  EXPECT_EQ(hooks_.queries.load(), 0);
}

TEST_F(CompanionServer, ANullValueIsNoAnswer) {
  // A JSON null from the hook counts as no answer, so the client gives an error instead of handing
  // null on as a value.
  hooks_.value = nullptr;
  const Result<boost::json::value> answered = query(App::setlist, Query::diagnostics());
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "Diredadi gaf geen geverifieerd antwoord op deze appstatusvraag");
}

TEST_F(CompanionServer, RefusedRequestsGetNoReply) {
  // Well-formed JSON that the setlist server must not act on: another app's name, two actions at
  // once, extra or absent members, or a query this app may not be asked. The sum of the counters
  // shows that none of them reached a hook.
  const std::string_view refused[] = {
      R"({"wake":"recorder"})",
      R"({"open":"sorvane"})",
      R"({"wake":"setlist","open":"setlist"})",
      R"({"wake":"setlist","extra":1})",
      R"({"app":"setlist","query":"diagnostics","extra":1})",
      R"({"app":"sorvane","query":"diagnostics"})",
      R"({"app":"setlist","query":{"diagnostics":null}})",
      R"({"app":"setlist","query":{"support":{"input":{"op":"status"}}}})",
      R"({"app":"setlist","query":"recorder_mac_status"})",
      R"({"query":"diagnostics"})",
      R"("wake")",
  };
  for (const std::string_view message : refused) {
    SCOPED_TRACE(message);
    const Result<boost::json::value> reply = exchange(target_, boost::json::parse(message));
    ASSERT_FALSE(reply.has_value()) << boost::json::serialize(*reply);
  }
  EXPECT_EQ(hooks_.wakes.load() + hooks_.opens.load() + hooks_.queries.load(), 0);
  // The same connection path answers a proper request.
  const Result<boost::json::value> ready =
      exchange(target_, boost::json::parse(R"({"wake":"setlist"})"));
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, boost::json::parse(R"({"ready":"setlist"})"));
}

TEST_F(CompanionServer, ClientRefusalsBeforeAndAtConnect) {
  Endpoint other = target_;
  other.app = App::sorvane;
  Endpoint no_port = target_;
  no_port.port = 0;
  // The endpoint must name the app that is asked for and must have a port other than 0; both
  // refusals share one sentence.
  EXPECT_EQ(contact(App::setlist, other, false).error(), "Verkeerde appkoppeling");
  EXPECT_EQ(contact(App::setlist, no_port, false).error(), "Verkeerde appkoppeling");

  // The server hangs up on a wrong key during the handshake.
  Endpoint wrong_key = target_;
  // One flipped bit is enough: the two ends then work with different handshake keys, the handshake
  // fails, and the open request is never sent.
  wrong_key.key[0] ^= 1;
  EXPECT_FALSE(contact(App::setlist, wrong_key, true).has_value());
  EXPECT_EQ(hooks_.opens.load(), 0);

  const std::uint16_t port = server_->port();
  server_.reset();
  Endpoint gone = target_;
  gone.port = port;
  EXPECT_EQ(contact(App::setlist, gone, false).error(), "App is afgesloten");
  // Dropping the server removed its file, so the dead endpoint is written back for query() to
  // find. contact() and query() then meet the same closed port but answer with different
  // sentences.
  ASSERT_TRUE(write_endpoint(dir_.path(), gone).has_value());
  EXPECT_EQ(query(App::setlist, Query::diagnostics()).error(),
            "Diredadi is niet bereikbaar op dit toestel");
}

TEST_F(CompanionServer, HookSentencesReachTheClientAsTheyAre) {
  hooks_.refuse = "App sluit af; open de app opnieuw";
  EXPECT_EQ(contact(App::setlist, target_, false).error(), *hooks_.refuse);
  EXPECT_EQ(contact(App::setlist, target_, true).error(), *hooks_.refuse);
  EXPECT_EQ(query(App::setlist, Query::diagnostics()).error(), *hooks_.refuse);
}

// Connections that never send a byte must not use up the server's places. Each round opens a
// number of them tied to one of the server's limits, after which a real client must still get its
// wake within a second.
TEST_F(CompanionServer, SilentConnectionsNeverKeepASiblingOut) {
  for (const std::size_t count : {std::size_t{kMaxConnections}, 3 * kHandshakePlaces}) {
    SCOPED_TRACE(count);
    std::vector<int> silent;
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = raw_connect(server_->port());
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    const Result<void> woken = contact(App::setlist, target_, false);
    EXPECT_TRUE(woken.has_value()) << woken.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // Whoever said nothing is gone within its first-byte deadline, the oldest sooner.
    for (const int fd : silent) {
      // The 3000 ms bound each wait, not the whole loop, and the remaining sockets go on ageing
      // while one is waited for.
      EXPECT_TRUE(closed_by_peer(fd, 3000));
      ::close(fd);
    }
  }
  // One wake for each of the two rounds: the silent connections ran no hook.
  EXPECT_EQ(hooks_.wakes.load(), 2);
}

// An IPv4 address of this computer outside 127.0.0.0/8, if it has one.
std::optional<in_addr> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::optional<in_addr> found;
  // Stops at the first match. An interface may come without an address, so ifa_addr is tested for
  // null before its family is read.
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    // In host order the shift leaves the first octet: 0x7F000001 >> 24 is 127, which covers the
    // whole loopback block. `found` holds a copy, so it stays valid after the list is freed.
    if ((ntohl(address.s_addr) >> 24) != 127) {
      found = address;
    }
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(CompanionServer, APeerFromOutsideLoopbackIsClosedAtOnce) {
  // The server listens on 127.0.0.1 only, but a local socket bound to another of this
  // computer's addresses can still connect there; the traffic stays on the loopback device.
  const std::optional<in_addr> outside = outside_address();
  if (!outside.has_value()) {
    GTEST_SKIP() << "this computer has no IPv4 address outside 127.0.0.0/8";
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = *outside;
  // Binding before connecting fixes the source address the server sees as its peer. The port stays
  // 0, so the system picks a free one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(server_->port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  EXPECT_TRUE(closed_by_peer(fd, 1500));
  ::close(fd);
  // A loopback peer is still served.
  ASSERT_TRUE(contact(App::setlist, target_, false).has_value());
}

TEST(CompanionServerFile, RemovedOnDropOnlyWhileItIsStillOurs) {
  const TempFolder dir{"companion-link"};
  Hooks hooks;
  {
    // Over an older file readable by others: the new one is private.
    fs::create_directories(dir.path() / "nested");
    { std::ofstream(dir.path() / "nested" / "companion.json") << "{}"; }
    fs::permissions(dir.path() / "nested" / "companion.json", fs::perms(0644));
    Result<std::unique_ptr<Server>> server = start(dir.path() / "nested", App::setlist, hooks);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(mode_of(dir.path() / "nested" / "companion.json"), 0600);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nested" / "companion.json"));

  Result<std::unique_ptr<Server>> first = start(dir.path(), App::setlist, hooks);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Another instance writes its own file; dropping the first server leaves that one alone.
  Result<std::unique_ptr<Server>> second = start(dir.path(), App::setlist, hooks);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The second start has replaced the file, so this text is the second server's. The first must
  // recognise on its way out that the file is no longer its own: a delete by name alone would
  // leave a running server that no client can find.
  const Result<std::string> theirs =
      morvel_base::files::read_file(dir.path() / "companion.json", kMaxEndpointBytes);
  ASSERT_TRUE(theirs.has_value());
  first->reset();
  const Result<std::string> left =
      morvel_base::files::read_file(dir.path() / "companion.json", kMaxEndpointBytes);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, *theirs);
  second->reset();
  EXPECT_FALSE(fs::exists(dir.path() / "companion.json"));
}

TEST(CompanionServerFile, RefusesWhenTheFolderCannotBeMade) {
  const TempFolder dir{"companion-link"};
  { std::ofstream(dir.path() / "file") << "x"; }
  Hooks hooks;
  // A regular file already holds this path, so no folder can be made there and the start must fail
  // with a sentence.
  const Result<std::unique_ptr<Server>> server = start(dir.path() / "file", App::setlist, hooks);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), "Appopslag ontbreekt");
}

// The other side of CompanionSecondProcess: runs only in the child process that test starts.
TEST(CompanionChild, ContactsAndQueriesTheParent) {
  // This test is part of the same program as its parent, so an ordinary run meets it too, without
  // the parent's server; the variable tells the two runs apart.
  if (std::getenv("MORVEL_COMPANION_CHILD") == nullptr) {
    GTEST_SKIP() << "runs as the child of CompanionSecondProcess only";
  }
  // The child inherits MORVEL_SHOW_DATA, so this reads the file that the parent's server wrote.
  const Result<Endpoint> target = endpoint(App::setlist);
  ASSERT_TRUE(target.has_value()) << target.error();
  const Result<void> opened = contact(App::setlist, *target, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Result<boost::json::value> answered = query(App::setlist, Query::diagnostics());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(*answered, boost::json::parse(R"({"app":"diredadi","ok":true})"));
}

TEST(CompanionSecondProcess, ContactsAndQueriesThisServer) {
  const TempFolder dir{"companion-link"};
  const ScopedEnv data("MORVEL_SHOW_DATA", dir.path().string());
  Hooks hooks;
  Result<std::unique_ptr<Server>> server = start(dir.path(), App::setlist, hooks);
  ASSERT_TRUE(server.has_value()) << server.error();

  const ScopedEnv child_flag("MORVEL_COMPANION_CHILD", "1");
  EXPECT_EQ(morvel_test_support::run_this_program("CompanionChild.ContactsAndQueriesTheParent"), 0);
  // A skipped test also lets a GoogleTest program end with 0, so the exit code alone proves
  // little. The counters show that the child really reached this server.
  EXPECT_EQ(hooks.opens.load(), 1);
  EXPECT_EQ(hooks.queries.load(), 1);
}

// A stand-in for the band-mixer app: its own data directory and its own server.
class SiblingFixture : public ::testing::Test {
 protected:
  // ensure() keeps the time of a failed start per app for the whole process: start from a
  // cleared gate, which a reached app leaves.
  void SetUp() override {
    // This server is a local, so it and its file are gone when SetUp() returns: each test starts
    // with no app running and a cleared gate. The wake that ensure() causes here is taken off the
    // counter again.
    Result<std::unique_ptr<Server>> server = start(dir_.path(), App::sorvane, hooks_);
    ASSERT_TRUE(server.has_value()) << server.error();
    ASSERT_TRUE(ensure(App::sorvane).has_value());
    hooks_.wakes = 0;
  }

  TempFolder dir_{"companion-sorvane"};
  ScopedEnv data_{"SORVANE_NATIVE_DATA", dir_.path().string()};
  // Starts at the present time, and no test of this fixture advances it, so a gate that opens
  // again here has not simply run out.
  morvel_base::clock::ScopedMonotonicClock clock_{std::chrono::steady_clock::now()};
  Hooks hooks_;
};

TEST_F(SiblingFixture, QueriedAsItsOwnApp) {
  Result<std::unique_ptr<Server>> server = start(dir_.path(), App::sorvane, hooks_);
  ASSERT_TRUE(server.has_value()) << server.error();
  const Result<boost::json::value> answered = query(App::sorvane, Query::diagnostics());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(*answered, hooks_.value);
  EXPECT_EQ(query(App::sorvane, Query::recorder_mac_status()).error(),
            "Geen geverifieerde appstatuskoppeling");
  // The setlist app's endpoint file in the sibling's folder is the wrong app's.
  const ScopedEnv recorder("MORVEL_RECORDER_DATA", dir_.path().string());
  // The file in this folder names sorvane, so asking it as the recorder is refused although the
  // recorder may be asked for diagnostics. The refusal above has another cause: the endpoint is
  // right, but sorvane may not be asked for the recorder's status.
  EXPECT_EQ(query(App::recorder, Query::diagnostics()).error(),
            "Geen geverifieerde appstatuskoppeling");
}

TEST_F(SiblingFixture, EnsureWakesARunningAppAndClearsItsGate) {
  // A failed start sets the gate...
  ASSERT_FALSE(ensure(App::sorvane).has_value());
  Result<std::unique_ptr<Server>> server = start(dir_.path(), App::sorvane, hooks_);
  ASSERT_TRUE(server.has_value()) << server.error();
  // ...which does not stop a running app from being reached, and is cleared by it.
  const Result<void> woken = ensure(App::sorvane);
  ASSERT_TRUE(woken.has_value()) << woken.error();
  EXPECT_EQ(hooks_.wakes.load(), 1);
  EXPECT_EQ(hooks_.opens.load(), 0);
  // With the server gone ensure() has to try a start again. It answers with the sentence of the
  // start itself, which the test environment refuses, and puts the app's name in front.
  server->reset();
  const Result<void> gone = ensure(App::sorvane);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(),
            "MORVEL Sorvane: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen "
            "geïnstalleerde app gestart");
}

class DesktopEntryWithInstance : public ::testing::Test {
 protected:
  TempFolder dir_{"companion-entry"};
  ScopedEnv data_{"MORVEL_SHOW_DATA", dir_.path().string()};
  Hooks hooks_;
};

TEST_F(DesktopEntryWithInstance, ASecondLaunchOpensOrWakesTheRunningOne) {
  // `first` stands for the running app and must live to the end of the test: the later launches
  // are turned away while it is held.
  Result<std::optional<Instance>> first = desktop_entry(App::setlist);
  ASSERT_TRUE(first.has_value() && first->has_value());
  Result<std::unique_ptr<Server>> server = start(dir_.path(), App::setlist, hooks_);
  ASSERT_TRUE(server.has_value()) << server.error();
  {
    const ScopedEnv visible("MORVEL_BACKGROUND", std::nullopt);
    const Result<std::optional<Instance>> second = desktop_entry(App::setlist);
    ASSERT_TRUE(second.has_value()) << second.error();
    // An empty optional in a successful result is no error: it tells the second launch that the
    // running app has been reached and that it holds no instance itself.
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(hooks_.opens.load(), 1);
    EXPECT_EQ(hooks_.wakes.load(), 0);
  }
  // With the variable set, the launch reaches the wake hook instead of the open hook; the open
  // counter stays at 1 from the launch before.
  const ScopedEnv hidden("MORVEL_BACKGROUND", "1");
  const Result<std::optional<Instance>> third = desktop_entry(App::setlist);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(hooks_.wakes.load(), 1);
  EXPECT_EQ(hooks_.opens.load(), 1);
}

TEST_F(DesktopEntryWithInstance, AStaleEndpointOfACrashedInstanceIsPassedBy) {
  // A crashed instance leaves its file behind, naming a port nobody listens on any more.
  std::uint16_t port = 0;
  {
    Result<std::unique_ptr<Server>> server = start(dir_.path(), App::setlist, hooks_);
    ASSERT_TRUE(server.has_value()) << server.error();
    // Noted while the server lives; leaving the block closes the port and removes the file.
    port = (*server)->port();
  }
  Endpoint stale{App::setlist, port, {}};
  // Puts back the file that the orderly drop removed, as a crash would have left it.
  ASSERT_TRUE(write_endpoint(dir_.path(), stale).has_value());
  const ScopedEnv visible("MORVEL_BACKGROUND", std::nullopt);
  const Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  // The launch becomes the running instance itself: an endpoint file that nobody answers for must
  // not keep the app from starting.
  EXPECT_TRUE(entry->has_value());
}

}  // namespace
}  // namespace morvel_network::companion
