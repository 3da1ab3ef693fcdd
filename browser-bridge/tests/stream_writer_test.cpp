// The writer of a connection's byte stream, over real loopback TCP: a peer that stops taking
// bytes is cut off after the write limit, also when earlier drains went through and when the
// writer sat idle past its limit in between.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // Asio's headers, as in the server.

#include "browser-bridge/src/stream_writer.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using morvel_browser_bridge::web::StreamWriter;
using namespace std::chrono_literals;

constexpr auto kLimit = 300ms;

// Runs one drain of `writer` to its end; what it returned.
bool drain(asio::io_context& io, const asio::strand<asio::io_context::executor_type>& strand,
           StreamWriter<beast::tcp_stream>& writer) {
  static const std::function<void()> kNoProgress;
  std::optional<bool> done;
  asio::co_spawn(strand, writer.drain(kNoProgress),
                 [&done](const std::exception_ptr&, bool ok) { done = ok; });
  // The writer's deadline may stay armed after the drain: run until the drain is done only.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done.has_value() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(100ms);
  }
  return done.value_or(true);
}

TEST(StreamWriter, APeerThatStopsReadingIsCutOffAfterEarlierDrains) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_before_stall;  // The writer sits idle this long first.
  };
  for (const Case& c :
       {Case{"at once", 0ms}, Case{"after an idle spell past the limit", 2 * kLimit}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto strand = asio::make_strand(io);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    beast::tcp_stream stream(strand);
    stream.socket().connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    StreamWriter<beast::tcp_stream> writer(stream, strand, kLimit);

    // Replies the peer takes, one drain each.
    for (int i = 0; i < 3; ++i) {
      const std::string reply = "antwoord " + std::to_string(i);
      writer.queue(reply);
      ASSERT_TRUE(drain(io, strand, writer));
      std::string got(reply.size(), '\0');
      asio::read(peer, asio::buffer(got));
      EXPECT_EQ(got, reply);
    }
    if (c.idle_before_stall > 0ms) {
      io.run_for(c.idle_before_stall);
      io.restart();
    }

    // Far more than the socket buffers hold, and the peer reads no more.
    const auto stalled = std::chrono::steady_clock::now();
    writer.queue(std::string(64u << 20, 'x'));
    EXPECT_FALSE(drain(io, strand, writer));
    EXPECT_FALSE(stream.socket().is_open());
    // Cut off at the limit after the last progress; the bound leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 30s);
  }
}

}  // namespace
