// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers, where its invariants keep the pointers set). Before the module's
// own header, which brings Asio in already.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_server.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include "browser-bridge/src/record_stream.h"
#include "browser-bridge/src/stream_writer.h"

namespace morvel_browser_bridge::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A new connection that sends nothing is dropped after this.
constexpr auto kFirstByteLimit = std::chrono::seconds(3);
// How long an HTTP/1.1 connection may take for the whole of its next request.
constexpr auto kRequestLimit = std::chrono::seconds(10);
// An HTTP/2 connection without an open stream: until its first request, and later.
constexpr auto kHttp2FirstIdle = std::chrono::seconds(10);
constexpr auto kHttp2Idle = std::chrono::seconds(30);
// Accepting pauses this long when the process has no file descriptor left, or when every
// held connection carries a WebSocket.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// HTTP/2 bytes handed to the TLS writer before framing waits for the peer to read.
constexpr std::size_t kHttp2Queued = 256 * 1024;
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

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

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
  // The socket's place in the room of unproved sockets: the WebSocket is accepted.
  std::optional<room::Room::Place> unproved;
};

}  // namespace

bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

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

namespace {
class TlsConnection;
}  // namespace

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

  // Upgraded sockets that have not proved a key yet, each until it proves or ends.
  room::Room unproved{kProofRoomLimits};
  // Every TCP connection held, TLS handshakes included; each leaves when it ends.
  room::Room held{kConnectionRoom};

  std::vector<std::jthread> threads;
  // Handler calls and other work that may block, off the two connection threads.
  std::unique_ptr<BlockingPool> blocking;  // Set by start.
  // Destroyed first, while everything its pending handlers reach still exists. Two threads
  // run it; the hint of one keeps what a handler posts on the thread that posted it, instead
  // of waking the other for every step of a request, while the other still takes what the
  // network and the blocking pool bring.
  asio::io_context io{1};
  // The acceptor is used on this strand only: the accept loop and the one close.
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  std::atomic<bool> closing{false};  // shutdown() was called.

  void end(morvel_base::Result<void> result) {
    const std::lock_guard lock(ended_mutex);
    if (!ended) {
      ended = std::move(result);
    }
    ended_changed.notify_all();
  }

  // `source`: the peer's address, whose share of the room of unproved sockets a WebSocket
  // takes.
  Answer route(const Request& request, const asio::ip::address& source) {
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
    // The 16 places go to sockets that proved a key; until then a socket waits in the room.
    if (origin_accepted(request.origin, settings) && clients->load() < kMaxClients) {
      answer.unproved = unproved.enter(source);
    }
    if (!answer.unproved.has_value()) {
      answer.status = 403;
      answer.body = std::string(kRefusedText);
      return answer;
    }
    answer.status = request.method == "CONNECT" ? 200 : 101;
    answer.body.clear();
    return answer;
  }

  // Runs the bridge's connection on a socket that holds `place` in the room of unproved
  // sockets; it moves to the clients when it proves its key.
  void run_socket(const std::shared_ptr<WebSocket>& socket, const asio::any_io_executor& strand,
                  room::Room::Place place);
  // Closes the listener once; wait() returns after it.
  void close_listener(morvel_base::Result<void> result);
};

namespace {

// A socket in the room of unproved sockets: given up for a newcomer, it closes on its strand.
class UnprovedSocket : public room::Occupant {
 public:
  explicit UnprovedSocket(const std::shared_ptr<WebSocket>& socket) : socket_(socket) {}
  bool busy() const override { return false; }
  void leave() override {
    if (const auto socket = socket_.lock()) {
      asio::post(socket->executor(), [socket] { socket->close(kPolicyClose); });
    }
  }

