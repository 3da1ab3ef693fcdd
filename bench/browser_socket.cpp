/*
 * Speaks WebSocket as a blocking TLS client on loopback, over HTTP/1.1 or one HTTP/2 stream, and
 * answers plain sized transfers from a small TLS server on a thread of its own. Outgoing text is
 * framed and masked, then goes straight to the TLS connection or through the HTTP/2 session;
 * incoming bytes of both versions collect in one input buffer, from which messages are parsed. The
 * client has no reader thread, so pings, settings and window updates are handled only while a call
 * is reading. On a new socket the pairing or the authentication comes first, because it consumes
 * the server's opening challenge.
 */
#include "bench/browser_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <boost/json.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/src/base64.h"
#include "base/src/uuid.h"
#include "test_support/test_pki.h"

namespace morvel_bench {

namespace bj = boost::json;
using morvel_browser_bridge::grants::Grant;

// Unlike assert, this also runs in release builds, so callers can put calls with side effects in
// the condition. The abort runs no destructors: sockets and temporary files are left to the
// system.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// The caller owns the returned context and frees it with SSL_CTX_free. Verification is on, so a
// server whose chain does not lead to `root_file` fails in SSL_connect, not here.
SSL_CTX* client_context(const std::string& root_file, std::string_view alpn) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  require(context != nullptr, "TLS client context");
  require(SSL_CTX_load_verify_locations(context, root_file.c_str(), nullptr) == 1, "root");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // ALPN wants each protocol name preceded by its length in one byte: "h2" becomes the three bytes
  // 02 'h' '2', "http/1.1" becomes 08 and its eight characters.
  std::string protos(1, static_cast<char>(alpn.size()));
  protos += alpn;
  SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(protos.data()),
                          static_cast<unsigned>(protos.size()));
  // No session is kept for reuse between connections that share this context.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return context;
}

namespace {

// A connected, blocking socket that the caller must close. TCP_NODELAY keeps a small last segment
// from waiting for the acknowledgement of the one before, which would show up in the measured
// times.
int loopback_socket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "connect");
  return fd;
}

}  // namespace

// The members are set up in declaration order, so the TCP connection exists before the TLS
// session. SNI, the expected name and the descriptor must all be set before SSL_connect, which
// uses them during the handshake.
TlsConnection::TlsConnection(SSL_CTX* context, std::uint16_t port, const std::string& host)
    : fd_(loopback_socket(port)), ssl_(SSL_new(context)) {
  require(ssl_ != nullptr, "TLS session");
  // SSL_set_tlsext_host_name is a macro with a C cast; the control call it stands for.
  SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  // Makes the host name part of the certificate check; chain verification alone would accept a
  // certificate for another name under the same root.
  SSL_set1_host(ssl_, host.c_str());
  SSL_set_fd(ssl_, fd_);
  require(SSL_connect(ssl_) == 1, "TLS handshake");
}

// SSL_set_fd leaves the descriptor with its caller, so freeing the session does not close it and
// the socket is closed separately afterwards.
TlsConnection::~TlsConnection() {
  SSL_free(ssl_);
  ::close(fd_);
}

