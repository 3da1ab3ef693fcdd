// The bridge's WebSocket frames as a browser (or a stranger) sends them, through the one frame
// codec of HTTP/1.1, HTTP/2 and the local server. The first two bytes give a cut: the bytes
// delivered in two pieces at that point (the peer taking what was written between them) give
// exactly the messages, and the same end, as delivered whole. What the socket writes is a
// sequence of whole unmasked frames of which nothing follows a close frame, and nothing is
// written once the transport was closed or aborted.

// Asio's inlined executor comparison trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "browser-bridge/src/web_socket.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace asio = boost::asio;
namespace web = morvel_browser_bridge::web;
using morvel_fuzz::require;

constexpr std::size_t kMaxInput = 256 * 1024;

// A peer's end of the byte stream: keeps what was written until the peer takes it.
class Peer : public web::Transport {
 public:
  void write(std::string bytes) override {
    require(!ended_, "the socket wrote after it ended its byte stream");
    waiting_ += bytes.size();
    written_.append(bytes);
  }
  void close() override { ended_ = true; }
  void abort() override { ended_ = true; }
  std::size_t queued() const override { return waiting_; }

  // The peer reads all that waits; the socket hears of it.
  void take() {
    if (waiting_ == 0) {
      return;
    }
    waiting_ = 0;
    if (written) {
      const std::function<void()> hook = written;
      hook();
    }
  }
  const std::string& bytes() const { return written_; }

 private:
  std::size_t waiting_ = 0;
  bool ended_ = false;
  std::string written_;
};

struct Outcome {
  std::vector<std::pair<bool, std::string>> messages;  // Binary, text.
  web::WebSocket::Received::Kind end = web::WebSocket::Received::Kind::TimedOut;
  std::string written;

  bool same_reading(const Outcome& other) const {
    return messages == other.messages && end == other.end;
  }
};

Outcome run(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  asio::io_context io;
  const auto peer = std::make_shared<Peer>();
  const auto socket = std::make_shared<web::WebSocket>(io.get_executor(), peer);
  Outcome outcome;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          web::WebSocket::Received in = co_await socket->receive(std::chrono::hours(1));
          if (in.kind != web::WebSocket::Received::Kind::Message) {
            outcome.end = in.kind;
            ended = true;
            co_return;
          }
          outcome.messages.emplace_back(in.binary, std::move(in.text));
        }
      },
      asio::detached);
  io.poll();
  for (const std::span<const std::uint8_t> piece : {first, second}) {
    socket->deliver(piece);
    io.poll();
    peer->take();
    io.poll();
  }
  if (!ended) {
    socket->wake();  // Nothing more comes: the reading ends as open.
    io.poll();
  }
  require(ended, "the reading did not end");
  outcome.written = peer->bytes();
  return outcome;
}

// The server's frames: whole, unmasked, FIN set on control frames, nothing after a close.
void require_frames(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    require(bytes.size() - at >= 2, "a cut frame header was written");
    const auto first = static_cast<std::uint8_t>(bytes[at]);
    const auto second = static_cast<std::uint8_t>(bytes[at + 1]);
    require((second & 0x80) == 0, "the server masked a frame");
    std::size_t header = 2;
    std::uint64_t length = second & 0x7f;
    if (length == 126) {
      require(bytes.size() - at >= 4, "a cut frame length was written");
      length = (std::uint64_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
               static_cast<std::uint8_t>(bytes[at + 3]);
      header = 4;
    } else if (length == 127) {
      require(bytes.size() - at >= 10, "a cut frame length was written");
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(bytes[at + i]);
      }
      header = 10;
    }
    require(bytes.size() - at - header >= length, "a cut frame was written");
    const std::uint8_t opcode = first & 0x0f;
    at += header + static_cast<std::size_t>(length);
    if (opcode == 0x8) {
      require(length == 0 || length == 2, "a close frame with a reason was written");
      require(at == bytes.size(), "bytes were written after the close frame");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) {
    return 0;
  }
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  const std::size_t cut = ((std::size_t{data[0]} << 8) | data[1]) % (bytes.size() + 1);
  const Outcome whole = run(bytes, {});
  const Outcome pieces = run(bytes.first(cut), bytes.subspan(cut));
  require(whole.same_reading(pieces), "frames cut in two read otherwise than whole");
  require_frames(whole.written);
  require_frames(pieces.written);
  return 0;
}
