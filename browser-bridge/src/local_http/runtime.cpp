// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"
// GCC 12 takes the frame of a coroutine with several suspension points for a mismatched
// allocation; Asio's frames are allocated and freed by the same promise operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "browser-bridge/src/local_http/runtime.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "browser-bridge/src/blocking_pool.h"
#include "browser-bridge/src/connection.h"
#include "browser-bridge/src/local_http.h"
#include "browser-bridge/src/local_http/rate_bound.h"
#include "browser-bridge/src/local_http/routes.h"
#include "browser-bridge/src/stream_writer.h"
#include "browser-bridge/src/web_bridge.h"
#include "browser-bridge/src/web_server.h"
#include "browser-bridge/src/web_socket.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using morvel_base::Error;
using morvel_base::Result;

constexpr auto kWatchdog = std::chrono::milliseconds(200);
// A new connection that sends nothing gives its place up after this; every request, its
// head and body, must then arrive whole within kRequestLimit.
constexpr auto kFirstByteLimit = std::chrono::seconds(3);
constexpr auto kRequestLimit = std::chrono::seconds(10);
// An answer must be written whole within this.
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// Asset answers built or being written at once (the browser client's WebAssembly file is
// megabytes); a further request waits its turn before its answer is built.
constexpr std::size_t kAssetTurns = 8;
constexpr auto kTurnPause = std::chrono::milliseconds(10);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 32'768;
constexpr std::size_t kProfileLimit = 262'144;
constexpr std::size_t kLanLimit = 307'200;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr unsigned kBlockingThreads = 4;
// What strangers can have the discovery route sign: a few a second from one address, a few
// dozen from all together.
constexpr RateBound::Limits kDiscoveryLimits{.per_source = {8, 4.0}, .overall = {32, 16.0}};

constexpr std::string_view kPortTaken = "Poort voor lokale Sorvane is bezet";
constexpr std::string_view kCannotStart = "Lokale Sorvane kan niet starten";
constexpr std::string_view kNoAddress = "Lokaal brugadres ontbreekt";
constexpr std::string_view kInterrupted = "Lokale Sorvane-verbinding onderbroken";

// One connection the server holds, as its room asks it: on the one event thread, as is the
// room's every call (the room is the web server's, web::kConnectionRoom).
class HeldStream : public room::Occupant {
 public:
  explicit HeldStream(std::shared_ptr<beast::tcp_stream> stream) : stream_(std::move(stream)) {}
  // Bytes wait unread: a client at work.
  bool busy() const override {
    int waiting = 0;
    return ::ioctl(stream_->socket().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
  }
  void leave() override {
    boost::system::error_code ignored;
    stream_->socket().close(ignored);
  }

 private:
  std::shared_ptr<beast::tcp_stream> stream_;
};

// Stops a server life's loop from any thread without sharing its ownership: a stop that
// comes after the loop began to go does nothing. (A stop holding the loop itself could be the
// last to let go of it, and its thread would then destroy the connections' frames after the
// list they leave.)
class LoopStop {
 public:
  explicit LoopStop(asio::io_context* io) : io_(io) {}
  void stop() {
    const std::lock_guard lock(mutex_);
    if (io_ != nullptr) {
      io_->stop();
    }
  }
  void forget() {
    const std::lock_guard lock(mutex_);
    io_ = nullptr;
  }

 private:
  std::mutex mutex_;
  asio::io_context* io_;  // Guarded by mutex_; null once the loop goes.
};

// One server life's event loop, run on the worker thread, and the pool the handler calls
// that may block go to (started once the port is bound, so a taken port costs no threads).
// The pool is joined before the loop's pending work is dropped.
struct Runtime {
  std::unique_ptr<BlockingPool> blocking;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  // What the shutdown handle calls; the loop itself stays this runtime's alone.
  std::shared_ptr<LoopStop> stopper = std::make_shared<LoopStop>(io.get());
  bool failed = false;      // The listener failed (not a stop).
  bool no_threads = false;  // The pool could not start.
  RateBound discoveries{kDiscoveryLimits};
  // Every connection held.
  room::Room held{web::kConnectionRoom};
  std::size_t asset_turns = 0;  // Asset answers being built or written.
  std::chrono::steady_clock::duration write_limit = web::kWriteLimit;

