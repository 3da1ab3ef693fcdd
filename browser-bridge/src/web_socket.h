// The server side of one WebSocket, the same over HTTP/1.1 (after the 101) and over an HTTP/2
// stream (after an extended CONNECT): one frame codec, so limits, control frames and closing
// behave alike on both. It reads and writes bytes through its Transport, which the HTTP
// layer provides. Lives on its connection's strand: every method is called there only.
//
//   const WebSocket::Received in = co_await socket->receive(std::chrono::seconds(46));
//   if (in.kind == WebSocket::Received::Kind::Message) { socket->send(reply); }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// What carries a WebSocket's bytes: the TLS stream of an upgraded HTTP/1.1 connection or one
// HTTP/2 stream. Called on the connection's strand only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues `bytes` for the peer, in order.
  virtual void write(std::string bytes) = 0;
  // Sends what is queued, then ends the byte stream.
  virtual void close() = 0;
};

class WebSocket {
 public:
  struct Received {
    // Broken: the peer broke the protocol or a limit, and the socket closed for it.
    enum class Kind { Message, Closed, TimedOut, Broken };
    Kind kind = Kind::Closed;
    std::string text;  // The message when kind is Message.
    bool binary = false;  // It came as a binary message.
  };

  // `transport` must outlive its use; the WebSocket holds it weakly and stops writing once
  // the transport is gone. Runs on `executor` (the connection's strand).
  WebSocket(boost::asio::any_io_executor executor, std::weak_ptr<Transport> transport);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Bytes from the peer. Answers pings, completes messages, and on a protocol error or a
  // message or frame above the limits sends a close frame (1002 or 1009) and closes.
  void deliver(std::span<const std::uint8_t> bytes);
  // The transport ended (peer gone, stream reset): receive() reports Closed from now on.
  void transport_closed();

  // The next message; Closed once the peer closed or the socket was closed, Broken once it
  // closed for the peer's protocol error or a frame or message above the limits; TimedOut
  // when nothing arrived for `silence`.
  boost::asio::awaitable<Received> receive(std::chrono::steady_clock::duration silence);
  // Sends `text` as one text frame. Refuses a text above kMaxMessageBytes (the peer would
  // refuse it and end the connection) and a closed socket.
  morvel_base::Result<void> send(std::string_view text);
  // Makes a waiting receive() return TimedOut now, so its caller looks at its other sources.
  void wake();
  boost::asio::any_io_executor executor() { return wake_.get_executor(); }
  // Sends a close frame with `code` (once) and ends the transport.
  void close(std::uint16_t code = 1000);
  bool is_open() const { return !closed_; }

 private:
  // Parses as many whole frames from `input_` as it holds; false once it closed.
  bool parse_frames();
  void handle_frame(std::uint8_t opcode, bool fin, std::string payload);
  void write_frame(std::uint8_t opcode, std::string_view payload);
  void fail(std::uint16_t code);

  std::weak_ptr<Transport> transport_;
  boost::asio::steady_timer wake_;  // Waits for a message; cancelled when one arrives.
  std::string input_;               // Bytes not yet parsed into a frame.
  std::string partial_;             // The fragments of the message being received.
  bool in_message_ = false;         // A fragmented message is open.
  bool partial_binary_ = false;     // The open message is binary.
  std::deque<Received> messages_;
  bool closed_ = false;       // Nothing more is received or sent.
  bool woken_ = false;        // wake() was called since the last receive() returned.
  bool close_sent_ = false;
  bool broken_ = false;       // Closed for the peer's fault.
};

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace morvel_browser_bridge::web