// Returns once OpenSSL has taken all bytes; a failed write aborts. Empty input writes nothing,
// which matters because SSL_write with zero bytes is not defined.
void TlsConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const int wrote = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    require(wrote > 0, "TLS write");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Blocks until something arrives. One SSL_read gives at most one TLS record, 16 KiB of data, so
// callers must loop for larger messages. An orderly end and a read error both give false.
bool TlsConnection::read_some(std::string& into) {
  std::array<char, 65536> buffer;
  const int got = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
  if (got <= 0) {
    return false;
  }
  into.append(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

// The goal counts what `into` already holds: with 10 bytes present and a size of 100, reading goes
// on until it holds 110.
void TlsConnection::read_exact(std::string& into, std::size_t size) {
  const std::size_t goal = into.size() + size;
  into.reserve(goal);
  while (into.size() < goal) {
    std::array<char, 65536> buffer;
    // Asking for no more than what is missing leaves the bytes of a following answer inside the
    // TLS session for the next read.
    const int got = SSL_read(ssl_, buffer.data(),
                             static_cast<int>(std::min(buffer.size(), goal - into.size())));
    require(got > 0, "TLS read");
    into.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string TlsConnection::alpn() const {
  const unsigned char* chosen = nullptr;
  unsigned size = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &size);
  return std::string(reinterpret_cast<const char*>(chosen), size);
}

// The client's HTTP/2 session on the connection, with the one WebSocket stream.
struct BrowserSocket::Http2 {
  // Owned and freed by the destructor; `tls` and `input` are borrowed from the BrowserSocket,
  // which must outlive this object.
  nghttp2_session* session = nullptr;
  TlsConnection* tls = nullptr;
  std::string* input = nullptr;  // The socket's WebSocket bytes.
  std::string outgoing;          // WebSocket bytes for the stream, not yet framed.
  std::size_t taken = 0;         // How many of `outgoing` nghttp2 has framed.
  // Stays -1 until the request is submitted, so the callbacks match no frame before that.
  std::int32_t stream = -1;
  int status = 0;
  bool remote_settings = false;
  bool ended = false;  // The stream or the connection ended.

  // Passing `this` as user data is how the static callbacks get back to this object, which
  // therefore must not move. The session copies the callback table, so the table can be deleted at
  // once.
  Http2(TlsConnection& connection, std::string& into) : tls(&connection), input(&into) {
    nghttp2_session_callbacks* callbacks = nullptr;
    require(nghttp2_session_callbacks_new(&callbacks) == 0, "nghttp2 callbacks");
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
    require(nghttp2_session_client_new(&session, callbacks, this) == 0, "nghttp2 session");
    nghttp2_session_callbacks_del(callbacks);
    // Windows of 1 << 24 bytes, 16 MiB, for the stream here and for the whole connection below
    // (stream 0). Both are needed: with the default 65,535 bytes on either one, a large reply
    // would stall until a window update went out.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
    require(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) == 0, "settings");
    require(nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 1 << 24) == 0,
            "window");
    // The first flush sends the client's connection preface and these settings.
    flush();
  }
  ~Http2() { nghttp2_session_del(session); }

  // Collects everything nghttp2 wants to send, which may call read_out for stream data, and writes
  // it at once. The memory behind `data` is only valid until the next call, hence the copy into
  // `out`.
  void flush() {
    std::string out;
    const std::uint8_t* data = nullptr;
    ssize_t size = 0;
    while ((size = nghttp2_session_mem_send(session, &data)) > 0) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    require(size == 0, "HTTP/2 send");
    if (!out.empty()) {
      tls->write(out);
    }
  }
  // One blocking read handed to nghttp2, whose callbacks then update `status`, `ended` and the
  // input buffer.
  void pump() {
    std::string chunk;
    if (!tls->read_some(chunk)) {
      ended = true;
      return;
    }
    const ssize_t used = nghttp2_session_mem_recv(
        session, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
    // No callback here pauses the session, so anything but full consumption is an error.
    require(used == static_cast<ssize_t>(chunk.size()), "HTTP/2 receive");
    // Sends what the received frames call for, such as a settings acknowledgement or window
    // updates, and also stream data that was waiting for the peer's window to open.
    flush();
  }
  void open(const std::string& authority) {
    // A client may use ":protocol" only after the server's SETTINGS have allowed extended CONNECT,
    // so the request waits for that frame.
    while (!remote_settings) {
      pump();
      require(!ended, "HTTP/2 settings");
    }
    const auto header = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {
        header(":method", "CONNECT"),
        header(":protocol", "websocket"),
        header(":scheme", "https"),
        header(":path", "/v1/ws"),
        header(":authority", authority),
        header("sec-websocket-version", "13"),
        header("origin", "https://app.morvel.nl"),
    };
    // The data provider is what keeps the request open: without one nghttp2 would end the stream
    // with the headers, and no WebSocket bytes could follow.
    nghttp2_data_provider provider{};
    provider.read_callback = &read_out;
    // The id is stored before flush() sends the request, so the callbacks recognise the answer's
    // frames.
    stream = nghttp2_submit_request(session, nullptr, headers, std::size(headers), &provider, this);
    require(stream > 0, "extended CONNECT");
    flush();
    while (status == 0 && !ended) {
      pump();
    }
    require(status == 200, "extended CONNECT answered 200");
  }
  // read_out defers the stream whenever it has no bytes, so nghttp2 must be told to ask again. If
  // the peer's window is smaller than the message, the rest stays in `outgoing` and leaves in a
  // later pump().
  void write(std::string bytes) {
    outgoing += bytes;
    nghttp2_session_resume_data(session, stream);
    flush();
  }

  // nghttp2 calls this for up to `length` bytes of the next DATA frame. With 20,000 bytes waiting
  // and a length of 16,384, the first call gives 16,384 and the second 3,616.
  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t*, nghttp2_data_source*, void* user) {
    Http2& self = *static_cast<Http2*>(user);
    const std::size_t left = self.outgoing.size() - self.taken;
    if (left == 0) {
      self.outgoing.clear();
      self.taken = 0;
      // Deferring parks the stream without ending it. Returning 0 would not do that, and
      // END_STREAM is never set here.
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t size = std::min(left, length);
    std::memcpy(buffer, self.outgoing.data() + self.taken, size);
    self.taken += size;
    return static_cast<ssize_t>(size);
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2& self = *static_cast<Http2*>(user);
    // An acknowledgement of this side's own settings is also a SETTINGS frame, but says nothing
    // about the server's.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self.remote_settings = true;
    }
    // The bridge ending its side is the end: this side never ends the stream first.
    if (frame->hd.stream_id == self.stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.ended = true;
    }
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    Http2& self = *static_cast<Http2*>(user);
    if (frame->hd.stream_id == self.stream &&
        std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status") {
      self.status =
          std::atoi(std::string(reinterpret_cast<const char*>(value), value_size).c_str());
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    Http2& self = *static_cast<Http2*>(user);
    // Bytes are appended as they come: DATA frame borders need not match WebSocket frame borders.
    if (id == self.stream) {
      self.input->append(reinterpret_cast<const char*>(data), size);
    }
    return 0;
  }
  // Also covers a reset of the stream, which carries no END_STREAM flag; without this, readers
  // would go on waiting.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    Http2& self = *static_cast<Http2*>(user);
    if (id == self.stream) {
      self.ended = true;
    }
    return 0;
  }
};

BrowserSocket::BrowserSocket(std::uint16_t port, const std::string& host,
                             const std::string& root_file, Version version)
    : context_(client_context(root_file, version == Version::Http2 ? "h2" : "http/1.1")) {
  open(port, host, version);
}

// The extra reference lets the destructor free the context the same way for both constructors,
// while the caller still frees its own.
BrowserSocket::BrowserSocket(std::uint16_t port, const std::string& host, SSL_CTX* context,
                             Version version)
    : context_(context) {
  require(SSL_CTX_up_ref(context_) == 1, "TLS client context");
  open(port, host, version);
}

void BrowserSocket::open(std::uint16_t port, const std::string& host, Version version) {
  tls_ = std::make_unique<TlsConnection>(context_, port, host);
  const std::string authority = host + ":" + std::to_string(port);
  if (version == Version::Http2) {
    // Checked before any HTTP is sent, since a server that chose another protocol could not read
    // what follows.
    require(tls_->alpn() == "h2", "ALPN h2");
    http2_ = std::make_unique<Http2>(*tls_, input_);
    http2_->open(authority);
    return;
  }
  require(tls_->alpn() == "http/1.1", "ALPN http/1.1");
  tls_->write("GET /v1/ws HTTP/1.1\r\nHost: " + authority +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: https://app.morvel.nl\r\n\r\n");
  std::string head;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    require(tls_->read_some(head), "upgrade answer");
  }
  require(head.starts_with("HTTP/1.1 101"), "upgrade answered 101");
  // The last read may have brought the start of the first WebSocket frame along with the headers.
  // What follows the blank line, 4 bytes long as "\r\n\r\n", is kept for receive().
  input_ = head.substr(end + 4);
}

BrowserSocket::~BrowserSocket() {
  // The HTTP/2 session points at the TLS connection and so goes first. No close frame is sent
  // here; call close() for an orderly end.
  http2_.reset();
  tls_.reset();
  SSL_CTX_free(context_);
}

namespace {

// A client frame: FIN, `opcode`, masked with a random key.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  static std::mt19937 random(std::random_device{}());
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::size_t size = payload.size();
  // Lengths take the shortest form, with the mask bit 0x80 set in the first length byte. A text of
  // 5 bytes starts 81 85; one of 300 starts 81 FE 01 2C; one of 70,000 starts 81 FF and then 00 00
  // 00 00 00 01 11 70.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((size >> shift) & 0xFF);
    }
  }
  const std::uint32_t key = random();
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                        static_cast<char>(key >> 8), static_cast<char>(key)};
  frame.append(mask, 4);
  const std::size_t start = frame.size();
  frame += payload;
  // WebSocket requires masking from the client: each payload byte is XORed with key byte i mod 4.
  // It happens in the copy, so the caller's text is untouched.
  for (std::size_t i = 0; i < size; ++i) {
    frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
  }
  return frame;
}

}  // namespace