  ~Runtime() {
    stopper->forget();
    io->stop();
    if (blocking) {
      blocking->join();
    }
    // The connections' frames go with the loop, while the list they leave still exists.
    io.reset();
  }
};

void keep_error(Inner& inner, std::string_view text) {
  if (auto error = lock(inner.local_error); error.has_value()) {
    **error = std::string(text);
  }
}

std::size_t body_limit(std::string_view path) {
  if (path == "/local/member-profile") {
    return kProfileLimit;
  }
  return path == "/local/member-profile/lan" ? kLanLimit : kBodyLimit;
}

// The JSON extraction of POST /local/session's body {"ticket"}: the framework's refusals
// come before the guard.
std::variant<local_access::LocalAccess, Answer> admission_body(const Request& request) {
  const std::string_view type = request[http::field::content_type];
  if (!type.starts_with("application/json")) {
    return plain(http::status::unsupported_media_type, "Unsupported Media Type");
  }
  Result<boost::json::value> body = morvel_base::json::parse(request.body(), kBodyLimit);
  if (!body.has_value()) {
    return plain(http::status::bad_request, "Bad Request");
  }
  const boost::json::object* fields = body->if_object();
  if (fields == nullptr || fields->size() != 1 || !fields->contains("ticket")) {
    return plain(http::status::unprocessable_entity, "Unprocessable Entity");
  }
  Result<local_access::LocalAccess> ticket = local_access::LocalAccess::read(fields->at("ticket"));
  if (!ticket.has_value()) {
    return plain(http::status::unprocessable_entity, "Unprocessable Entity");
  }
  return std::move(*ticket);
}

// The answer of a route handler run on the pool; a handler that threw gets a 503.
Answer on_pool_or_refused(std::optional<Answer> answer) {
  if (!answer.has_value()) {
    return failure(503, "Lokale brugtaak onderbroken");
  }
  return std::move(*answer);
}

// The route table: the handler's answer, or the framework's 405.
asio::awaitable<Answer> route(std::shared_ptr<Inner> inner, Runtime* runtime, Request request,
                              std::string source) {
  const std::string path(path_of(request.target()));
  const http::verb method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  const bool post = method == http::verb::post;
  if (path == "/local/discover" || path == "/local/status") {
    if (!get) {
      co_return plain(http::status::method_not_allowed, "Method Not Allowed");
    }
    if (path == "/local/status") {
      co_return status(*inner, request);
    }
    co_return discovery(*inner, request, [runtime, &source] {
      return runtime->discoveries.take(source, std::chrono::steady_clock::now());
    });
  }
  if (path == "/local/member-profile") {
    if (!get && method != http::verb::put) {
      co_return plain(http::status::method_not_allowed, "Method Not Allowed");
    }
    co_return co_await member_profile(inner, std::move(request), *runtime->blocking);
  }
  if (path == "/local/session" || path == "/local/logout" || path == "/local/member-profile/lan") {
    if (!post) {
      co_return plain(http::status::method_not_allowed, "Method Not Allowed");
    }
    if (path == "/local/logout") {
      // A logout writes local-web.json (with its fsync) and a sign-in signs and writes it:
      // on the pool, so the other local sockets on this one thread go on meanwhile.
      std::function<Answer()> work = [inner, request] { return logout(*inner, request); };
      std::optional<Answer> answer = co_await run_on_pool(*runtime->blocking, std::move(work));
      co_return on_pool_or_refused(std::move(answer));
    }
    if (path == "/local/member-profile/lan") {
      co_return co_await member_profile_lan(inner, std::move(request), *runtime->blocking);
    }
    std::variant<local_access::LocalAccess, Answer> body = admission_body(request);
    if (Answer* refused = std::get_if<Answer>(&body)) {
      co_return std::move(*refused);
    }
    std::function<Answer()> work = [inner, request,
                                    ticket = std::get<local_access::LocalAccess>(body)] {
      return admit(*inner, request, ticket);
    };
    std::optional<Answer> answer = co_await run_on_pool(*runtime->blocking, std::move(work));
    co_return on_pool_or_refused(std::move(answer));
  }
  if (path == "/local/ws") {  // Only a method other than GET comes here.
    co_return plain(http::status::method_not_allowed, "Method Not Allowed");
  }
  co_return asset(*inner, request);
}

// An upgraded connection is the transport of its one WebSocket: one writer, so frames leave
// in order without overlapping writes.
class PlainTransport : public web::Transport, public std::enable_shared_from_this<PlainTransport> {
 public:
  PlainTransport(std::shared_ptr<beast::tcp_stream> stream,
                 std::chrono::steady_clock::duration limit)
      : stream_(std::move(stream)), writer_(*stream_, stream_->get_executor(), limit) {}
  void write(std::string bytes) override {
    writer_.queue(std::move(bytes));
    drain();
  }
  void close() override {
    closing_ = true;
    drain();
  }
  void abort() override {
    writer_.clear();
    closing_ = true;
    end();
  }
  std::size_t queued() const override { return writer_.queued(); }

