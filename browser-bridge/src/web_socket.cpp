/*
 * Speaks the server side of the WebSocket frame protocol over a Transport that carries plain
 * bytes. Bytes given to deliver() gather in input_, are cut into frames, joined into messages and
 * queued until receive() takes them; when the queue is full, parsing stops and the rest stays in
 * input_ until receive() makes room. Outgoing text goes through send() to the transport, while a
 * timer watches that queued bytes keep moving. Timers also serve as signals: cancelling one makes
 * a waiting coroutine look at the state again. A socket's own state has no lock, so its calls
 * belong on one strand.
 */
#include "browser-bridge/src/web_socket.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "base/src/base64.h"

namespace morvel_browser_bridge::web {
namespace {

namespace asio = boost::asio;

// Opcodes from kClose up are control frames, which parse_frames() tells apart by that comparison.
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xa;

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kTooBig = 1009;

constexpr std::uint16_t kPolicy = 1008;
// A pong is written while fewer bytes than this wait; otherwise it waits (the latest ping's).
constexpr std::size_t kControlRoom = 16 * 1024;

// What a socket that has not proved a key in time reads before its close 1008: the error
// message of the bridge's connection.
constexpr std::string_view kProofTimedOut = R"({"type":"error","error":"Webverbinding verlopen"})";

// Fixed by the WebSocket standard; with any other text browsers reject the handshake.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Goes through an unsigned type because char may be signed: a byte such as 0x80 would otherwise
// widen to a negative number and spoil the shifts and masks.
std::uint8_t byte_at(const std::string& bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

// Writes the header of a final frame of `opcode` carrying `size` bytes into `out` (room for
// ten bytes); its length.
std::size_t frame_header(std::uint8_t opcode, std::size_t size, char* out) {
  // 0x80 is the final-frame bit. The mask bit of the second byte stays clear, since a server sends
  // its frames unmasked.
  out[0] = static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  // Lengths are big-endian: 300 bytes give 126, 0x01, 0x2c.
  if (size <= 0xffff) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xff);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) {
    out[2 + i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (56 - 8 * i)) & 0xff);
  }
  return 10;
}

}  // namespace

// Takes a buffer whose first kRoom bytes are free and whose text follows. The header is put right
// against the text, so the frame is one contiguous run and the text is not copied: 300 bytes of
// text need a 4-byte header, so the frame starts at kRoom - 4. A buffer shorter than kRoom would
// make the size subtraction wrap.
TextFrame TextFrame::in_place(std::string buffer) {
  std::array<char, kRoom> header{};
  const std::size_t length = frame_header(kText, buffer.size() - kRoom, header.data());
  TextFrame frame;
  frame.start_ = kRoom - length;
  std::copy_n(header.data(), length, buffer.data() + frame.start_);
  frame.buffer_ = std::make_shared<const std::string>(std::move(buffer));
  return frame;
}

std::string_view TextFrame::text() const {
  return buffer_ ? std::string_view(*buffer_).substr(kRoom) : std::string_view();
}

std::string_view TextFrame::bytes() const {
  return buffer_ ? std::string_view(*buffer_).substr(start_) : std::string_view();
}

WebSocket::WebSocket(asio::any_io_executor executor, std::weak_ptr<Transport> transport,
                     std::chrono::steady_clock::duration write_limit)
    : transport_(std::move(transport)),
      write_limit_(write_limit),
      wake_(executor),
      input_room_(executor),
      output_room_(executor),
      deadline_(std::move(executor)) {
  if (const auto open = transport_.lock()) {
    // Cleared in the destructor, on the same strand.
    open->written = [this] { on_written(); };
  }
}

WebSocket::~WebSocket() {
  if (const auto open = transport_.lock()) {
    open->written = nullptr;
  }
}

// The bytes may end anywhere in a frame; the remainder waits in input_ for the next call. The
// reader is not woken here when parsing ended the socket, because end_transport() has already done
// that.
void WebSocket::deliver(std::span<const std::uint8_t> bytes) {
  if (closed_) {
    return;
  }
  input_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (parse_frames() && !messages_.empty()) {
    wake_.cancel();
  }
}

// Counts complete messages only, and is asked before a frame is parsed, so the last message
// admitted may carry waiting_bytes_ past kWaitingBytes.
bool WebSocket::has_room() const {
  return messages_.size() < kWaitingMessages && waiting_bytes_ < kWaitingBytes;
}