 private:
  static constexpr std::uint16_t kPolicyClose = 1008;
  std::weak_ptr<WebSocket> socket_;
};

// The bridge's connection on one socket, in the room until it proves its key and counted as
// a client from then on.
// `unproved` lives as long as the connection runs: the room asks it while the socket waits.
// Its place in the room of unproved sockets, `waiting`, goes when it proved or when the
// connection ends, whichever comes first.
using Waiting = std::shared_ptr<std::optional<room::Room::Place>>;
asio::awaitable<void> counted_connection(
    WebServer::State* state, std::shared_ptr<WebSocket> socket, Waiting waiting,
    [[maybe_unused]] std::shared_ptr<UnprovedSocket> unproved) {
  struct Slot {
    WebServer::State* state;
    WebSocket* socket;
    Waiting waiting;
    ~Slot() {
      waiting->reset();
      if (socket->placed()) {
        --*state->clients;
      }
    }
  } slot{state, socket.get(), std::move(waiting)};
  // Made before the co_await: GCC 12 mishandles non-trivial temporaries inside one.
  asio::awaitable<void> running = state->routes.connection(socket, *state->blocking);
  co_await std::move(running);
  socket->close();
}

}  // namespace

void WebServer::State::run_socket(const std::shared_ptr<WebSocket>& socket,
                                  const asio::any_io_executor& strand, room::Room::Place place) {
  auto occupant = std::make_shared<UnprovedSocket>(socket);
  place.occupy(occupant);
  place.heard();  // Its upgrade came: no silent connection.
  // The place goes when the socket proved, or when its connection ends.
  auto waiting = std::make_shared<std::optional<room::Room::Place>>(std::move(place));
  socket->await_proof(
      [this, waiting] {
        if (!take_place(*clients, kMaxClients)) {
          return false;
        }
        waiting->reset();
        return true;
      },
      kProofLimit);
  asio::co_spawn(strand, counted_connection(this, socket, waiting, std::move(occupant)),
                 asio::detached);
}

void WebServer::State::close_listener(morvel_base::Result<void> result) {
  asio::post(accept_strand, [this, result = std::move(result)]() mutable {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    end(std::move(result));
  });
}