void BrowserSocket::write(std::string bytes) {
  if (http2_) {
    http2_->write(std::move(bytes));
  } else {
    tls_->write(bytes);
  }
}

// Blocks for one read, which may add no WebSocket bytes at all, for instance when only HTTP/2
// settings arrived. Callers therefore loop and check again.
void BrowserSocket::read_more() {
  if (http2_) {
    http2_->pump();
    ended_ = http2_->ended;
  } else if (!tls_->read_some(input_)) {
    ended_ = true;
  }
}

void BrowserSocket::send(std::string_view text) { write(client_frame(1, text)); }

// Takes frames from the input buffer until a text message is complete, and reads more only when
// the buffer holds no whole frame. Bytes after the message stay for the next call.
std::string BrowserSocket::receive() {
  std::string message;
  for (;;) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input_.data());
    std::size_t head = 2;
    std::uint64_t size = input_.size() >= 2 ? bytes[1] & 0x7F : 0;
    // Length values 126 and 127 mean that the real length follows in 2 or 8 big-endian bytes. For
    // 81 7E 01 2C the head is 4 bytes and the size 1 * 256 + 44 = 300, so 304 bytes must be there.
    if (size == 126) {
      head = 4;
    } else if (size == 127) {
      head = 10;
    }
    if (input_.size() >= head) {
      if (head > 2) {
        size = 0;
        for (std::size_t i = 2; i < head; ++i) {
          size = (size << 8) | bytes[i];
        }
      }
      if (input_.size() >= head + size) {
        const std::uint8_t opcode = bytes[0] & 0x0F;
        const bool fin = (bytes[0] & 0x80) != 0;
        // A view into the input buffer, so it has to be used before the erase below.
        const std::string_view payload(input_.data() + head, size);
        if (opcode == 8) {
          ended_ = true;
          require(false, "the bridge closed the socket");
        }
        // A ping may come between the fragments of a message; it is answered with a pong carrying
        // the same payload and leaves `message` as it is.
        if (opcode == 9) {
          write(client_frame(10, payload));
        } else if (opcode == 1 || opcode == 0) {
          message += payload;
        }
        input_.erase(0, head + size);
        // Only the frame with FIN completes a message; a first fragment has opcode 1 and its
        // continuations have opcode 0.
        if (fin && (opcode == 1 || opcode == 0)) {
          return message;
        }
        continue;
      }
    }
    // Checked only after the complete frames have been used, so a message that arrived together
    // with the end of the stream is still returned.
    require(!ended_, "the socket ended");
    read_more();
  }
}