bool WebSocket::wants_input() const { return !closed_ && has_room(); }

asio::awaitable<void> WebSocket::wait_for_room() {
  while (!closed_ && !has_room()) {
    // The timer never expires by itself; refill() or release_waiters() cancels it. as_tuple turns
    // the cancellation into a value instead of an exception, and the loop then checks again.
    input_room_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await input_room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ends the socket without writing a close frame. Messages already queued stay and can still be
// received.
void WebSocket::transport_closed() {
  if (const auto open = transport_.lock()) {
    open->written = nullptr;
  }
  transport_.reset();
  closed_ = true;
  release_waiters();
}

std::size_t WebSocket::queued() const {
  const auto open = transport_.lock();
  return open ? open->queued() : 0;
}

bool WebSocket::writable() const { return queued() < kSendRoom; }

// True means only that the socket is still open: it is also the answer when the time ran out with
// the queue still full. A caller that needs room must ask writable() as well.
asio::awaitable<bool> WebSocket::wait_writable(std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!closed_ && !writable() && std::chrono::steady_clock::now() < until) {
    output_room_.expires_at(until);
    co_await output_room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !closed_;
}

void WebSocket::on_written() {
  // Any progress restarts the write limit, however much still waits.
  progress_ = std::chrono::steady_clock::now();
  if (pong_.has_value() && queued() < kControlRoom) {
    std::string payload = std::move(*pong_);
    pong_.reset();
    write_frame(kPong, payload);
  }
  if (writable()) {
    output_room_.cancel();
  }
}

// Keeps at most one wait pending and moves it along with progress. With a limit of 10 s and
// progress at 0 s it fires at 10 s; if bytes moved at 7 s, only 3 s have passed, so it waits again
// until 17 s.
void WebSocket::watch_writes() {
  if (watching_ || closed_ || queued() == 0) {
    return;
  }
  watching_ = true;
  deadline_.expires_at(progress_ + write_limit_);
  // The weak pointer keeps a pending wait from prolonging the socket's life; it requires that a
  // shared_ptr owns the socket.
  deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self) {
      return;
    }
    self->watching_ = false;
    if (error || self->closed_ || self->queued() == 0) {
      return;
    }
    if (std::chrono::steady_clock::now() - self->progress_ >= self->write_limit_) {
      self->cut_off();
      return;
    }
    self->watch_writes();
  });
}

// The peer took nothing for the write limit: what waits for it is dropped with the
// connection.
void WebSocket::cut_off() {
  closed_ = true;
  close_sent_ = true;
  messages_.clear();
  waiting_bytes_ = 0;
  input_.clear();
  partial_.clear();
  pong_.reset();
  if (const auto open = transport_.lock()) {
    // Cleared before abort(), so that the transport cannot call back into on_written() while it is
    // being torn down.
    open->written = nullptr;
    open->abort();
  }
  transport_.reset();
  release_waiters();
}

// Callers set closed_ first; that is what ends the loops woken here. deadline_ needs no cancel, as
// its handler checks closed_.
void WebSocket::release_waiters() {
  wake_.cancel();
  input_room_.cancel();
  output_room_.cancel();
}

// Starts the time in which the socket must obtain a place through take_place(). When it runs out,
// the peer gets the error text and then close 1008.
void WebSocket::await_proof(std::function<bool()> take_place,
                            std::chrono::steady_clock::duration limit) {
  placed_ = false;
  take_place_ = std::move(take_place);
  proof_timer_ = std::make_unique<asio::steady_timer>(wake_.get_executor(), limit);
  proof_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!error && self && !self->placed_ && !self->closed_) {
      (void)self->send(kProofTimedOut);
      self->fail(kPolicy);
    }
  });
}

// Once placed, further calls succeed without asking the callback again, so one socket takes one
// place. A refusal leaves the timer running, and the call may be repeated until it fires.
bool WebSocket::take_place() {
  if (placed_) {
    return true;
  }
  if (closed_ || !take_place_ || !take_place_()) {
    return false;
  }
  // Set as well as cancelling, because cancel() cannot stop a handler that is already queued; that
  // handler then sees placed_ and does nothing.
  placed_ = true;
  proof_timer_->cancel();
  return true;
}