namespace {

using State = WebServer::State;

// What every TLS connection shares: the stream and one writer, so that responses, frames
// and HTTP/2 output leave in order without overlapping writes. Registered among the server's
// held connections for its whole life.
class TlsConnection : public std::enable_shared_from_this<TlsConnection>, public room::Occupant {
 public:
  TlsConnection(State* state, tcp::socket socket, asio::ip::address source,
                asio::strand<asio::io_context::executor_type> strand)
      : state_(state),
        source_(std::move(source)),
        fd_(socket.native_handle()),
        strand_(strand),
        stream_(beast::tcp_stream(std::move(socket)), state->tls),
        records_(stream_),
        writer_(records_, strand_, state->settings.write_limit) {}
  // Takes its place among the held connections (the newest), by its source's share; false
  // when none could be had. Once, on the accept loop's strand, before it is served.
  bool hold() {
    place_ = state_->held.enter(source_, weak_from_this());
    return place_.has_value();
  }
  // Carrying a WebSocket: never given up for a newcomer. On the connection's strand.
  void keep() { place_->keep(); }
  // The peer has sent its first byte: a client at work, given up only after the silent ones.
  void heard() { place_->heard(); }
  const asio::ip::address& source() const { return source_; }
  // Bytes the server has not read yet: a client at work, never given up for a newcomer. Any
  // thread: the descriptor is only asked, and a closed one answers nothing waiting.
  bool busy() const override {
    int waiting = 0;
    return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  // Gives the connection up for a newcomer (any thread): its socket closes on its strand.
  void leave() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  TlsStream& stream() { return stream_; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  State& state() { return *state_; }

  void queue(std::string_view bytes) {
    writer_.queue(bytes);
    start_writing();
  }
  // A whole message frame is taken as it is: a library reply is megabytes.
  void queue(std::string&& bytes) {
    writer_.queue(std::move(bytes));
    start_writing();
  }
  // Written from `buffer` itself: a framed reply that its connection also keeps.
  void queue(std::shared_ptr<const std::string> buffer, std::size_t start) {
    writer_.queue(std::move(buffer), start);
    start_writing();
  }
  std::size_t queued() const { return writer_.queued(); }
  // The writer becomes the only one of the stream (after the handshake, and for HTTP/1.1
  // after the upgrade's answer): from then on it seals the records itself. Records the
  // engine seals by itself while it reads (an alert) leave once that read step is done,
  // behind any write under way.
  void write_records() {
    records_.engine_sealed = [this] {
      asio::post(strand_, [self = shared_from_this()] {
        if (self->records_.waiting() && !self->ended_) {
          asio::co_spawn(self->strand_, send_sealed(self), asio::detached);
        }
      });
    };
    (void)records_.take_over();
  }
  // Drops what waits and closes the stream now.
  void abort() {
    writer_.clear();
    closing_ = true;
    end_stream();
    beast::get_lowest_layer(stream_).close();
  }
  void start_writing() {
    if (!writer_.busy() && !ended_ && !gathering_) {
      asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }
  }
  // Ends the connection once everything queued is written.
  void close_after_writes() {
    closing_ = true;
    if (!writer_.busy() && !gathering_) {
      asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }
  }
  bool closing() const { return closing_; }
  // Until end_gathering(), what is queued waits, so that the pieces queued one after another
  // (an HTTP/2 frame's header, then its bytes) leave in one write and one TLS record instead
  // of the first alone.
  void gather() { gathering_ = true; }
  void end_gathering() {
    gathering_ = false;
    if (writer_.queued() > 0 || closing_) {
      start_writing();
    }
  }
  // Called after bytes left for the peer.
  std::function<void()> written;

 private:
  static asio::awaitable<void> send_sealed(std::shared_ptr<TlsConnection> self) {
    if (const boost::system::error_code error = co_await self->records_.send_sealed(); error) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    }
  }
  static asio::awaitable<void> drain(std::shared_ptr<TlsConnection> self) {
    const bool ok = co_await self->writer_.drain(self->written);
    if (!ok) {
      self->closing_ = true;
    }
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
  const asio::ip::address source_;
  const int fd_;
  asio::strand<asio::io_context::executor_type> strand_;
  TlsStream stream_;
  RecordStream<TlsStream> records_;
  StreamWriter<RecordStream<TlsStream>> writer_;
  std::optional<room::Room::Place> place_;  // Set by hold(), before the connection is served.
  bool closing_ = false;
  bool ended_ = false;
  bool gathering_ = false;
};

// An upgraded HTTP/1.1 connection is the transport of its one WebSocket.
class Http1Transport : public Transport {
 public:
  explicit Http1Transport(std::shared_ptr<TlsConnection> connection)
      : connection_(std::move(connection)) {
    connection_->written = [this] {
      if (written) {
        written();
      }
    };
  }
  ~Http1Transport() override { connection_->written = nullptr; }
  Http1Transport(const Http1Transport&) = delete;
  Http1Transport& operator=(const Http1Transport&) = delete;
  void write(std::string bytes) override { connection_->queue(std::move(bytes)); }
  void write_shared(std::shared_ptr<const std::string> buffer, std::size_t start) override {
    connection_->queue(std::move(buffer), start);
  }
  void close() override { connection_->close_after_writes(); }
  void abort() override { connection_->abort(); }
  std::size_t queued() const override { return connection_->queued(); }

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
                                          beast::flat_buffer& buffer, room::Room::Place unproved) {
  connection->write_records();
  auto transport = std::make_shared<Http1Transport>(connection);
  auto socket = std::make_shared<WebSocket>(connection->strand(), transport,
                                            connection->state().settings.write_limit);
  connection->keep();
  connection->state().run_socket(socket, connection->strand(), std::move(unproved));
  const auto leftover = buffer.data();
  socket->deliver(std::span(static_cast<const std::uint8_t*>(leftover.data()), leftover.size()));
  buffer.consume(buffer.size());
  std::vector<std::uint8_t> chunk(kReadChunk);
  while (socket->is_open()) {
    // Messages the connection has not taken yet hold the reading: they wait in the socket.
    if (!socket->wants_input()) {
      co_await socket->wait_for_room();
      continue;
    }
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
    const auto [read_error, read] = co_await http::async_read(connection->stream(), buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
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
    Answer answer = connection->state().route(request, connection->source());
    if (answer.unproved.has_value()) {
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
      asio::awaitable<void> upgraded =
          run_websocket_http1(connection, buffer, std::move(*answer.unproved));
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
    connection_->written = [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        self->flush();
      }
    };
    idle_timer_ = std::make_unique<asio::steady_timer>(connection_->strand());
    check_idle();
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
      check_idle();
    }
    connection_->written = nullptr;
    idle_timer_->cancel();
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
    std::deque<OutBytes> out;  // Answer body, or WebSocket bytes not yet framed, in order.
    std::size_t waiting = 0;   // The bytes of `out` together.
    std::size_t sent = 0;      // Bytes of `out`'s first piece already framed.
    bool end = true;           // `out` is complete: end the stream after it.
    bool version_ok = false;   // Sec-WebSocket-Version was 13.
    bool progressed = false;   // Bytes of `out` were framed since the last notice.
    std::string held_in;       // Received bytes the WebSocket had no room for (unconsumed).
    std::shared_ptr<WebSocket> socket;

    // A whole frame is taken as it is: a library reply is megabytes.
    void write(std::string bytes) override {
      waiting += bytes.size();
      out.push_back(OutBytes{std::move(bytes), nullptr, 0});
      owner->resume(id);
    }
    void write_shared(std::shared_ptr<const std::string> buffer, std::size_t start) override {
      waiting += buffer->size() - start;
      out.push_back(OutBytes{{}, std::move(buffer), start});
      owner->resume(id);
    }
    void close() override {
      end = true;
      owner->resume(id);
    }
    void abort() override {
      out.clear();
      waiting = 0;
      sent = 0;
      owner->reset(id);
    }
    std::size_t queued() const override { return waiting - sent; }
    // The bytes not yet framed of the first piece; empty when nothing waits.
    std::string_view next() const {
      return out.empty() ? std::string_view() : out.front().view().substr(sent);
    }
    // `length` bytes of next() were framed.
    void framed(std::size_t length) {
      sent += length;
      progressed = progressed || length > 0;
      while (!out.empty() && sent == out.front().view().size()) {
        waiting -= sent;
        sent = 0;
        out.pop_front();
      }
    }
    void resume_reading() override { owner->hand_over(id); }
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
    nghttp2_session_callbacks_set_send_data_callback(callbacks, &send_data);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // The window opens again only for bytes a WebSocket took: a peer cannot send past what
    // waits unread.
    nghttp2_option_set_no_auto_window_update(options, 1);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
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

  // Hands what nghttp2 has framed to the writer while the peer keeps up. Never from inside
  // a callback.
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
    // Everything framed here leaves together: a reply's DATA frame with its header, the
    // SETTINGS and WINDOW_UPDATE that open a session.
    connection_->gather();
    while (connection_->queued() < kHttp2Queued) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) {
        break;
      }
      connection_->queue(
          std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
    }
    connection_->end_gathering();
    std::vector<std::int32_t> progressed;
    for (auto& [id, stream] : streams_) {
      if (stream->progressed) {
        stream->progressed = false;
        progressed.push_back(id);
      }
    }
    for (const std::int32_t id : progressed) {
      if (Stream* found = stream(id); found != nullptr && found->written) {
        found->written();
      }
    }
    if (!want_io()) {
      connection_->close_after_writes();
    }
    if (idle_timer_) {
      check_idle();  // A stream may have ended on our side.
    }
  }

  void resume(std::int32_t id) {
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Gives the stream's WebSocket what it had no room for, and opens the window by as much.
  void hand_over(std::int32_t id) {
    Stream* found = stream(id);
    if (found == nullptr || !found->socket) {
      return;
    }
    std::size_t given = 0;
    while (!found->held_in.empty() && found->socket->wants_input()) {
      std::string bytes = std::move(found->held_in);
      found->held_in.clear();
      given += bytes.size();
      found->socket->deliver(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      found = stream(id);
      if (found == nullptr) {
        break;
      }
    }
    if (given > 0) {
      nghttp2_session_consume(session_, id, given);
      flush();
    }
  }

  // An HTTP/2 connection without an open stream ends after its idle limit.
  void check_idle() {
    if (!streams_.empty()) {
      idle_since_.reset();
      return;
    }
    if (idle_since_.has_value()) {
      return;
    }
    idle_since_ = std::chrono::steady_clock::now();
    arm_idle();
  }
  void arm_idle() {
    if (idle_armed_ || !idle_since_.has_value()) {
      return;
    }
    idle_armed_ = true;
    idle_timer_->expires_at(*idle_since_ + (served_ ? kHttp2Idle : kHttp2FirstIdle));
    idle_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      const auto self = weak.lock();
      if (!self) {
        return;
      }
      self->idle_armed_ = false;
      if (error || !self->idle_since_.has_value()) {
        return;
      }
      const auto limit = self->served_ ? kHttp2Idle : kHttp2FirstIdle;
      if (std::chrono::steady_clock::now() - *self->idle_since_ >= limit) {
        nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
        self->flush();
        self->connection_->close_after_writes();
        return;
      }
      self->arm_idle();
    });
  }

  Stream* stream(std::int32_t id) {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second.get();
  }

  void respond(Stream& stream) {
    Answer answer = connection_->state().route(stream.request, connection_->source());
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
    if (answer.unproved.has_value()) {
      stream.end = false;
      stream.socket = std::make_shared<WebSocket>(
          connection_->strand(), std::static_pointer_cast<Transport>(streams_.at(stream.id)),
          connection_->state().settings.write_limit);
      connection_->keep();
    } else {
      add("content-type", answer.content_type);
      add("content-length", length);
      stream.waiting = answer.body.size();
      stream.out.push_back(OutBytes{answer.body, nullptr, 0});
    }
    nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), &provider);
    if (stream.socket) {
      connection_->state().run_socket(stream.socket, connection_->strand(),
                                      std::move(*answer.unproved));
    }
  }

