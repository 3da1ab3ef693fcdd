// The server side of one WebSocket, the same over HTTP/1.1 (after the 101) and over an HTTP/2
// stream (after an extended CONNECT): one frame codec, so limits, control frames and closing
// behave alike on both. It reads and writes bytes through its Transport, which the HTTP
// layer provides. Lives on its connection's strand: every method is called there only.
//
//   const WebSocket::Received in = co_await socket->receive(std::chrono::seconds(46));
//   if (in.kind == WebSocket::Received::Kind::Message) { socket->send(reply); }
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/src/result.h"

namespace morvel_browser_bridge::web {

// The largest message and the largest frame a browser may send, and the bridge may send.
inline constexpr std::size_t kMaxMessageBytes = 7'340'032;
inline constexpr std::size_t kMaxFrameBytes = 7'340'032;

// How long a write may make no progress before the peer is cut off (it does not read).
inline constexpr std::chrono::seconds kWriteLimit{30};
// Bytes queued for one peer beyond which a sender waits (writable() is false): with the
// message then sent, about two messages at most.
inline constexpr std::size_t kSendRoom = kMaxMessageBytes;
// Incoming: reading stops while this many messages wait for the connection, or while a
// waiting message is larger than kWaitingBytes.
inline constexpr std::size_t kWaitingMessages = 8;
inline constexpr std::size_t kWaitingBytes = 64 * 1024;

// What carries a WebSocket's bytes: the TLS stream of an upgraded HTTP/1.1 connection, one
// HTTP/2 stream, or the local server's plain TCP. Called on the connection's strand only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues `bytes` for the peer, in order.
  virtual void write(std::string bytes) = 0;
  // Queues the bytes of `buffer` from `start` on, which stay unchanged and are shared with
  // their owner: a carrier that can write from them takes them as they are.
  virtual void write_shared(std::shared_ptr<const std::string> buffer, std::size_t start) {
    write(buffer->substr(start));
  }
  // Sends what is queued, then ends the byte stream.
  virtual void close() = 0;
  // Drops what is queued and ends the byte stream at once.
  virtual void abort() = 0;
  // Bytes queued that the peer has not taken yet.
  virtual std::size_t queued() const = 0;
  // The WebSocket has room for input again after it asked the reading to stop.
  virtual void resume_reading() {}

  // Set by the WebSocket: called (on the strand) when queued bytes left for the peer.
  std::function<void()> written;
};

// A text message framed once: its text is written after kRoom bytes of room, in which the
// frame's header then goes, so that the text is neither copied into a frame nor framed again
// when it is sent once more. Shared and unchanged once made.
class TextFrame {
 public:
  static constexpr std::size_t kRoom = 10;  // The longest header of a frame the bridge sends.

  TextFrame() = default;
  // `buffer` holds kRoom bytes of room (any bytes), then the text.
  static TextFrame in_place(std::string buffer);
  std::string_view text() const;
  // The frame as it goes out: header, then text.
  std::string_view bytes() const;
  const std::shared_ptr<const std::string>& buffer() const { return buffer_; }
  std::size_t start() const { return start_; }

 private:
  std::shared_ptr<const std::string> buffer_;
  std::size_t start_ = 0;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Received {
    // Broken: the peer broke the protocol or a limit, and the socket closed for it.
    enum class Kind { Message, Closed, TimedOut, Broken };
    Kind kind = Kind::Closed;
    std::string text;     // The message when kind is Message.
    bool binary = false;  // It came as a binary message.
  };

  // `transport` must outlive its use; the WebSocket holds it weakly and stops writing once
  // the transport is gone. Runs on `executor` (the connection's strand). A write that makes
  // no progress for `write_limit` cuts the peer off.
  WebSocket(boost::asio::any_io_executor executor, std::weak_ptr<Transport> transport,
            std::chrono::steady_clock::duration write_limit = kWriteLimit);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Bytes from the peer. Answers pings (only the latest while a pong waits), completes
  // messages, and on a protocol error or a message or frame above the limits sends a close
  // frame (1002 or 1009) and closes. Bytes past a full queue of waiting messages stay
  // unparsed until receive() takes one.
  void deliver(std::span<const std::uint8_t> bytes);
  // Whether the reader should read more: open, and room for waiting messages.
  bool wants_input() const;
  // Waits until wants_input() or the socket closed.
  boost::asio::awaitable<void> wait_for_room();
  // The transport ended (peer gone, stream reset): receive() reports Closed from now on.
  void transport_closed();