// Handles every whole frame there is room for. True means the socket is open and waits for bytes
// or room; false means it has ended. Nothing is consumed from input_ until a frame is complete, so
// a partial one is read again from its first byte.
bool WebSocket::parse_frames() {
  while (!closed_) {
    if (!has_room() || input_.size() < 2) {
      return true;
    }
    const std::uint8_t first = byte_at(input_, 0);
    const std::uint8_t second = byte_at(input_, 1);
    // No extension is negotiated, so the reserved bits must be clear; a client masks always.
    if ((first & 0x70) != 0 || (second & 0x80) == 0) {
      fail(kProtocolError);
      return false;
    }
    std::size_t header = 2;
    std::uint64_t length = second & 0x7f;
    if (length == 126) {
      if (input_.size() < 4) {
        return true;
      }
      length = (std::uint64_t{byte_at(input_, 2)} << 8) | byte_at(input_, 3);
      header = 4;
    } else if (length == 127) {
      if (input_.size() < 10) {
        return true;
      }
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) {
        length = (length << 8) | byte_at(input_, i);
      }
      header = 10;
    }
    const std::uint8_t opcode = first & 0x0f;
    // Checked before the payload is awaited: an announced length can be close to 2^64, which would
    // wrap the sum below and keep input_ growing.
    if (length > kMaxFrameBytes) {
      fail(kTooBig);
      return false;
    }
    // Control frames carry at most 125 bytes and may not be fragmented.
    if (opcode >= kClose && (length > 125 || (first & 0x80) == 0)) {
      fail(kProtocolError);
      return false;
    }
    if (input_.size() < header + 4 + length) {
      return true;
    }
    const std::size_t start = header + 4;
    std::string payload = input_.substr(start, static_cast<std::size_t>(length));
    // The four mask bytes repeat over the payload: byte 5 uses mask byte 1.
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^
                                     byte_at(input_, header + (i & 3)));
    }
    input_.erase(0, start + static_cast<std::size_t>(length));
    handle_frame(opcode, (first & 0x80) != 0, std::move(payload));
  }
  return false;
}

// Control frames return early and leave partial_ alone, so a ping may arrive between the fragments
// of a message. Data frames go on to the end, where a final one queues the message.
void WebSocket::handle_frame(std::uint8_t opcode, bool fin, std::string payload) {
  switch (opcode) {
    case kPing:
      // While a pong waits, only the latest ping is answered.
      if (pong_.has_value() || queued() >= kControlRoom) {
        pong_ = std::move(payload);
      } else {
        write_frame(kPong, payload);
      }
      return;
    case kPong:
      return;
    case kClose:
      // Answer with the peer's code (or none), then end the byte stream.
      if (!close_sent_) {
        close_sent_ = true;
        // Only the two code bytes are echoed, not the reason text; write_frame() lets a close
        // frame through although close_sent_ is already set.
        write_frame(kClose, payload.substr(0, payload.size() >= 2 ? 2 : 0));
      }
      end_transport();
      return;
    case kText:
    case kBinary:
      if (in_message_) {
        fail(kProtocolError);
        return;
      }
      partial_ = std::move(payload);
      partial_binary_ = opcode == kBinary;
      in_message_ = true;
      break;
    case kContinuation:
      if (!in_message_) {
        fail(kProtocolError);
        return;
      }
      // The frame limit alone does not bound a message sent as many fragments.
      if (partial_.size() + payload.size() > kMaxMessageBytes) {
        fail(kTooBig);
        return;
      }
      partial_.append(payload);
      break;
    default:
      fail(kProtocolError);
      return;
  }
  if (fin) {
    in_message_ = false;
    // Counted before the move below empties partial_; receive() subtracts the same size.
    waiting_bytes_ += partial_.size();
    messages_.push_back(Received{Received::Kind::Message, std::move(partial_), partial_binary_});
    partial_.clear();
  }
}

