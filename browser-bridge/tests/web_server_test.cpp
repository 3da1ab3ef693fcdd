// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the server's header brings Asio in already.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/src/files.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/echo_socket.h"
#include "browser-bridge/tests/process_memory.h"
#include "test_support/eventually.h"
#include "test_support/sanitizers.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::web {
namespace {

using testing::installed_bridge;
using testing::memory_line;
using testing::reset_peak;
using testing::run;
using testing::TestPki;

constexpr std::string_view kServiceOrigin = "https://app.morvel.nl";
constexpr std::string_view kHealth =
    R"({"id":"x","protocol":"morvel-browser-1","ready":true,"service":"setlist"})";

using testing::echo;

// Port 0 lets the kernel pick a free port, so servers of several tests can't collide; a test
// learns the real one from `server_->port()`.
ServerSettings settings_for(const identity::Identity& bridge) {
  ServerSettings settings;
  settings.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
  // The server's own certificate comes first and the intermediate after it, the order TLS expects.
  // Clients get only the root, so they can verify the server only if it sends both.
  settings.certificate_chain = bridge.bundle->certificate + bridge.bundle->intermediate;
  settings.private_key = bridge.key;
  settings.origins = {std::string(kServiceOrigin)};
  settings.local_origins = true;
  return settings;
}

// The health and revocation answers are fixed, so tests can compare whole bodies byte for byte; a
// WebSocket gets its own messages back.
Routes echo_routes() {
  Routes routes;
  routes.health = [] { return std::string(kHealth); };
  routes.revocations = [] { return std::string(R"({"revoked":[]})"); };
  routes.connection = &echo;
  return routes;
}

// Each test gets its own PKI, root file and running server. A failed assertion in `SetUp` keeps
// the test body from running, so the bodies may use `server_` without a null check.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = installed_bridge(pki_, "setlist");
    host_ = bridge_.bundle->hostname;
    ca_ = (folder_.path() / "root.pem").string();
    // The root goes to disk because curl, openssl and the Python client run as separate programs
    // and take it as a file path.
    ASSERT_TRUE(morvel_base::files::write_atomically(
        folder_.path() / "root.pem", pki_.root().certificate, morvel_base::files::Privacy::Shared));
    auto started = WebServer::start(settings_for(bridge_), echo_routes());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  std::string port() const { return std::to_string(server_->port()); }
  // Returns the body, then a space, the HTTP version, a space and the status: a missing page over
  // HTTP/2 gives `Not Found 2 404`. `extra` goes into the shell command as it stands, so the
  // caller must quote it.
  std::string curl(std::string_view version, std::string_view path,
                   std::string_view extra = "") const {
    // `--resolve` sends the certificate's host name to loopback without DNS, so curl still checks
    // the name against the certificate.
    return run("curl -s --max-time 20 " + std::string(version) + " --cacert '" + ca_ +
               "' --resolve " + host_ + ":" + port() + ":127.0.0.1 -w ' %{http_version} " +
               "%{http_code}' " + std::string(extra) + " https://" + host_ + ":" + port() +
               std::string(path))
        .output;
  }
  // Runs one scenario of the Python client and parses its output as a single JSON value. `numbers`
  // is left unquoted so that the shell splits it into separate arguments; `origin` is quoted, so
  // an empty one still arrives as an argument.
  boost::json::value client(std::string_view command, std::string_view origin,
                            std::string_view numbers) const {
    const auto ran = run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' " +
                         std::string(command) + " " + host_ + " " + port() + " '" + ca_ + "' '" +
                         std::string(origin) + "' " + std::string(numbers));
    boost::system::error_code error;
    auto parsed = boost::json::parse(ran.output, error);
    // Output that isn't JSON is recorded as a failure here but doesn't stop the caller, which then
    // goes on with a null value.
    EXPECT_FALSE(error) << ran.output;
    return parsed;
  }

  morvel_test_support::TempFolder folder_{"web-server"};
  TestPki pki_;
  identity::Identity bridge_;
  std::string host_;
  std::string ca_;
  // Declared last, so it is destroyed first: the server is gone before the folder and the PKI are.
  std::unique_ptr<WebServer> server_;
};

