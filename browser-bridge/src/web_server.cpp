// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers, where its invariants keep the pointers set). Before the module's
// own header, which brings Asio in already.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_server.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "base/src/threads.h"
#include "browser-bridge/src/blocking_pool.h"

namespace morvel_browser_bridge::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// How long an HTTP/1.1 connection may wait for its next request.
constexpr auto kRequestLimit = std::chrono::seconds(30);
// How long a closed connection waits for the peer to close its side.
constexpr auto kCloseLimit = std::chrono::seconds(2);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kRequestBodyLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// HTTP/2 flow-control windows: large enough that a 7 MiB message does not wait for window
// updates at every 64 KiB.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxStreams = 100;

constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7e) {
      return false;
    }
  }
  return true;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// One request as the routes see it, from either HTTP version.
struct Request {
  std::string method;
  std::string path;
  std::string origin;
  bool websocket = false;  // A valid WebSocket opening (upgrade or extended CONNECT).
};

struct Answer {
  unsigned status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  bool accept_socket = false;
};

}  // namespace

bool origin_accepted(std::string_view origin, const ServerSettings& settings) {
  if (origin.empty() || !visible_ascii(origin)) {
    return false;
  }
  for (const std::string& accepted : settings.origins) {
    if (origin == accepted) {
      return true;
    }
  }
  return settings.local_origins &&
         (origin.starts_with("https://localhost:") || origin.starts_with("http://127.0.0.1:"));
}

struct WebServer::State {
  ServerSettings settings;
  Routes routes;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint64_t> own_clients{0};
  std::atomic<std::uint64_t>* clients = &own_clients;  // Or the owner's, from the settings.

  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  std::optional<morvel_base::Result<void>> ended;  // Guarded by ended_mutex.

  std::vector<std::jthread> threads;
  // Handler calls and other work that may block, off the two connection threads.
  std::unique_ptr<BlockingPool> blocking;  // Set by start.
  // Destroyed first, while everything its pending handlers reach still exists.
  asio::io_context io{2};
  tcp::acceptor acceptor{io};

  void end(morvel_base::Result<void> result) {
    const std::lock_guard lock(ended_mutex);
    if (!ended) {
      ended = std::move(result);
    }
    ended_changed.notify_all();
  }

  Answer route(const Request& request) {
    Answer answer;
    const std::string_view path = path_of(request.path);
    const bool known = path == "/v1/health" || path == "/v1/revocations" || path == "/v1/ws";
    if (!known) {
      answer.body = "Not Found";
      return answer;
    }
    if (request.method != "GET" && !(path == "/v1/ws" && request.method == "CONNECT")) {
      answer.status = 405;
      answer.body = "Method Not Allowed";
      return answer;
    }
    if (path != "/v1/ws") {
      answer.status = 200;
      answer.content_type = "application/json";
      answer.body = path == "/v1/health" ? routes.health() : routes.revocations();
      return answer;
    }
    if (!request.websocket) {
      answer.status = 400;
      answer.body = "Bad Request";
      return answer;
    }
    if (!origin_accepted(request.origin, settings) || clients->load() >= kMaxClients) {
      answer.status = 403;
      answer.body = std::string(kRefusedText);
      return answer;
    }
    answer.status = request.method == "CONNECT" ? 200 : 101;
    answer.body.clear();
    answer.accept_socket = true;
    return answer;
  }

  // Counts the socket as a client and runs the bridge's connection on it.
  void run_socket(const std::shared_ptr<WebSocket>& socket, const asio::any_io_executor& strand);
};

namespace {

// The bridge's connection on one socket, counted as a client for its whole life.
asio::awaitable<void> counted_connection(WebServer::State* state,
                                         std::shared_ptr<WebSocket> socket) {
  struct Slot {
    WebServer::State* state;
    ~Slot() { --*state->clients; }
  } slot{state};
  // Made before the co_await: GCC 12 mishandles non-trivial temporaries inside one.
  asio::awaitable<void> running = state->routes.connection(socket, *state->blocking);
  co_await std::move(running);
  socket->close();
}

}  // namespace

void WebServer::State::run_socket(const std::shared_ptr<WebSocket>& socket,
                                  const asio::any_io_executor& strand) {
  ++*clients;
  asio::co_spawn(strand, counted_connection(this, socket), asio::detached);
}

namespace {

using State = WebServer::State;

// What every TLS connection shares: the stream and one writer, so that responses, frames
// and HTTP/2 output leave in order without overlapping writes.
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  TlsConnection(State* state, tcp::socket socket, asio::strand<asio::io_context::executor_type> strand)
      : state_(state), strand_(strand), stream_(beast::tcp_stream(std::move(socket)), state->tls) {}
  virtual ~TlsConnection() = default;