 private:
  void drain() {
    if (!writer_.busy() && !ended_) {
      asio::co_spawn(stream_->get_executor(), run(shared_from_this()), asio::detached);
    }
  }
  static asio::awaitable<void> run(std::shared_ptr<PlainTransport> self) {
    const bool ok = co_await self->writer_.drain(self->written);
    if (!ok || self->closing_) {
      self->end();
    }
  }
  void end() {
    if (ended_) {
      return;
    }
    ended_ = true;
    boost::system::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->close();
  }

  std::shared_ptr<beast::tcp_stream> stream_;
  web::StreamWriter<beast::tcp_stream> writer_;
  bool closing_ = false;
  bool ended_ = false;
};

// The bridge's connection on one local socket, counted among the open sockets meanwhile.
asio::awaitable<void> counted_connection(std::shared_ptr<Inner> inner, Runtime* runtime,
                                         std::shared_ptr<web::WebSocket> socket, Session session) {
  struct Slot {
    Inner& inner;
    ~Slot() { --inner.clients; }
  } slot{*inner};
  asio::awaitable<void> running =
      connection(inner, socket, *runtime->blocking,
                 LocalLink{std::move(session.key), std::move(session.claims)});
  co_await std::move(running);
  socket->close();
}

asio::awaitable<void> run_websocket(std::shared_ptr<Inner> inner, Runtime* runtime,
                                    std::shared_ptr<beast::tcp_stream> stream,
                                    beast::flat_buffer& buffer, Session session) {
  auto transport = std::make_shared<PlainTransport>(stream, runtime->write_limit);
  auto socket =
      std::make_shared<web::WebSocket>(stream->get_executor(), transport, runtime->write_limit);
  asio::co_spawn(stream->get_executor(),
                 counted_connection(inner, runtime, socket, std::move(session)), asio::detached);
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
    const auto [error, read] =
        co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) {
      break;
    }
    socket->deliver(std::span(chunk.data(), read));
  }
  socket->transport_closed();
}

// Writes `answer` finished for `request`; false when the connection is to end.
asio::awaitable<bool> respond(beast::tcp_stream& stream, Answer answer, bool head,
                              bool keep_alive) {
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
  if (head) {
    // The length the GET would carry, without its bytes.
    const std::string length = std::to_string(answer.body().size());
    answer.body().clear();
    answer.set(http::field::content_length, length);
  }
  stream.expires_after(kAnswerLimit);
  const auto [error, written] =
      co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
  co_return !error && keep_alive;
}

// Takes one of the asset turns, waiting for it; false once the connection was given up.
asio::awaitable<bool> asset_turn(Runtime* runtime, beast::tcp_stream& stream) {
  asio::steady_timer pause(stream.get_executor());
  while (runtime->asset_turns >= kAssetTurns) {
    pause.expires_after(kTurnPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!stream.socket().is_open()) {
      co_return false;
    }
  }
  ++runtime->asset_turns;
  co_return true;
}

bool asset_path(const Request& request) {
  return !path_of(request.target()).starts_with("/local/");
}