// The close-on-exec flag of every socket of this process whose own port is `port`: the
// server's listener and the connections it accepted.
std::vector<bool> close_on_exec_of_sockets_on(std::uint16_t port) {
  std::vector<bool> found;
  // This listing holds a descriptor of its own while it runs. That one is no socket, so
  // `getsockname` fails on it and it is passed over, like files and pipes.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    // Set afresh for each descriptor, because `getsockname` overwrites it with the length it
    // found.
    socklen_t size = sizeof address;
    // Compares the local port, not the peer's. The test's own client socket lives in this process
    // too, but its local port is an ephemeral one, so it isn't counted.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
  }
  return found;
}

TEST_F(WebServerTest, ItsListenerAndAcceptedConnectionsStayOutOfStartedPrograms) {
  // A program the app starts must not keep the port, or a connection, once the app closed it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(server_->port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes this connection from the listen queue, possibly before the server has
  // accepted it, so the check below has to poll.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // The listener and the accepted connection, at least, each flagged once the server has
  // taken the connection over (it flags it just after the accept).
  EXPECT_TRUE(morvel_test_support::eventually([&] {
    const std::vector<bool> flags = close_on_exec_of_sockets_on(server_->port());
    // The size check matters: `all_of` is true for an empty list, and the listener alone would
    // pass before the connection was accepted.
    return flags.size() >= 2 && std::all_of(flags.begin(), flags.end(), [](bool f) { return f; });
  }));
  ::close(client);
}