  // How much of the stream's bytes the next DATA frame carries; send_data then writes the
  // frame straight from them into the TLS writer, copied once.
  static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t size = std::min(length, stream.next().size());
    if (size == stream.queued()) {
      if (stream.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (size == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(size);
  }

  // One DATA frame whose size read_stream chose: its header, then the stream's bytes (no
  // padding is ever asked for, but a padded frame would be written whole). Pauses framing once
  // the writer holds enough, as flush() does between frames.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head,
                       std::size_t length, nghttp2_data_source* source, void* user) {
    auto& self = *static_cast<Http2Connection*>(user);
    auto& stream = *static_cast<Stream*>(source->ptr);
    TlsConnection& connection = *self.connection_;
    connection.queue(std::string_view(reinterpret_cast<const char*>(head), 9));
    const std::size_t padding = frame->data.padlen;
    if (padding > 0) {
      connection.queue(std::string(1, static_cast<char>(padding - 1)));
    }
    connection.queue(stream.next().substr(0, length));
    if (padding > 1) {
      connection.queue(std::string(padding - 1, '\0'));
    }
    stream.framed(length);
    return connection.queued() >= kHttp2Queued ? NGHTTP2_ERR_PAUSE : 0;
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
    self.served_ = true;
    if (stream != nullptr) {
      stream->request.websocket =
          stream->request.websocket && stream->version_ok && stream->request.method == "CONNECT";
      self.respond(*stream);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user) {
    Stream* stream = static_cast<Http2Connection*>(user)->stream(id);
    if (stream == nullptr || !stream->socket || !stream->socket->is_open()) {
      nghttp2_session_consume(session, id, size);  // Nobody reads it: dropped.
      if (stream != nullptr && !stream->held_in.empty()) {
        nghttp2_session_consume(session, id, stream->held_in.size());
        stream->held_in.clear();
      }
      return 0;
    }
    if (stream->held_in.empty() && stream->socket->wants_input()) {
      stream->socket->deliver(std::span(data, size));
      nghttp2_session_consume(session, id, size);
    } else {
      // Held unconsumed: the window stays shut by as much until the socket takes it.
      stream->held_in.append(reinterpret_cast<const char*>(data), size);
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
  std::unique_ptr<asio::steady_timer> idle_timer_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;  // No stream open since.
  bool idle_armed_ = false;
  bool served_ = false;  // A request came.
};

asio::awaitable<void> serve_connection(std::shared_ptr<TlsConnection> connection) {
  auto& strand = connection->strand();
  const auto started = std::chrono::steady_clock::now();
  {
    // A connection that sends nothing at all gives its place up soon.
    asio::steady_timer first_byte(strand, kFirstByteLimit);
    first_byte.async_wait(
        [weak = std::weak_ptr(connection)](const boost::system::error_code& error) {
          if (const auto held = weak.lock(); held && !error) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(held->stream()).socket().close(ignored);
          }
        });
    const auto [waited] =
        co_await beast::get_lowest_layer(connection->stream())
            .socket()
            .async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    first_byte.cancel();
    if (waited) {
      co_return;
    }
    connection->heard();
  }
  beast::get_lowest_layer(connection->stream()).expires_at(started + kHandshakeLimit);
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
    connection->write_records();
    auto session = std::make_shared<Http2Connection>(connection);
    co_await session->serve();
  } else {
    asio::awaitable<void> served = serve_http1(connection);
    co_await std::move(served);
  }
}

// Runs on the acceptor's strand, as does the one close of the acceptor.
asio::awaitable<void> accept_loop(State* state) {
  asio::steady_timer pause(state->accept_strand);
  for (;;) {
    if (!state->held.make_room()) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!state->acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    auto [error, socket] =
        co_await state->acceptor.async_accept(state->io, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !state->acceptor.is_open()) {
      co_return;
    }
    if (out_of_descriptors(error)) {
      // Back-pressure, not a failure: the established sockets stay, accepting resumes soon.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!state->acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    if (error == asio::error::connection_aborted) {
      continue;
    }
    if (error) {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      state->end(morvel_base::Error("Lokale webbrug onderbroken"));
      co_return;
    }
    // Each message goes out as written: with Nagle a message that follows another unacked
    // one waits for the browser's delayed acknowledgement (40 ms).
    keep_from_children(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    boost::system::error_code gone;
    const tcp::endpoint remote = socket.remote_endpoint(gone);
    if (gone) {
      continue;  // Gone already.
    }
    auto strand = asio::make_strand(state->io);
    auto connection =
        std::make_shared<TlsConnection>(state, std::move(socket), remote.address(), strand);
    if (!connection->hold()) {
      beast::get_lowest_layer(connection->stream()).socket().close(ignored);
      continue;
    }
    asio::co_spawn(strand, serve_connection(std::move(connection)), asio::detached);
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
    state->tls.use_private_key(asio::buffer(state->settings.private_key), asio::ssl::context::pem,
                               error);
  }
  if (error || SSL_CTX_check_private_key(state->tls.native_handle()) != 1) {
    return morvel_base::Error("TLS voor lokale brug kan niet starten");
  }
  SSL_CTX_set_alpn_select_cb(state->tls.native_handle(), &select_alpn, nullptr);

  const tcp::endpoint endpoint = state->settings.endpoint;
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    keep_from_children(state->acceptor.native_handle());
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

  asio::co_spawn(state->accept_strand, accept_loop(state.get()), asio::detached);
  for (int i = 0; i < 2; ++i) {
    auto thread =
        morvel_base::threads::try_start_thread("morvel-web", [io = &state->io] { io->run(); });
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
  (void)wait();  // The listener is closed on its strand before the threads stop.
  state_->io.stop();
  for (auto& thread : state_->threads) {
    thread.join();
  }
  state_->blocking->join();
}

std::uint16_t WebServer::port() const { return state_->port.load(); }

std::uint64_t WebServer::clients() const { return state_->clients->load(); }

std::size_t WebServer::connections() const { return state_->held.size(); }

void WebServer::shutdown() {
  if (!state_->closing.exchange(true)) {
    state_->close_listener({});
  }
}

morvel_base::Result<void> WebServer::wait() {
  std::unique_lock lock(state_->ended_mutex);
  state_->ended_changed.wait(lock, [this] { return state_->ended.has_value(); });
  return *state_->ended;
}

}  // namespace morvel_browser_bridge::web