asio::awaitable<void> serve_connection(std::shared_ptr<Inner> inner, Runtime* runtime,
                                       tcp::socket accepted) {
  boost::system::error_code ignored;
  // Answers leave whole: no wait for the browser's acknowledgement of the last piece.
  accepted.set_option(tcp::no_delay(true), ignored);
  const tcp::endpoint peer = accepted.remote_endpoint(ignored);
  const asio::ip::address address = ignored ? asio::ip::address() : peer.address();
  const std::string source = ignored ? std::string() : address.to_string();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(accepted));
  const auto occupant = std::make_shared<HeldStream>(stream);
  std::optional<room::Room::Place> place = runtime->held.enter(address, occupant);
  if (!place.has_value()) {
    co_return;  // The stream closes with its last reference.
  }
  {
    // A connection that sends nothing at all gives its place up soon.
    asio::steady_timer first_byte(stream->get_executor(), kFirstByteLimit);
    first_byte.async_wait([weak = std::weak_ptr(stream)](const boost::system::error_code& error) {
      if (const auto open = weak.lock(); open && !error) {
        boost::system::error_code closed;
        open->socket().close(closed);
      }
    });
    const auto [waited] = co_await stream->socket().async_wait(tcp::socket::wait_read,
                                                               asio::as_tuple(asio::use_awaitable));
    first_byte.cancel();
    if (waited || !stream->socket().is_open()) {
      co_return;
    }
    place->heard();
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    stream->expires_after(kRequestLimit);
    const auto [head_error, head_read] = co_await http::async_read_header(
        *stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (head_error == http::error::end_of_stream || head_error == beast::error::timeout ||
        head_error == asio::error::eof || head_error == asio::error::connection_reset ||
        head_error == asio::error::operation_aborted) {
      co_return;
    }
    if (head_error) {
      co_await respond(*stream, plain(http::status::bad_request, "Bad Request"), false, false);
      co_return;
    }
    const std::size_t limit = body_limit(path_of(parser.get().target()));
    parser.body_limit(limit);
    const bool too_large = parser.content_length().has_value() && *parser.content_length() > limit;
    if (!too_large && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(*stream, asio::buffer(kContinue),
                                 asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code read_error;
    if (!too_large) {
      std::tie(read_error, std::ignore) =
          co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    }
    if (too_large || read_error == http::error::body_limit) {
      co_await respond(*stream, plain(http::status::payload_too_large, "Payload Too Large"), false,
                       false);
      co_return;
    }
    if (read_error) {
      co_return;
    }
    Request request = parser.release();
    const bool head = request.method() == http::verb::head;
    const bool keep_alive = request.keep_alive();
    if (path_of(request.target()) == "/local/ws" && request.method() == http::verb::get) {
      if (!beast::websocket::is_upgrade(request) ||
          request[http::field::sec_websocket_key].empty()) {
        co_await respond(*stream, plain(http::status::bad_request, "Bad Request"), false, false);
        co_return;
      }
      if (request[http::field::sec_websocket_version] != "13") {
        Answer refused = plain(http::status::upgrade_required, "Upgrade Required");
        refused.set(http::field::sec_websocket_version, "13");
        co_await respond(*stream, std::move(refused), false, false);
        co_return;
      }
      std::variant<Session, Answer> admitted = websocket_admission(*inner, request);
      if (Answer* refused = std::get_if<Answer>(&admitted)) {
        if (!co_await respond(*stream, std::move(*refused), false, keep_alive)) {
          co_return;
        }
        continue;
      }
      // The place among the 16 is taken here, exactly, before the 101.
      if (!web::take_place(inner->clients, web::kMaxClients)) {
        if (!co_await respond(*stream, failure(429, "Te veel webverbindingen"), false,
                              keep_alive)) {
          co_return;
        }
        continue;
      }
      http::response<http::empty_body> upgrade{http::status::switching_protocols, 11};
      upgrade.set(http::field::upgrade, "websocket");
      upgrade.set(http::field::connection, "Upgrade");
      upgrade.set(http::field::sec_websocket_accept,
                  web::accept_key(request[http::field::sec_websocket_key]));
      const auto [write_error, written] =
          co_await http::async_write(*stream, upgrade, asio::as_tuple(asio::use_awaitable));
      if (write_error) {
        --inner->clients;
        co_return;
      }
      stream->expires_never();
      place->keep();
      co_await run_websocket(inner, runtime, stream, buffer,
                             std::move(std::get<Session>(admitted)));
      co_return;
    }
    // Asset answers take turns: unread answers of megabytes cannot pile up.
    const bool turn = asset_path(request);
    if (turn && !co_await asset_turn(runtime, *stream)) {
      co_return;
    }
    struct Turn {
      Runtime* runtime;
      bool held;
      ~Turn() {
        if (held) {
          --runtime->asset_turns;
        }
      }
    } taken{runtime, turn};
    asio::awaitable<Answer> routed = route(inner, runtime, std::move(request), source);
    Answer answer = co_await std::move(routed);
    if (!co_await respond(*stream, std::move(answer), head, keep_alive)) {
      break;
    }
  }
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Inner> inner, Runtime* runtime,
                                  tcp::acceptor* acceptor) {
  asio::steady_timer pause(*runtime->io);
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket(*runtime->io);
    if (runtime->held.make_room()) {
      std::tie(error, socket) =
          co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted || !acceptor->is_open()) {
        co_return;
      }
    }
    // No descriptor left, or every place carries a WebSocket: accepting pauses, the
    // established sockets stay.
    if (!socket.is_open() && (!error || web::out_of_descriptors(error))) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!acceptor->is_open()) {
        co_return;
      }
      continue;
    }
    if (error == asio::error::connection_aborted) {
      continue;
    }
    if (error) {
      runtime->failed = true;
      runtime->io->stop();
      co_return;
    }
    web::keep_from_children(socket.native_handle());
    auto strand = asio::make_strand(*runtime->io);
    asio::co_spawn(strand, serve_connection(inner, runtime, std::move(socket)), asio::detached);
  }
}