TEST_F(WebServerTest, RoutesAnswerOverBothHttpVersions) {
  struct Case {
    std::string_view version;
    std::string_view path;
    std::string expected;
  };
  // Besides the plain answers, these pin that a query string doesn't change the route, and that a
  // GET of the WebSocket path without upgrade headers is a 400 and not a 404.
  const Case cases[] = {
      {"--http2", "/v1/health", std::string(kHealth) + " 2 200"},
      {"--http1.1", "/v1/health", std::string(kHealth) + " 1.1 200"},
      {"--http2", "/v1/revocations", R"({"revoked":[]} 2 200)"},
      {"--http1.1", "/v1/revocations?x=1", R"({"revoked":[]} 1.1 200)"},
      {"--http2", "/v1/other", "Not Found 2 404"},
      {"--http1.1", "/v1/ws", "Bad Request 1.1 400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curl(c.version, c.path), c.expected) << c.version << " " << c.path;
  }
}

TEST_F(WebServerTest, TlsOffersBothProtocolsWithTheBandChain) {
  // One protocol is offered at a time, so the server has to select exactly that one; offering both
  // would show only its preference.
  for (const std::string_view alpn : {"h2", "http/1.1"}) {
    // `echo` gives `s_client` an input that ends, so it exits after the handshake instead of
    // waiting. With `-verify_hostname`, a certificate for another name also spoils the return code
    // checked below.
    const auto ran =
        run("echo | openssl s_client -connect 127.0.0.1:" + port() + " -servername " + host_ +
            " -verify_hostname " + host_ + " -CAfile '" + ca_ + "' -alpn " + std::string(alpn));
    EXPECT_NE(ran.output.find("ALPN protocol: " + std::string(alpn)), std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("Verify return code: 0 (ok)"), std::string::npos) << ran.output;
  }
}

TEST_F(WebServerTest, UpgradeRefusesOriginsOverHttp1) {
  const std::string upgrade =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  // In turn: no Origin header at all, a local origin without a port, the service's host with a
  // trailing dot, and a foreign site. The third shows that the origin has to match exactly.
  for (const std::string_view origin :
       {"", "https://localhost", "https://app.morvel.nl.", "https://evil.example"}) {
    const std::string header =
        origin.empty() ? std::string() : "-H 'Origin: " + std::string(origin) + "'";
    EXPECT_EQ(curl("--http1.1", "/v1/ws", upgrade + header), "Koppeling niet toegestaan 1.1 403")
        << origin;
  }
}

TEST_F(WebServerTest, WebSocketOverHttp1EchoesUpToTheLimit) {
  for (const std::string_view origin : {kServiceOrigin, std::string_view("https://localhost:5173"),
                                        std::string_view("http://127.0.0.1:8080")}) {
    const auto result = client("h1", origin, "5");
    EXPECT_EQ(boost::json::serialize(result), R"({"status":101,"echoes":[5]})") << origin;
  }
  // 7340032 is 7 × 1024 × 1024, the largest message that is echoed. One byte more closes the
  // connection with 1009, message too big, so the final 1 gets no echo and the list ends at the
  // close.
  const auto big = client("h1", kServiceOrigin, "7340032 7340033 1");
  EXPECT_EQ(boost::json::serialize(big), R"({"status":101,"echoes":[7340032,"close 1009"]})");
}

TEST_F(WebServerTest, WebSocketOverHttp2ExtendedConnect) {
  // The sizes cover an empty message, the longest with a 7-bit length (125), one needing a 64-bit
  // length (70000), and both sides of the 7 MiB limit. Over HTTP/2 an accepted WebSocket answers
  // 200, where HTTP/1.1 answers 101.
  const auto result = client("h2", kServiceOrigin, "0 125 70000 7340032 7340033");
  EXPECT_EQ(boost::json::serialize(result), R"({"alpn":"h2","connect_protocol":1,"status":200,)"
                                            R"("echoes":[0,125,70000,7340032,"close 1009"]})");
  for (const std::string_view origin : {"", "https://localhost"}) {
    const auto refused = client("h2", origin, "1");
    EXPECT_EQ(boost::json::serialize(refused), R"({"alpn":"h2","connect_protocol":1,"status":403,)"
                                               R"("body":"Koppeling niet toegestaan"})")
        << origin;
  }
}

TEST_F(WebServerTest, SeventeenthClientIsRefusedUntilOneCloses) {
  const auto result = client("clients", kServiceOrigin, "17");
  std::string expected = R"({"statuses":[)";
  // Sixteen times `101,` and then the 403 of the seventeenth. The 101 in `after_close` shows that
  // a closed client gives its place back.
  for (int i = 0; i < 16; ++i) {
    expected += "101,";
  }
  expected += R"(403],"after_close":101})";
  EXPECT_EQ(boost::json::serialize(result), expected);
}

TEST_F(WebServerTest, SilentAndStalledConnectionsAreDroppedAfterTheirLimits) {
  // A connection that sends nothing goes after the first-byte limit (3 s); one that began
  // its TLS handshake and stalls, after the handshake limit (10 s).
  struct Case {
    bool first_byte;
    std::chrono::seconds at_least;
    std::chrono::seconds below;
  };
  // Each window runs from one second below the limit to three above it: 2 to 6 s around 3 s, and 9
  // to 13 s around 10 s. That leaves room for the two sides starting their clocks at different
  // moments and for a busy machine.
  for (const Case c : {Case{false, std::chrono::seconds(2), std::chrono::seconds(6)},
                       Case{true, std::chrono::seconds(9), std::chrono::seconds(13)}}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()}, error);
    ASSERT_FALSE(error);
    const auto started = std::chrono::steady_clock::now();
    char byte = 0x16;  // The first byte of a TLS record: a handshake.
    if (c.first_byte) {
      boost::asio::write(socket, boost::asio::buffer(&byte, 1), error);
      ASSERT_FALSE(error);
    }
    // Blocks until the server drops the connection. If the server sent even one byte, the read
    // would succeed without an error and the check below would fail.
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
        << error.message();
    EXPECT_GE(waited, c.at_least) << c.first_byte;
    EXPECT_LT(waited, c.below) << c.first_byte;
  }
}

