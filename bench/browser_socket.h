// A band member's browser on the bridge's web server, in C++ for the benchmarks that time
// whole requests: one blocking TLS connection on loopback carrying the WebSocket over HTTP/1.1
// (the upgrade) or over HTTP/2 (an extended CONNECT stream), the bridge's handshake messages,
// and requests after "ready". Beside it a bare TLS server with the same chain and key, the
// baseline of the transfers. Any failure stops the program: a benchmark that cannot connect
// measures nothing.
//
//   BrowserSocket socket(port, host, root_file, BrowserSocket::Version::Http2);
//   const Ready ready = authenticate(socket, link);
//   socket.send(request_text);
//   const std::string reply = socket.receive();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>
#include <openssl/ssl.h>

#include "browser-bridge/src/grants.h"

namespace morvel_bench {

// Stops the program with `what` when `ok` is false.
void require(bool ok, const char* what);

// A TLS client context that trusts only `root_file` and offers `alpn` ("h2" or "http/1.1").
SSL_CTX* client_context(const std::string& root_file, std::string_view alpn);

// A TLS connection to 127.0.0.1:`port` for `host` (name and SNI checked), handshake done.
class TlsConnection {
 public:
  TlsConnection(SSL_CTX* context, std::uint16_t port, const std::string& host);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  void write(std::string_view bytes);
  // Appends what the peer sent next to `into`; false once the peer ended the connection.
  bool read_some(std::string& into);
  // Reads exactly `size` bytes into `into` (appended).
  void read_exact(std::string& into, std::size_t size);
  // The protocol ALPN chose.
  std::string alpn() const;

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

class BrowserSocket {
 public:
  enum class Version { Http1, Http2 };

  BrowserSocket(std::uint16_t port, const std::string& host, const std::string& root_file,
                Version version);
  // Over a client context made once (client_context() with the version's ALPN), as a browser
  // keeps its trust store across connections; takes a reference of its own.
  BrowserSocket(std::uint16_t port, const std::string& host, SSL_CTX* context, Version version);
  ~BrowserSocket();
  BrowserSocket(const BrowserSocket&) = delete;
  BrowserSocket& operator=(const BrowserSocket&) = delete;

  // Sends `text` as one masked text frame.
  void send(std::string_view text);
  // The next text message from the bridge.
  std::string receive();
  // Sends a close frame and waits until the bridge has closed.
  void close();

  struct Http2;  // The HTTP/2 session of Version::Http2.

 private:
  // The TLS connection and the upgrade (HTTP/1.1) or the extended CONNECT (HTTP/2).
  void open(std::uint16_t port, const std::string& host, Version version);
  void write(std::string bytes);
  void read_more();

  SSL_CTX* context_ = nullptr;
  std::unique_ptr<TlsConnection> tls_;
  std::unique_ptr<Http2> http2_;
  std::string input_;  // WebSocket bytes not yet parsed into a message.
  bool ended_ = false;
};

// A browser's key and the link the bridge gave it.
struct Link {
  std::string key;         // PEM of its P-256 key.
  std::string public_key;  // Base64 of the uncompressed point.
  std::string browser;     // Its UUID.
  boost::json::value grant;
};
// A new browser key and UUID, no grant yet.
Link new_browser();

struct Ready {
  std::string epoch;
  boost::json::value message;  // The "ready" message.
};
// Pairs `link` with the open pairing code `code` (its grant is filled in) and goes to "ready".
Ready pair(BrowserSocket& socket, Link& link, const std::string& code);
// Presents the grant of `link`, proves its key and goes to "ready".
Ready authenticate(BrowserSocket& socket, const Link& link);
// The proof the browser of `link` sends for the challenge message `challenge`.
std::string proof(const Link& link, const boost::json::value& challenge,
                  const morvel_browser_bridge::grants::Grant& grant);

// A TLS server on a loopback port with the bridge's chain and key, serving one connection at
// a time: each request is an 8-byte head (the bytes that follow, the bytes to answer, both
// big-endian 32 bits) and its bytes; the answer is that many bytes.
class BareTlsServer {
 public:
  BareTlsServer(const std::string& chain, const std::string& key);
  ~BareTlsServer();
  BareTlsServer(const BareTlsServer&) = delete;
  BareTlsServer& operator=(const BareTlsServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  void serve();
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// One round trip on a connection to a BareTlsServer: `out` bytes sent, `back` bytes read.
void bare_round_trip(TlsConnection& connection, std::size_t out, std::size_t back);

}  // namespace morvel_bench
