#include "network/tests/gateway_fixture.h"

#include <poll.h>

#include <fstream>
#include <span>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "network/src/proxy_head.h"

namespace morvel_network::gateway::testing {
namespace {

using namespace std::chrono_literals;

class ScriptedDaemon final : public MdnsDaemon {
 public:
  explicit ScriptedDaemon(std::shared_ptr<MdnsScript> script) : script_(std::move(script)) {}
  Result<void> restrict_to(const std::string&) override { return {}; }
  Result<void> browse() override {
    const std::lock_guard guard(script_->lock);
    ++script_->browses;
    return {};
  }
  // Returns at once when the queue is empty, so the caller sets the pace. An empty queue shows
  // that the last event was taken, not yet that it was handled.
  std::optional<SessionEvent> next() override {
    const std::lock_guard guard(script_->lock);
    if (script_->events.empty()) {
      return std::nullopt;
    }
    SessionEvent event = std::move(script_->events.front());
    script_->events.pop_front();
    return event;
  }
  Result<std::string> register_service(const Advertisement& advertisement) override {
    return advertisement.instance + "." + std::string(kServiceType);
  }
  void unregister(const std::string&) override {}

 private:
  std::shared_ptr<MdnsScript> script_;
};

}  // namespace

// The parentheses matter: with braces the result would be a string of two characters.
std::string key_text(char digit) { return std::string(64, digit); }

void write_band(const std::filesystem::path& dir, const std::string& key, std::string_view name) {
  // The temporary stream closes at the end of the statement, so the whole file is there when the
  // call returns. Opening truncates, so a second call replaces the key. Neither value is escaped
  // for JSON.
  std::ofstream(dir / "peer.json") << R"({"key":")" << key << R"(","name":")" << name << R"("})";
}

Result<tcp::Stream> LoopbackEgress::mobile() {
  if (!mobile_port.has_value()) {
    return morvel_base::Error("De internetbrug werkt op Android");
  }
  return tcp::connect("127.0.0.1", *mobile_port, 2s);
}

Result<tcp::Stream> LoopbackEgress::direct() {
  // Counted before the port is looked at, so a failed attempt counts too. A count of 0 proves that
  // a request never got as far as this route.
  direct_calls.fetch_add(1);
  if (!direct_port.has_value()) {
    return morvel_base::Error("Geen internet en geen brug");
  }
  return tcp::connect("127.0.0.1", *direct_port, 2s);
}

// Port 0 lets the system pick a free port, so tests running side by side do not collide.
Upstream::Upstream() : listener_(std::move(tcp::Listener::bind_loopback(0)).value()) {
  thread_ = std::thread([this] {
    for (;;) {
      Result<tcp::Accepted> accepted = listener_.accept();
      // A failed accept is the way out of this loop; the destructor relies on it.
      if (!accepted.has_value()) {
        return;
      }
      const std::lock_guard guard(lock_);
      accepted_.push_back(std::move(accepted->stream));
    }
  });
}

Upstream::~Upstream() {
  // Must come before the join, which would otherwise wait on a thread still blocked in accept().
  listener_.shutdown();
  thread_.join();
}

std::optional<tcp::Stream> Upstream::next(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    {
      // The lock is released before the sleep, so the accepting thread can add a stream in
      // between.
      const std::lock_guard guard(lock_);
      if (!accepted_.empty()) {
        tcp::Stream stream = std::move(accepted_.front());
        accepted_.pop_front();
        return stream;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void MdnsScript::push(SessionEvent event) {
  const std::lock_guard guard(lock);
  events.push_back(std::move(event));
}

MdnsFactory scripted_mdns(std::shared_ptr<MdnsScript> script) {
  return [script]() -> Result<std::unique_ptr<MdnsDaemon>> {
    {
      const std::lock_guard guard(script->lock);
      // Every daemon from this factory reads the same script, so events one daemon left behind go
      // to the next.
      ++script->daemons;
    }
    return std::unique_ptr<MdnsDaemon>(std::make_unique<ScriptedDaemon>(script));
  };
}

Options test_options(std::shared_ptr<MdnsScript> script, std::chrono::milliseconds head_deadline) {
  Options options;
  if (script != nullptr) {
    options.mdns = scripted_mdns(std::move(script));
  } else {
    options.mdns = []() -> Result<std::unique_ptr<MdnsDaemon>> {
      return morvel_base::Error("Geen mDNS in deze test");
    };
  }
  options.head_deadline = head_deadline;
  return options;
}

tcp::Stream dial(const Gateway& gateway) {
  Result<tcp::Stream> stream = tcp::connect("127.0.0.1", gateway.proxy_port(), 2s);
  EXPECT_TRUE(stream.has_value());
  return std::move(stream).value();
}

void write_text(tcp::Stream& stream, std::string_view text) {
  EXPECT_TRUE(stream
                  .write_all(std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                  .has_value());
}

std::string converse(tcp::Stream& stream, std::string_view bytes, std::chrono::milliseconds wait) {
  write_text(stream, bytes);
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Also keeps a negative timeout away from poll(), which would take it as waiting without end.
    if (left <= 0ms) {
      return answer;
    }
    pollfd waiting{stream.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      return answer;
    }
    Result<std::size_t> got = stream.read_some(buffer);
    if (!got.has_value() || *got == 0) {
      return answer;
    }
    answer.append(reinterpret_cast<const char*>(buffer), *got);
  }
}

std::string read_some_bytes(tcp::Stream& stream, std::size_t size) {
  std::string text(size, '\0');
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::size_t done = 0;
  while (done < size) {
    // TCP may deliver the bytes in pieces, so each read continues behind what has already arrived.
    Result<std::size_t> got = stream.read_some(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()) + done, size - done));
    if (!got.has_value() || *got == 0) {
      break;
    }
    done += *got;
  }
  text.resize(done);
  return text;
}

bool closed(tcp::Stream& stream) {
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::uint8_t byte = 0;
  // A byte that does arrive is consumed and gives false, so read any expected answer first.
  const Result<std::size_t> got = stream.read_some(std::span(&byte, 1));
  return !got.has_value() || *got == 0;
}

std::string authorization(const Gateway& gateway) {
  return "Proxy-Authorization: " + proxy_head::credential(gateway.password()) + "\r\n";
}

std::string connect_head(const Gateway& gateway, std::string_view extra) {
  return "CONNECT app.morvel.nl:443 HTTP/1.1\r\nHost: app.morvel.nl:443\r\n" +
         authorization(gateway) + std::string(extra) + "\r\n";
}

}  // namespace morvel_network::gateway::testing
