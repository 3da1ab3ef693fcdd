// The web server's connection in its tests: echoes every message until the socket closes or
// stays silent. As the bridge's connection does once its browser proved its key, it holds a
// place among the clients and takes nothing more while its peer has not read what waits.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "browser-bridge/src/web_socket.h"

namespace morvel_browser_bridge::testing {

inline boost::asio::awaitable<void> echo(std::shared_ptr<web::WebSocket> socket,
                                         boost::asio::thread_pool&) {
  if (!socket->take_place()) {
    co_return;
  }
  for (;;) {
    while (!socket->writable()) {
      if (!co_await socket->wait_writable(std::chrono::seconds(1))) {
        co_return;
      }
    }
    const web::WebSocket::Received received = co_await socket->receive(std::chrono::seconds(46));
    if (received.kind != web::WebSocket::Received::Kind::Message || !socket->send(received.text)) {
      co_return;
    }
  }
}

}  // namespace morvel_browser_bridge::testing