// Frames that arrive while waiting are buffered but not parsed, so replies still wanted must be
// received before this call.
void BrowserSocket::close() {
  const char code[2] = {0x03, static_cast<char>(0xE8)};  // 1000
  write(client_frame(8, std::string_view(code, 2)));
  // The bridge answers with its close and ends the connection (HTTP/1.1) or the stream.
  while (!ended_) {
    read_more();
  }
}

Link new_browser() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "browser key");
  BIO* bio = BIO_new(BIO_s_mem());
  require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  Link link;
  // The memory belongs to the BIO, so the PEM text is copied before the BIO is freed.
  link.key.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  link.public_key =
      morvel_base::base64::encode(morvel_test_support::TestPki::public_point(link.key));
  link.browser = morvel_base::uuid::new_v4();
  return link;
}

// Signs, with the browser's private key, the text the grant builds from the challenge's bridge,
// epoch and nonce; a proof therefore fits one challenge only.
std::string proof(const Link& link, const bj::value& challenge, const Grant& grant) {
  return morvel_test_support::TestPki::sign(
      link.key,
      grant.challenge(challenge.at("bridge").as_string(), challenge.at("epoch").as_string(),
                      challenge.at("nonce").as_string()));
}

namespace {

// Takes exactly one message, so the handshake's messages must be expected in the order they are
// sent; another type aborts the program.
bj::value expect(BrowserSocket& socket, std::string_view type) {
  bj::value message = bj::parse(socket.receive());
  require(message.at("type").is_string() && message.at("type").get_string() == type,
          "the handshake's message");
  return message;
}

// Needs `link.grant` to be filled in, and the challenge that opened this same connection.
Ready prove_and_ready(BrowserSocket& socket, const Link& link, const bj::value& challenge) {
  const Grant grant = Grant::read(link.grant).value();
  socket.send(bj::serialize(bj::object{{"proof", proof(link, challenge, grant)}}));
  Ready ready;
  ready.message = expect(socket, "ready");
  ready.epoch = std::string(ready.message.at("epoch").as_string());
  return ready;
}

}  // namespace