  TlsStream& stream() { return stream_; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  State& state() { return *state_; }

  void queue(std::string_view bytes) {
    out_.append(bytes);
    start_writing();
  }
  // A whole message frame is taken as it is: a library reply is megabytes.
  void queue(std::string&& bytes) {
    if (out_.empty()) {
      out_ = std::move(bytes);
    } else {
      out_.append(bytes);
    }
    start_writing();
  }
  void start_writing() {
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }
  }
  // Ends the connection once everything queued is written.
  void close_after_writes() {
    closing_ = true;
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }
  }
  bool closing() const { return closing_; }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<TlsConnection> self) {
    while (!self->out_.empty()) {
      std::string sending;
      sending.swap(self->out_);
      const auto [error, written] = co_await asio::async_write(
          self->stream_, asio::buffer(sending), asio::as_tuple(asio::use_awaitable));
      if (error) {
        self->out_.clear();
        self->closing_ = true;
        break;
      }
    }
    self->writing_ = false;
    if (self->closing_) {
      self->end_stream();
    }
  }

  // Sends the TCP end after the last byte; a peer that does not close in turn is cut off
  // shortly after. No TLS close_notify: waiting for the peer's would race the open read.
  void end_stream() {
    if (ended_) {
      return;
    }
    ended_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto timer = std::make_shared<asio::steady_timer>(strand_, kCloseLimit);
    timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
      if (const auto self = weak.lock()) {
        beast::get_lowest_layer(self->stream_).close();
      }
    });
  }

  State* state_;
  asio::strand<asio::io_context::executor_type> strand_;
  TlsStream stream_;
  std::string out_;  // Bytes not yet handed to a write.
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// An upgraded HTTP/1.1 connection is the transport of its one WebSocket.
class Http1Transport : public Transport {
 public:
  explicit Http1Transport(std::shared_ptr<TlsConnection> connection)
      : connection_(std::move(connection)) {}
  void write(std::string bytes) override { connection_->queue(std::move(bytes)); }
  void close() override { connection_->close_after_writes(); }

 private:
  std::shared_ptr<TlsConnection> connection_;
};

http::response<http::string_body> http1_answer(const Answer& answer, unsigned version,
                                               bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> run_websocket_http1(std::shared_ptr<TlsConnection> connection,
                                          beast::flat_buffer& buffer) {
  auto transport = std::make_shared<Http1Transport>(connection);
  auto socket = std::make_shared<WebSocket>(connection->strand(), transport);
  connection->state().run_socket(socket, connection->strand());
  const auto leftover = buffer.data();
  socket->deliver(std::span(static_cast<const std::uint8_t*>(leftover.data()), leftover.size()));
  buffer.consume(buffer.size());
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (socket->is_open()) {
    const auto [error, read] = co_await connection->stream().async_read_some(
        asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) {
      break;
    }
    socket->deliver(std::span(chunk.data(), read));
  }
  socket->transport_closed();
}

asio::awaitable<void> serve_http1(std::shared_ptr<TlsConnection> connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    beast::get_lowest_layer(connection->stream()).expires_after(kRequestLimit);
    const auto [read_error, read] = co_await http::async_read(
        connection->stream(), buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      co_return;
    }
    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.path = std::string(message.target());
    request.origin = std::string(message[http::field::origin]);
    request.websocket = beast::websocket::is_upgrade(message) &&
                        message[http::field::sec_websocket_version] == "13" &&
                        !message[http::field::sec_websocket_key].empty();
    const Answer answer = connection->state().route(request);
    if (answer.accept_socket) {
      http::response<http::empty_body> response{http::status::switching_protocols,
                                                message.version()};
      response.set(http::field::upgrade, "websocket");
      response.set(http::field::connection, "Upgrade");
      response.set(http::field::sec_websocket_accept,
                   accept_key(message[http::field::sec_websocket_key]));
      const auto [write_error, written] = co_await http::async_write(
          connection->stream(), response, asio::as_tuple(asio::use_awaitable));
      if (write_error) {
        co_return;
      }
      beast::get_lowest_layer(connection->stream()).expires_never();
      asio::awaitable<void> upgraded = run_websocket_http1(connection, buffer);
      co_await std::move(upgraded);
      co_return;
    }
    const bool keep_alive = message.keep_alive();
    auto response = http1_answer(answer, message.version(), keep_alive);
    const auto [write_error, written] = co_await http::async_write(
        connection->stream(), response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive) {
      break;
    }
  }
  connection->close_after_writes();
}