// Queued messages come first, even after the socket closed; then the closed state, then a wake or
// the deadline. A wake() is reported as TimedOut, and one that arrives while messages wait is kept
// until they are taken.
asio::awaitable<WebSocket::Received> WebSocket::receive(
    std::chrono::steady_clock::duration silence) {
  const auto deadline = std::chrono::steady_clock::now() + silence;
  for (;;) {
    if (!messages_.empty()) {
      Received received = std::move(messages_.front());
      messages_.pop_front();
      waiting_bytes_ -= received.text.size();
      refill();
      co_return received;
    }
    if (closed_) {
      co_return Received{broken_ ? Received::Kind::Broken : Received::Kind::Closed, {}, false};
    }
    if (woken_ || std::chrono::steady_clock::now() >= deadline) {
      woken_ = false;
      co_return Received{Received::Kind::TimedOut, {}, false};
    }
    wake_.expires_at(deadline);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

morvel_base::Result<void> WebSocket::send(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return morvel_base::Error("Webbericht is te groot");
  }
  if (closed_ || close_sent_) {
    return morvel_base::Error("Webverbinding is gesloten");
  }
  // Success means handed over, not received by the peer.
  write_frame(kText, text);
  return {};
}

// Hands the transport the shared buffer itself, so one frame can go to several sockets without
// copying its text.
morvel_base::Result<void> WebSocket::send(const TextFrame& frame) {
  if (frame.text().size() > kMaxMessageBytes) {
    return morvel_base::Error("Webbericht is te groot");
  }
  if (closed_ || close_sent_) {
    return morvel_base::Error("Webverbinding is gesloten");
  }
  const auto transport = transport_.lock();
  if (!transport) {
    return {};
  }
  // The queue was empty, so the limit runs from now; otherwise idle time would count against the
  // peer.
  if (transport->queued() == 0) {
    progress_ = std::chrono::steady_clock::now();
  }
  transport->write_shared(frame.buffer(), frame.start());
  watch_writes();
  return {};
}

void WebSocket::refill() {
  if (closed_ || !has_room()) {
    return;
  }
  if (!input_.empty() && !parse_frames()) {
    return;
  }
  // Asked again because the frames just parsed may have filled the queue; reading resumes only if
  // there is still room.
  if (has_room()) {
    input_room_.cancel();
    if (const auto open = transport_.lock()) {
      open->resume_reading();
    }
  }
}

// The flag remembers the wake when nobody is waiting, so the next receive() that finds no message
// returns at once.
void WebSocket::wake() {
  woken_ = true;
  wake_.cancel();
}

void WebSocket::close(std::uint16_t code) {
  if (!close_sent_ && !closed_) {
    close_sent_ = true;
    // The code goes high byte first: 1008 becomes 0x03, 0xf0.
    const std::array<char, 2> payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    write_frame(kClose, std::string_view(payload.data(), payload.size()));
  }
  end_transport();
}

// Unlike cut_off(), keeps queued messages for receive() and closes the transport instead of
// aborting it. A repeated call finds no transport and changes nothing.
void WebSocket::end_transport() {
  closed_ = true;
  pong_.reset();
  if (const auto transport = transport_.lock()) {
    transport->written = nullptr;
    transport->close();
  }
  transport_.reset();
  release_waiters();
}

void WebSocket::fail(std::uint16_t code) {
  // Set before close() wakes the reader, so that receive() reports Broken once the queued messages
  // are taken.
  broken_ = true;
  input_.clear();
  partial_.clear();
  close(code);
}

void WebSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  const auto transport = transport_.lock();
  // Nothing follows a close frame.
  if (!transport || (close_sent_ && opcode != kClose)) {
    return;
  }
  std::string frame(TextFrame::kRoom, '\0');
  // The header is written into the spare bytes first; the resize then cuts the string to the
  // header's real length and the payload follows it.
  frame.resize(frame_header(opcode, payload.size(), frame.data()));
  frame.reserve(frame.size() + payload.size());
  frame.append(payload);
  if (transport->queued() == 0) {
    progress_ = std::chrono::steady_clock::now();
  }
  transport->write(std::move(frame));
  watch_writes();
}

// Takes a place in a count shared between threads without ever passing the limit. A failed
// exchange reloads now, so the limit is checked afresh: at 15 of 16, two callers compete, one
// makes it 16 and the other gets false. Giving the place back is up to the caller.
bool take_place(std::atomic<std::uint64_t>& count, std::uint64_t limit) {
  std::uint64_t now = count.load();
  while (now < limit) {
    if (count.compare_exchange_weak(now, now + 1)) {
      return true;
    }
  }
  return false;
}

// Derives the handshake answer: SHA-1 over the client's key, as received and not decoded, followed
// by the fixed text, then base64. Returns an empty string if the digest fails.
std::string accept_key(std::string_view client_key) {
  std::string text(client_key);
  text.append(kAcceptGuid);
  std::array<unsigned char, 20> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  return morvel_base::base64::encode(std::span<const std::uint8_t>(digest.data(), size));
}

}  // namespace morvel_browser_bridge::web