TEST_F(WebServerTest, SecondServerOnTheSamePortIsRefused) {
  ServerSettings settings;
  // The fixture's server still holds this port. Everything else here is valid, so the port is the
  // only reason the start can fail.
  settings.endpoint = {boost::asio::ip::make_address("127.0.0.1"), server_->port()};
  const identity::Identity bridge = installed_bridge(pki_, "setlist");
  settings.certificate_chain = bridge.bundle->certificate + bridge.bundle->intermediate;
  settings.private_key = bridge.key;
  const auto second = WebServer::start(settings, Routes{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Poort voor webkoppeling is bezet");
  settings.private_key = "geen sleutel";
  // Back to a free port, so that the unusable key alone makes this start fail and not the occupied
  // port again.
  settings.endpoint.port(0);
  const auto broken = WebServer::start(settings, Routes{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "TLS voor lokale brug kan niet starten");
}

TEST_F(WebServerTest, PeerThatDoesNotReadIsCutOffByTheWriteLimitWithBoundedMemory) {
  ServerSettings settings = settings_for(bridge_);
  // Has to be set before the start, as the settings are handed over there; the running server from
  // `SetUp` can't be used for this test.
  settings.write_limit = std::chrono::seconds(2);
  auto started = WebServer::start(std::move(settings), echo_routes());
  ASSERT_TRUE(started) << started.error();
  // Replaces the fixture's server, which is destroyed here, so `port()` and `client()` now reach
  // the one with the short write limit.
  server_ = std::move(*started);
  // Pings answered one by one, and 7 MiB messages echoed, each queued without a bound before:
  // hundreds of megabytes within seconds. Over HTTP/1.1, and over HTTP/2, whose peer keeps
  // reading the connection but never gives its stream's window back.
  constexpr std::size_t kGrowthBound = testing::sanitized_bound(96u << 20);
  for (const std::string_view flood : {"pings", "messages", "h2pings", "h2messages"}) {
    // The server runs inside this process and the flooding client in another, so these figures
    // leave out the client's memory. The order counts: the current size is read, then the peak is
    // reset, so that the peak read afterwards belongs to this flood alone.
    const std::size_t before = memory_line("VmRSS:");
    reset_peak();
    const auto result = client(flood, kServiceOrigin, "20");
    EXPECT_EQ(result.at("status"), flood.starts_with("h2") ? 200 : 101) << flood;
    EXPECT_TRUE(result.at("cut").is_number()) << flood << " " << boost::json::serialize(result);
    // The number is read only if there is one, so a flood that wasn't cut off fails the check
    // above and the remaining floods still run.
    if (result.at("cut").is_number()) {
      EXPECT_LT(result.at("cut").to_number<double>(), 15.0) << flood;
    }
    const std::size_t peak = memory_line("VmHWM:");
    EXPECT_LT(peak, before + kGrowthBound) << flood;
    // The figures are unsigned, so a peak below the starting size would wrap to a huge number; it
    // is printed as 0 instead.
    std::cout << "[ figure   ] " << flood << ": " << boost::json::serialize(result)
              << ", peak growth " << (peak > before ? (peak - before) >> 20 : 0) << " MiB\n";
  }
  // After four floods the same server must still serve an ordinary client.
  EXPECT_EQ(client("h1", kServiceOrigin, "5").at("echoes"), boost::json::array{5});
}

// A browser's side of an upgraded HTTP/1.1 socket on OpenSSL itself, which can ask for a key
// update; counts the key updates the server sends.
class KeyUpdatingClient {
 public:
  // Connects, does the TLS handshake and upgrades to a WebSocket, all blocking. A failing step
  // clears `connected_`, which skips the steps after it; the caller learns of it through
  // `upgraded()`.
  KeyUpdatingClient(const std::string& ca, const std::string& host, std::uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // ALPN's wire form puts a length byte before each name: 8 for the eight characters of
    // `http/1.1`. It is the only one offered, so the server can't choose HTTP/2, where this
    // upgrade doesn't exist.
    static constexpr unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context_, kHttp1, sizeof kHttp1);
    SSL_CTX_set_msg_callback(context_, &on_message);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Makes a read that gets nothing for five seconds fail, so a server that stays silent fails
    // the test instead of hanging it.
    const timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssl_ = SSL_new(context_);
    // The callback gets the address of this object's counter, so the object must stay where it is;
    // the deleted copy operations also rule out moves.
    SSL_set_msg_callback_arg(ssl_, &key_updates_);
    SSL_set_fd(ssl_, fd_);
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    SSL_set1_host(ssl_, host.c_str());
    connected_ = connected_ && SSL_connect(ssl_) == 1;
    const std::string upgrade = "GET /v1/ws HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\nOrigin: " +
                                std::string(kServiceOrigin) + "\r\n\r\n";
    connected_ = connected_ && write(upgrade);
    while (connected_ && input_.find("\r\n\r\n") == std::string::npos) {
      connected_ = read_more();
    }
    upgraded_ = input_.starts_with("HTTP/1.1 101");
    // Only the response head is removed. Bytes behind the blank line may already be the start of a
    // frame, which `receive` takes from here.
    input_.erase(0, input_.find("\r\n\r\n") + 4);
  }
  ~KeyUpdatingClient() {
    // `SSL_set_fd` doesn't hand the descriptor over to OpenSSL, so it is closed separately.
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  KeyUpdatingClient(const KeyUpdatingClient&) = delete;
  KeyUpdatingClient& operator=(const KeyUpdatingClient&) = delete;

  bool upgraded() const { return connected_ && upgraded_; }
  // The next update of this side's keys asks the server to update its own.
  bool ask_key_update() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }
  // Sends what is pending (a key update) without application data.
  bool flush() { return SSL_do_handshake(ssl_) == 1; }
  // Sends `text` as one masked text frame.
  bool send(const std::string& text) {
    // 0x81 marks a final fragment of type text, so the whole message is a single frame.
    std::string frame(1, '\x81');
    if (text.size() < 126) {
      // 0x80 says that the payload is masked, as a client's must be. The five bytes of `first`
      // give 0x85.
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      // 127 announces a 64-bit length, written from the highest byte down: 3 MiB is 0x300000 and
      // goes out as 00 00 00 00 00 30 00 00.
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) {
        frame.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xff));
      }
    }
    const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The four mask bytes repeat over the payload; the server undoes this with the same XOR.
      frame.push_back(static_cast<char>(text[i] ^ mask[i & 3]));
    }
    return write(frame);
  }
  // The payload of the next frame from the server; empty when none came.
  std::string receive() {
    // Tries to cut one whole frame from `input_` and reads more until that works. Bytes behind the
    // frame stay for the next call. The frame's type isn't looked at, and an empty payload looks
    // the same as no frame.
    for (;;) {
      if (input_.size() >= 2) {
        // The low seven bits are the length itself up to 125; 126 and 127 mean that 2 or 8 length
        // bytes follow. A server's frames aren't masked, so the payload starts right after the
        // header.
        std::size_t length = static_cast<std::uint8_t>(input_[1]) & 0x7f;
        std::size_t header = 2;
        if (length == 126 && input_.size() >= 4) {
          length = (std::size_t{static_cast<std::uint8_t>(input_[2])} << 8) |
                   static_cast<std::uint8_t>(input_[3]);
          header = 4;
        } else if (length == 127 && input_.size() >= 10) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | static_cast<std::uint8_t>(input_[i]);
          }
          header = 10;
        }
        // False when the length is still the marker 126 or 127 because its extra bytes haven't
        // arrived; taking the marker for a length would cut the frame wrongly. A 3 MiB echo has a
        // header of 10 and needs 3145738 bytes in all.
        if (length < 126 || header > 2) {
          if (input_.size() >= header + length) {
            std::string payload = input_.substr(header, length);
            input_.erase(0, header + length);
            return payload;
          }
        }
      }
      if (!read_more()) {
        return {};
      }
    }
  }
  // Waits up to five seconds for the server's next application bytes; false when none came.
  bool read_more() {
    char chunk[65536];
    // Returns at most one TLS record, so a large echo takes many calls. A key update from the
    // server is handled inside this call, which is where `on_message` counts it.
    const int got = SSL_read(ssl_, chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  int key_updates() const { return key_updates_; }

 private:
  bool write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // OpenSSL calls this for messages in both directions and for record headers too. Only received
  // handshake messages whose first byte is the key update type count, so this side's own updates
  // are left out.
  static void on_message(int sending, int, int type, const void* bytes, std::size_t size, SSL*,
                         void* count) {
    constexpr int kHandshake = 22;
    constexpr std::uint8_t kKeyUpdate = 24;
    if (!sending && type == kHandshake && size > 0 &&
        static_cast<const std::uint8_t*>(bytes)[0] == kKeyUpdate) {
      ++*static_cast<int*>(count);
    }
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool upgraded_ = false;
  int key_updates_ = 0;
  std::string input_;
};

// The server's records leave in order with the key update it answers: one asked with a
// message, and one asked by itself, comes before the next echo, and the messages come back
// unchanged, a large one in many records.
TEST_F(WebServerTest, KeyUpdatesAskedByTheBrowserAreAnsweredInOrderWithTheEchoes) {
  KeyUpdatingClient client(ca_, host_, server_->port());
  ASSERT_TRUE(client.upgraded());
  ASSERT_TRUE(client.send("first"));
  EXPECT_EQ(client.receive(), "first");
  EXPECT_EQ(client.key_updates(), 0);

  // This only marks the update as due; it leaves with the next write, ahead of the large message.
  ASSERT_TRUE(client.ask_key_update());
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // The letters step by 15 (7919 mod 26): a, p, e and so on, repeating every 26. As 16384 mod 26
    // is 4, a full record begins at another letter than the one before it, so lost or swapped
    // records show.
    large[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  ASSERT_TRUE(client.send(large));
  EXPECT_EQ(client.receive(), large);
  // Checked after the echo was received, since the server's update is counted only while reading.
  EXPECT_EQ(client.key_updates(), 1);

  // Asked by itself: the server's own comes before the next record it writes.
  ASSERT_TRUE(client.ask_key_update());
  // Sends the update with no message behind it, so the server gets the request before there is
  // anything to echo.
  ASSERT_TRUE(client.flush());
  ASSERT_TRUE(client.send("after"));
  EXPECT_EQ(client.receive(), "after");
  EXPECT_EQ(client.key_updates(), 2);
}

TEST_F(WebServerTest, UpgradesSentTogetherGetExactlyTheSixteenPlaces) {
  std::atomic<bool> done{false};
  // A plain integer is enough: only the watcher touches it while it runs, and the test reads it
  // after `join`.
  std::uint64_t most = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      most = std::max(most, server_->clients());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // A sanitized server takes longer for the handshakes: each upgrade waits its slowdown longer
  // to open. Its handshakes of 200 at once also outlast the second that shields a new
  // connection, so this one source's newest would push out its own oldest before they finish:
  // there as many as the source may hold race for the sixteen places.
  const std::size_t rushing = morvel_test_support::kSanitized ? kMaxPerSource : 200;
  const auto result =
      client("rush", kServiceOrigin,
             std::to_string(rushing) + " " + std::to_string(morvel_test_support::kSlowdown));
  done = true;
  watcher.join();
  // Equality checks both directions: the sampled count never went above the limit, and the places
  // were all taken at some moment.
  EXPECT_EQ(most, kMaxClients) << boost::json::serialize(result);
  // At least, not exactly: a place given back during the rush can be taken by a later upgrade.
  EXPECT_GE(result.at("upgraded").to_number<int>(), static_cast<int>(kMaxClients));
}

TEST(WebServerShutdown, FromTwoThreadsAtOnceRepeated) {
  const TestPki pki;
  const identity::Identity bridge = installed_bridge(pki, "setlist");
  for (int round = 0; round < 500; ++round) {
    auto started = WebServer::start(settings_for(bridge), echo_routes());
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<WebServer> server = std::move(*started);
    // Both threads wait here for each other, so their `shutdown` calls start as close together as
    // possible; the many rounds vary which comes first.
    std::latch go(2);
    // Starts as an error, so the check after the joins passes only if `wait` really returned
    // success.
    morvel_base::Result<void> ended = morvel_base::Error("niet gestopt");
    std::thread first([&] {
      go.arrive_and_wait();
      server->shutdown();
      ended = server->wait();
    });
    std::thread second([&] {
      go.arrive_and_wait();
      server->shutdown();
    });
    first.join();
    second.join();
    ASSERT_TRUE(ended.has_value()) << "round " << round << ": " << ended.error();
    server.reset();  // Its destructor shuts down a third time.
  }
}

// What a WebSocket wrote, piece by piece.
class RecordedTransport : public Transport {
 public:
  void write(std::string bytes) override { pieces.push_back(std::move(bytes)); }
  // Keeps the pointer as well as the bytes: the bytes show what would go out, the pointer shows
  // whether it was the caller's own buffer. `start` skips the unused part in front of the frame.
  void write_shared(std::shared_ptr<const std::string> buffer, std::size_t start) override {
    shared.push_back(buffer);
    pieces.push_back(buffer->substr(start));
  }
  void close() override {}
  void abort() override {}
  // Acts as a connection where nothing is ever waiting to be sent.
  std::size_t queued() const override { return 0; }
  std::vector<std::string> pieces;
  std::vector<std::shared_ptr<const std::string>> shared;
};

TEST(TextFrame, FramedInPlaceItGoesOutAsTheSameBytesAsItsTextWithoutACopy) {
  // Never run: the test expects each `send` to reach the transport before it returns.
  boost::asio::io_context io;
  auto transport = std::make_shared<RecordedTransport>();
  auto socket = std::make_shared<WebSocket>(io.get_executor(), transport);
  // Each length of header: 7 bits, 16 bits, 64 bits, and their edges.
  for (const std::size_t size : {0, 1, 125, 126, 65535, 65536, 70000}) {
    const std::string text(size, 'x');
    ASSERT_TRUE(socket->send(text).has_value());
    // Room for the longest header in front of the text. A shorter header leaves part of it unused,
    // and a `?` that went out would break the comparison with the plain send.
    std::string buffer(TextFrame::kRoom, '?');
    buffer += text;
    const TextFrame frame = TextFrame::in_place(std::move(buffer));
    EXPECT_EQ(frame.text(), text);
    ASSERT_TRUE(socket->send(frame).has_value());
    ASSERT_TRUE(socket->send(frame).has_value());  // Sent again as it was.
    // One piece from the plain text and two from the frame. Only the frame's sends go through
    // `write_shared`, so two shared buffers are expected below.
    ASSERT_EQ(transport->pieces.size(), 3u) << size;
    EXPECT_EQ(transport->pieces[1], transport->pieces[0]) << size;
    EXPECT_EQ(transport->pieces[2], transport->pieces[0]) << size;
    EXPECT_EQ(frame.bytes(), transport->pieces[0]) << size;
    ASSERT_EQ(transport->shared.size(), 2u);
    EXPECT_EQ(transport->shared[0], frame.buffer()) << size;  // Shared, not copied.
    EXPECT_EQ(transport->shared[1], frame.buffer()) << size;
    transport->pieces.clear();
    transport->shared.clear();
  }
  // The room doesn't count as text, so the message is exactly one byte over the limit. It must be
  // refused before anything reaches the transport.
  std::string over(TextFrame::kRoom + kMaxMessageBytes + 1, 'x');
  EXPECT_FALSE(socket->send(TextFrame::in_place(std::move(over))).has_value());
  EXPECT_TRUE(transport->pieces.empty());
}

}  // namespace
}  // namespace morvel_browser_bridge::web