// One HTTP/2 connection: nghttp2 parses and frames, this class moves the bytes and keeps
// each stream's request, answer and WebSocket.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  explicit Http2Connection(std::shared_ptr<TlsConnection> connection)
      : connection_(std::move(connection)) {}
  ~Http2Connection() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<void> serve() {
    if (!start_session()) {
      connection_->close_after_writes();
      co_return;
    }
    flush();
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (;;) {
      if (!want_io()) {
        break;
      }
      const auto [error, read] = co_await connection_->stream().async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (error) {
        break;
      }
      in_callback_ = true;
      const ssize_t used = nghttp2_session_mem_recv(session_, chunk.data(), read);
      in_callback_ = false;
      if (used < 0) {
        break;
      }
      flush();
    }
    for (auto& [id, stream] : streams_) {
      if (stream->socket) {
        stream->socket->transport_closed();
      }
    }
    streams_.clear();
    connection_->close_after_writes();
  }

 private:
  struct Stream : Transport {
    Http2Connection* owner = nullptr;  // Outlives its streams.
    std::int32_t id = 0;
    Request request;
    std::string out;           // Answer body, or WebSocket bytes not yet framed.
    std::size_t sent = 0;      // Bytes of `out` already framed.
    bool end = true;           // `out` is complete: end the stream after it.
    bool version_ok = false;   // Sec-WebSocket-Version was 13.
    std::shared_ptr<WebSocket> socket;

    void write(std::string bytes) override {
      out.append(bytes);
      owner->resume(id);
    }
    void close() override {
      end = true;
      owner->resume(id);
    }
  };

  bool want_io() const {
    return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
  }

  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
      return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
      return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) ==
               0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  // Hands everything nghttp2 has framed to the writer. Never from inside a callback.
  void flush() {
    if (in_callback_) {
      if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(connection_->strand(), [self = shared_from_this()] {
          self->flush_posted_ = false;
          self->flush();
        });
      }
      return;
    }
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) {
        break;
      }
      connection_->queue(std::string_view(reinterpret_cast<const char*>(data),
                                          static_cast<std::size_t>(size)));
    }
    if (!want_io()) {
      connection_->close_after_writes();
    }
  }

  void resume(std::int32_t id) {
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  Stream* stream(std::int32_t id) {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
  }

  void respond(Stream& stream) {
    const Answer answer = connection_->state().route(stream.request);
    const std::string status = std::to_string(answer.status);
    const std::string length = std::to_string(answer.body.size());
    std::vector<nghttp2_nv> headers;
    const auto add = [&headers](std::string_view name, const std::string& value) {
      headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &read_stream;
    if (answer.accept_socket) {
      stream.end = false;
      stream.socket = std::make_shared<WebSocket>(
          connection_->strand(),
          std::static_pointer_cast<Transport>(streams_.at(stream.id)));
    } else {
      add("content-type", answer.content_type);
      add("content-length", length);
      stream.out = answer.body;
    }
    nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), &provider);
    if (stream.socket) {
      connection_->state().run_socket(stream.socket, connection_->strand());
    }
  }

  static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t size = std::min(length, stream.out.size() - stream.sent);
    std::memcpy(buffer, stream.out.data() + stream.sent, size);
    stream.sent += size;
    if (stream.sent == stream.out.size()) {
      stream.out.clear();
      stream.sent = 0;
      if (stream.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (size == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(size);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto stream = std::make_shared<Stream>();
      stream->owner = &self;
      stream->id = frame->hd.stream_id;
      self.streams_[stream->id] = std::move(stream);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    Stream* stream = static_cast<Http2Connection*>(user)->stream(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    std::string text(reinterpret_cast<const char*>(value), value_size);
    if (key == ":method") {
      stream->request.method = std::move(text);
    } else if (key == ":path") {
      stream->request.path = std::move(text);
    } else if (key == ":protocol") {
      stream->request.websocket = text == "websocket";
    } else if (key == "origin") {
      stream->request.origin = std::move(text);
    } else if (key == "sec-websocket-version") {
      stream->version_ok = text == "13";
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Stream* stream = self.stream(frame->hd.stream_id);
    if (stream != nullptr) {
      stream->request.websocket = stream->request.websocket && stream->version_ok &&
                                  stream->request.method == "CONNECT";
      self.respond(*stream);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user) {
    Stream* stream = static_cast<Http2Connection*>(user)->stream(id);
    if (stream != nullptr && stream->socket) {
      stream->socket->deliver(std::span(data, size));
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    const auto found = self.streams_.find(id);
    if (found != self.streams_.end()) {
      if (found->second->socket) {
        found->second->socket->transport_closed();
      }
      self.streams_.erase(found);
    }
    return 0;
  }

  std::shared_ptr<TlsConnection> connection_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool in_callback_ = false;
  bool flush_posted_ = false;
};

asio::awaitable<void> serve_connection(State* state, tcp::socket socket,
                                       asio::strand<asio::io_context::executor_type> strand) {
  auto connection = std::make_shared<TlsConnection>(state, std::move(socket), strand);
  beast::get_lowest_layer(connection->stream()).expires_after(kHandshakeLimit);
  const auto [error] = co_await connection->stream().async_handshake(
      asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_size = 0;
  SSL_get0_alpn_selected(connection->stream().native_handle(), &alpn, &alpn_size);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_size) == "h2") {
    beast::get_lowest_layer(connection->stream()).expires_never();
    auto session = std::make_shared<Http2Connection>(connection);
    co_await session->serve();
  } else {
    asio::awaitable<void> served = serve_http1(connection);
    co_await std::move(served);
  }
}

asio::awaitable<void> accept_loop(State* state) {
  for (;;) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) {
      co_return;
    }
    if (error) {
      state->end(morvel_base::Error("Lokale webbrug onderbroken"));
      co_return;
    }
    // Each message goes out as written: with Nagle a message that follows another unacked
    // one waits for the browser's delayed acknowledgement (40 ms).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = asio::make_strand(state->io);
    asio::co_spawn(strand, serve_connection(state, std::move(socket), strand), asio::detached);
  }
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                unsigned int in_size, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kAlpn, sizeof kAlpn, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

morvel_base::Result<std::unique_ptr<WebServer>> WebServer::start(ServerSettings settings,
                                                                 Routes routes) {
  auto state = std::make_shared<State>();
  state->blocking = BlockingPool::start(4, "morvel-web-pool");
  if (!state->blocking) {
    return morvel_base::Error("Webbrug kan niet starten");
  }
  state->settings = std::move(settings);
  state->routes = std::move(routes);
  if (state->settings.clients != nullptr) {
    state->clients = state->settings.clients;
  }

  boost::system::error_code error;
  state->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         error);
  if (!error) {
    state->tls.use_certificate_chain(asio::buffer(state->settings.certificate_chain), error);
  }
  if (!error) {
    state->tls.use_private_key(asio::buffer(state->settings.private_key),
                               asio::ssl::context::pem, error);
  }
  if (error || SSL_CTX_check_private_key(state->tls.native_handle()) != 1) {
    return morvel_base::Error("TLS voor lokale brug kan niet starten");
  }
  SSL_CTX_set_alpn_select_cb(state->tls.native_handle(), &select_alpn, nullptr);

  const tcp::endpoint endpoint = state->settings.endpoint;
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    state->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    state->acceptor.bind(endpoint, error);
  }
  if (!error) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return morvel_base::Error("Poort voor webkoppeling is bezet");
  }
  state->acceptor.non_blocking(true, error);
  if (error) {
    return morvel_base::Error("Webbrug kan niet starten");
  }
  const tcp::endpoint bound = state->acceptor.local_endpoint(error);
  if (error) {
    return morvel_base::Error("Webbrugadres ontbreekt");
  }
  state->port = bound.port();

  asio::co_spawn(state->io, accept_loop(state.get()), asio::detached);
  for (int i = 0; i < 2; ++i) {
    auto thread = morvel_base::threads::try_start_thread(
        "morvel-web", [io = &state->io] { io->run(); });
    if (!thread) {
      state->io.stop();
      for (auto& started : state->threads) {
        started.join();
      }
      return morvel_base::Error("Webbrug kan niet starten");
    }
    state->threads.push_back(std::move(*thread));
  }
  return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
}

WebServer::~WebServer() {
  shutdown();
  state_->io.stop();
  for (auto& thread : state_->threads) {
    thread.join();
  }
  state_->blocking->join();
}

std::uint16_t WebServer::port() const { return state_->port.load(); }

std::uint64_t WebServer::clients() const { return state_->clients->load(); }

void WebServer::shutdown() {
  asio::post(state_->io, [state = state_.get()] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  state_->end({});
}

morvel_base::Result<void> WebServer::wait() {
  std::unique_lock lock(state_->ended_mutex);
  state_->ended_changed.wait(lock, [this] { return state_->ended.has_value(); });
  return *state_->ended;
}

}  // namespace morvel_browser_bridge::web