bool open_now(Inner& inner) {
  const auto config = lock(inner.config);
  return config.has_value() && open(inner, **config);
}

// Stops the life as soon as the local bridge is no longer open.
asio::awaitable<void> watchdog(std::shared_ptr<Inner> inner, Runtime* runtime) {
  asio::steady_timer timer(*runtime->io);
  for (;;) {
    timer.expires_after(kWatchdog);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!open_now(*inner)) {
      runtime->io->stop();
      co_return;
    }
  }
}

// One life of the server, from the bind to its stop or failure.
Result<void> serve(const std::shared_ptr<Inner>& inner, Runtime& runtime, std::stop_token stop) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  if (!inner->bind.has_value()) {
    const auto config = TRY(lock(inner->config));
    endpoint = tcp::endpoint(asio::ip::address_v4::any(),
                             config->identity.service == "setlist" ? kSetlistPort : kOtherPort);
  }
  tcp::acceptor acceptor(*runtime.io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    web::keep_from_children(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return Error(std::string(kPortTaken));
  }
  acceptor.non_blocking(true, error);
  if (error) {
    return Error(std::string(kCannotStart));
  }
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) {
    return Error(std::string(kNoAddress));
  }
  runtime.blocking = BlockingPool::start(kBlockingThreads, "morvel-lweb-job");
  if (!runtime.blocking) {
    runtime.no_threads = true;
    return Error(std::string(kCannotStart));
  }
  {
    auto handle = TRY(lock(inner->local_server));
    *handle = ShutdownHandle([stopper = runtime.stopper] { stopper->stop(); });
  }
  asio::co_spawn(*runtime.io, accept_loop(inner, &runtime, &acceptor), asio::detached);
  asio::co_spawn(*runtime.io, watchdog(inner, &runtime), asio::detached);
  inner->local_port.store(bound.port());
  if (auto kept = lock(inner->local_error); kept.has_value()) {
    (*kept)->clear();
  }
  {
    const std::stop_callback on_stop(stop, [&runtime] { runtime.io->stop(); });
    // A stop signalled before the handle was kept would otherwise be missed.
    if (open_now(*inner)) {
      runtime.io->run();
    }
  }
  inner->local_port.store(0);
  acceptor.close(error);
  auto handle = TRY(lock(inner->local_server));
  handle->reset();
  if (runtime.failed) {
    return Error(std::string(kInterrupted));
  }
  return {};
}

bool may_start(Inner& inner) {
  if (!open_now(inner)) {
    return false;
  }
  const auto store = lock(inner.local_store);
  return store.has_value() && std::holds_alternative<Store>(**store);
}

}  // namespace

void worker(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      const std::shared_ptr<Inner> inner = weak.lock();
      if (!inner || inner->stopping.load()) {
        return;
      }
      if (may_start(*inner)) {
        std::unique_ptr<Runtime> runtime;
        try {
          runtime = std::make_unique<Runtime>();
          runtime->write_limit = inner->write_limit();
        } catch (const std::exception&) {  // No room for its event loop.
          runtime.reset();
        }
        if (!runtime) {
          keep_error(*inner, kCannotStart);
          return;
        }
        const Result<void> ended = serve(inner, *runtime, stop);
        if (!ended.has_value()) {
          keep_error(*inner, ended.error());
        }
        if (runtime->no_threads) {
          // Without threads there is no later life either: say so, or the status shows the
          // local server as merely stopped.
          return;
        }
        inner->local_port.store(0);
      }
    }
    retry_pause(stop);
  }
}

void shutdown(Inner& inner) { signal_shutdown(inner.local_server); }

}  // namespace morvel_browser_bridge::server::local