Ready pair(BrowserSocket& socket, Link& link, const std::string& code) {
  // The challenge comes before anything is sent and is kept, because the proof signs its fields
  // and not those of the later "prove" message.
  const bj::value challenge = expect(socket, "challenge");
  socket.send(bj::serialize(bj::object{{"type", "pair"},
                                       {"token", code},
                                       {"browser", link.browser},
                                       {"public_key", link.public_key},
                                       {"name", "Bench"}}));
  // Stored in the caller's link first, as the proof is built from it; the same link can then be
  // used with authenticate() on later connections.
  link.grant = expect(socket, "prove").at("grant");
  return prove_and_ready(socket, link, challenge);
}

Ready authenticate(BrowserSocket& socket, const Link& link) {
  const bj::value challenge = expect(socket, "challenge");
  socket.send(bj::serialize(bj::object{{"type", "auth"}, {"grant", link.grant}}));
  expect(socket, "prove");
  return prove_and_ready(socket, link, challenge);
}

namespace {

// `read` is one of OpenSSL's PEM_read_bio functions, fixed at compile time. The caller owns the
// result and frees it with the function for its type.
template <typename T, auto read>
T* from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* made = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(made != nullptr, "PEM");
  return made;
}

}  // namespace

// `chain` must start with the server's own certificate, followed by the intermediates. The thread
// starts last, when the context, the listener and the port are ready.
BareTlsServer::BareTlsServer(const std::string& chain, const std::string& key)
    : context_(SSL_CTX_new(TLS_server_method())) {
  require(context_ != nullptr, "TLS server context");
  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  require(leaf != nullptr && SSL_CTX_use_certificate(context_, leaf) == 1, "leaf");
  // SSL_CTX_use_certificate takes its own reference, so this one is released. The add0 call in the
  // loop takes ownership instead, so those certificates must not be freed here.
  X509_free(leaf);
  while (X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    require(SSL_CTX_add0_chain_cert(context_, next) == 1, "chain");
  }
  BIO_free(bio);
  EVP_PKEY* private_key = from_pem<EVP_PKEY, &PEM_read_bio_PrivateKey>(key);
  require(SSL_CTX_use_PrivateKey(context_, private_key) == 1, "key");
  EVP_PKEY_free(private_key);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 at the bind, so the system picks a free one; getsockname then tells which.
  require(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 4) == 0,
          "bare listener");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice a stop request when no client connects.
      if (::poll(&waiting, 1, 100) == 1) {
        serve();
      }
    }
  });
}

// The thread uses the listener and the context, so it is joined before they are released. serve()
// does not look at the stop request: clients must have ended their connections first, or the join
// waits for them.
BareTlsServer::~BareTlsServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(context_);
}

// Serves one client until it disconnects or a read fails; later clients wait in the listen queue
// meanwhile.
void BareTlsServer::serve() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  static const std::string kFill(65536, 'x');
  const auto read_exact = [ssl](char* into, std::size_t size) {
    while (size > 0) {
      const int got = SSL_read(ssl, into, static_cast<int>(std::min<std::size_t>(size, 65536)));
      if (got <= 0) {
        return false;
      }
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  };
  std::vector<char> request;
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      unsigned char head[8];
      if (!read_exact(reinterpret_cast<char*>(head), 8)) {
        break;
      }
      // The head 00 00 01 2C 00 02 49 F0 means that 300 bytes follow and 150,000 are wanted back.
      const std::size_t out = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                              (std::size_t{head[2]} << 8) | head[3];
      std::size_t back = (std::size_t{head[4]} << 24) | (std::size_t{head[5]} << 16) |
                         (std::size_t{head[6]} << 8) | head[7];
      request.resize(out);
      if (!read_exact(request.data(), out)) {
        break;
      }
      while (back > 0) {
        // Large answers go out in pieces of the fill's size: 150,000 bytes take writes of 65,536,
        // 65,536 and 18,928.
        const std::size_t size = std::min(back, kFill.size());
        if (SSL_write(ssl, kFill.data(), static_cast<int>(size)) <= 0) {
          break;
        }
        back -= size;
      }
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

// Both sizes must fit in 32 bits. The whole request can be written before reading because the
// server takes all of it before it answers.
void bare_round_trip(TlsConnection& connection, std::size_t out, std::size_t back) {
  std::string request(8 + out, 'x');
  for (int i = 0; i < 4; ++i) {
    // Writes the head over the first 8 fill bytes, highest byte first, with shifts of 24, 16, 8
    // and 0: 300 gives 00 00 01 2C.
    request[static_cast<std::size_t>(i)] = static_cast<char>((out >> (24 - 8 * i)) & 0xFF);
    request[static_cast<std::size_t>(4 + i)] = static_cast<char>((back >> (24 - 8 * i)) & 0xFF);
  }
  connection.write(request);
  std::string answer;
  connection.read_exact(answer, back);
}

}  // namespace morvel_bench