  // The next message; Closed once the peer closed or the socket was closed, Broken once it
  // closed for the peer's protocol error or a frame or message above the limits; TimedOut
  // when nothing arrived for `silence`.
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::duration silence);
  // Sends `text` as one text frame. Refuses a text above kMaxMessageBytes (the peer would
  // refuse it and end the connection) and a closed socket. Callers wait for writable()
  // first, so that a peer that does not read holds a bounded queue.
  morvel_base::Result<void> send(std::string_view text);
  // Sends a message framed already, as send(text) would send its text; the frame's bytes are
  // shared, not copied, where the transport can write from them.
  morvel_base::Result<void> send(const TextFrame& frame);
  // Fewer than kSendRoom bytes wait for the peer.
  bool writable() const;
  // Waits at most `wait` for writable(); false once the socket closed.
  boost::asio::awaitable<bool> wait_writable(std::chrono::steady_clock::duration wait);
  // Makes a waiting receive() return TimedOut now, so its caller looks at its other sources.
  void wake();
  boost::asio::any_io_executor executor() { return wake_.get_executor(); }
  // Sends a close frame with `code` (once) and ends the transport.
  void close(std::uint16_t code = 1000);
  bool is_open() const { return !closed_; }

  // The server's admission of a socket that has not proved a key yet: `take_place` claims
  // its place among the served sockets and says whether there was one; until it is taken,
  // the socket is closed `limit` after the upgrade.
  void await_proof(std::function<bool()> take_place, std::chrono::steady_clock::duration limit);
  // Claims the place (true at once for a socket admitted without proof); false when none
  // was free.
  bool take_place();
  bool placed() const { return placed_; }

 private:
  // Parses as many whole frames from `input_` as it holds and has room for; false once it
  // closed.
  bool parse_frames();
  bool has_room() const;
  // A message was taken: parse what waits and let the reader go on.
  void refill();
  void handle_frame(std::uint8_t opcode, bool fin, std::string payload);
  void write_frame(std::uint8_t opcode, std::string_view payload);
  void fail(std::uint16_t code);
  // Closed: drops a waiting pong and the written hook, sends what is queued (the close frame
  // last) and ends the transport.
  void end_transport();
  // Queued bytes left: the waiting pong goes out, a sender may go on, the deadline moves.
  void on_written();
  void watch_writes();
  void cut_off();
  // Wakes every wait on this socket (receive, room, writable): it closed.
  void release_waiters();
  std::size_t queued() const;

  std::weak_ptr<Transport> transport_;
  std::chrono::steady_clock::duration write_limit_;
  boost::asio::steady_timer wake_;         // Waits for a message; cancelled when one arrives.
  boost::asio::steady_timer input_room_;   // The reader waits here for room.
  boost::asio::steady_timer output_room_;  // A sender waits here for writable().
  boost::asio::steady_timer deadline_;     // The write deadline, while bytes are queued.
  std::chrono::steady_clock::time_point progress_;  // When queued bytes last moved.
  bool watching_ = false;                           // deadline_ is armed.
  std::string input_;                               // Bytes not yet parsed into a frame.
  std::string partial_;                             // The fragments of the message being received.
  bool in_message_ = false;                         // A fragmented message is open.
  bool partial_binary_ = false;                     // The open message is binary.
  std::deque<Received> messages_;
  std::size_t waiting_bytes_ = 0;    // The texts of messages_ together.
  std::optional<std::string> pong_;  // The latest ping's payload, while a pong waits.
  bool closed_ = false;              // Nothing more is received or sent.
  bool woken_ = false;               // wake() was called since the last receive() returned.
  bool close_sent_ = false;
  bool broken_ = false;  // Closed for the peer's fault.
  std::function<bool()> take_place_;
  std::unique_ptr<boost::asio::steady_timer> proof_timer_;
  bool placed_ = true;
};
// Claims one of `limit` places of `count`; false when all are taken. Exact under races.
bool take_place(std::atomic<std::uint64_t>& count, std::uint64_t limit);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace morvel_browser_bridge::web
