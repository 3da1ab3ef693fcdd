// The update check and download against an independent server: `openssl s_server -WWW`,
// which serves the files of its working folder over HTTP/1.0 without a Content-Length, under
// a certificate of the tests' CA.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/sha256.h"
#include "network/src/tcp.h"
#include "network/src/test_transport.h"
#include "network/src/updates.h"
#include "test_support/child_group.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::updates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// `openssl s_server -WWW` in `folder` on 127.0.0.1:`port`, ended (SIGTERM) and reaped when
// this goes.
class OpensslServer {
 public:
  // Forks and turns the child into the server. The accept string is built before the fork, so the
  // child does not have to allocate memory for it.
  OpensslServer(const fs::path& folder, const fs::path& identity, std::uint16_t port) {
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      morvel_test_support::ChildGroup::lead_own_group();
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // A successful exec does not return. If chdir or exec fails, the child leaves through
      // _exit(127), which skips the exit handlers and buffered output copied from the test
      // process.
      if (::chdir(folder.c_str()) == 0) {
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(),
                 "-cert", identity.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  ~OpensslServer() {
    // After a failed fork pid_ is -1, and there is no child to signal or reap.
    if (pid_ > 0) {
      morvel_test_support::ChildGroup::end(pid_, SIGTERM);
    }
  }
  // A copy would hold the same pid, and both destructors would try to end it.
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  // Tells only that the fork worked. A child whose exec failed also counts as started, so the
  // caller still has to wait until the port answers.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Tries a plain TCP connection without asking for a file, so it can be repeated while the server
// starts.
bool listening(std::uint16_t port) {
  return tcp::connect("127.0.0.1", port, std::chrono::milliseconds(200)).has_value();
}

TEST(UpdateInterop, CheckAndDownloadFromOpensslSServer) {
  // Both folders are declared before the server and so are destroyed after it: the process has
  // ended by the time its working folder goes.
  const TempFolder folder("updates-interop");
  const TempFolder root("updates-interop-root");
  const morvel_test_support::HttpsStandIn stand_in(folder.path());  // For its CA alone.
  const fs::path identity = folder.path() / "server.pem";
  // s_server is given -cert but no -key, so it looks for the private key in the same file; this
  // PEM must hold both.
  stand_in.write_identity(identity);
  const fs::path www = folder.path() / "www";
  // The server maps a request path onto its working folder, so the layout under `www` has to
  // mirror the path in the release's url.
  fs::create_directories(www / "downloads");
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 13 is odd, so i * 13 % 256 passes through all 256 byte values before repeating (i = 20 gives
    // 260 % 256 = 4). Zero bytes and line breaks are therefore part of the transfer.
    bytes[i] = static_cast<char>(i * 13 % 256);
  }
  std::ofstream(www / "downloads" / "MORVEL_diredadi_0.9.57.zip", std::ios::binary) << bytes;
  const bj::object release{
      {"app", "diredadi"},    {"platform", "mac"},
      {"version", "0.9.57"},  {"url", "https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip"},
      {"size", bytes.size()}, {"sha256", morvel_base::sha256::hex(bytes)}};
  std::ofstream(www / "downloads" / "updates.json")
      << bj::serialize(bj::object{{"schema", 1}, {"releases", bj::array{release}}});

  const std::uint16_t port = morvel_test_support::closed_port();
  const OpensslServer server(www, identity, port);
  ASSERT_TRUE(server.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listening(port)) {
    // Ends the wait after ten seconds, which is also how a server that could not be executed shows
    // up.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "s_server did not listen";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  // The release's url names app.morvel.nl without a port. This port and the CA below have to be
  // set before check() and stay set through download().
  const ScopedEnv port_env(kServicePortVariable, std::to_string(port));
  const ScopedEnv ca(kServiceCaFileVariable, stand_in.ca_file().string());

  const Result<bj::value> state = check("diredadi", "mac", "0.9.56", true);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->at("status"), "available");
  const Result<bj::value> stored =
      download("diredadi", "mac", "0.9.56", state->at("release"), root.path(), true);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->at("alreadyDownloaded"), false);
  const fs::path path = root.path() / "MORVEL_diredadi_0.9.57.zip";
  // Without a Content-Length the body ends when the server closes the connection, so the whole
  // contents are compared and not just the success of the call.
  EXPECT_EQ(morvel_base::files::read_file(path, 1 << 20).value(), bytes);
  EXPECT_EQ(receipt_entries(root.path(), "diredadi").size(), 1u);
}

}  // namespace
}  // namespace morvel_network::updates
