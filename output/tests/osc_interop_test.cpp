// The OSC encoder against an independent OSC implementation: liblo's oscdump (Debian
// liblo-tools) receives each datagram on a loopback port and prints what it decoded.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "output/src/codec.h"
#include "output/src/udp_socket.h"
#include "test_support/line_child.h"

namespace morvel_output::codec {
namespace {

using morvel_base::Result;
using morvel_show_core::trigger::Osc;
using morvel_show_core::trigger::OscValue;

constexpr const char* kOscdump = "/usr/bin/oscdump";
constexpr udp_socket::Ipv4 kLoopback{127, 0, 0, 1};

// A free UDP port at the moment of asking; oscdump binds it right after.
std::uint16_t free_port() {
  Result<udp_socket::Socket> probe = udp_socket::Socket::bind({kLoopback, 0});
  if (!probe) {
    return 0;
  }
  const Result<std::optional<udp_socket::Endpoint>> local = probe->local();
  return local && local->has_value() ? (*local)->port : 0;
}

// One oscdump process listening on `port`.
class Oscdump : public morvel_test_support::LineChild {
 public:
  explicit Oscdump(std::uint16_t port)
      : LineChild({kOscdump, "-L", std::to_string(port)}), port_(port) {}
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

// What oscdump prints after the time tag: "<address> <type tags> <arguments...>".
std::string without_time_tag(const std::string& line) {
  const std::size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

Osc message(std::string address, std::optional<OscValue> value = std::nullopt,
            std::vector<OscValue> extra = {}) {
  return Osc{"Mixer", std::move(address), std::move(value), std::move(extra)};
}

class OscInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kOscdump, X_OK), 0)
        << kOscdump << " is missing: install the Debian package liblo-tools "
        << "(scripts/install-deps does)";
    Result<udp_socket::Socket> sender = udp_socket::Socket::bind({kLoopback, 0});
    ASSERT_TRUE(sender.has_value()) << sender.error();
    sender_.emplace(std::move(*sender));
    // The port may be taken again between asking and binding; then try another.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      dump_.emplace(free_port());
      ASSERT_TRUE(dump_->started()) << "oscdump could not be started";
      ready_ = wait_until_listening();
    }
    ASSERT_TRUE(ready_) << "oscdump did not start listening: " << dump_->printed();
  }

  void send(const Bytes& datagram) {
    const Result<std::size_t> sent = sender_->send_to(datagram, {kLoopback, dump_->port()});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_EQ(*sent, datagram.size());
  }

  // The next line that is not one of the start-up probes.
  std::optional<std::string> next_decoded() {
    for (;;) {
      std::optional<std::string> line = dump_->line(5'000);
      if (!line.has_value() || without_time_tag(*line) != kProbeLine) {
        return line;
      }
    }
  }

  std::optional<udp_socket::Socket> sender_;
  std::optional<Oscdump> dump_;
  bool ready_ = false;

 private:
  static constexpr std::string_view kProbeLine = "/probe ";

  // oscdump says nothing when it has bound its port, so a probe is sent until one is printed.
  bool wait_until_listening() {
    const Result<Bytes> probe = osc(message("/probe"));
    if (!probe) {
      return false;
    }
    for (int round = 0; round < 250; ++round) {
      send(*probe);
      if (const std::optional<std::string> line = dump_->line(20)) {
        return without_time_tag(*line) == kProbeLine;
      }
    }
    return false;
  }
};

TEST_F(OscInterop, OscdumpDecodesEachArgumentKind) {
  struct Case {
    std::string_view name;
    Osc message;
    std::string_view printed;
  };
  const Case cases[] = {
      {"no arguments", message("/cue/go"), "/cue/go "},
      {"integer", message("/mix/fader", OscValue{std::int32_t{42}}), "/mix/fader i 42"},
      {"negative integer", message("/mix/fader", OscValue{std::int32_t{-2'147'483'647 - 1}}),
       "/mix/fader i -2147483648"},
      {"float", message("/mix/gain", OscValue{0.75f}), "/mix/gain f 0.750000"},
      {"string", message("/morvel/song", OscValue{std::string("Hello")}),
       "/morvel/song s \"Hello\""},
      {"non-ASCII string", message("/morvel/song", OscValue{std::string("\xC3\x89\xC3\xA9n")}),
       "/morvel/song s \"\xC3\x89\xC3\xA9n\""},
      {"empty string", message("/morvel/song", OscValue{std::string()}), "/morvel/song s \"\""},
      {"value and extras",
       message("/a/b", OscValue{std::int32_t{-5}},
               {OscValue{1.5f}, OscValue{std::string("abc")}, OscValue{std::string()}}),
       "/a/b ifss -5 1.500000 \"abc\" \"\""},
      {"four-byte address and string", message("/abc", OscValue{std::string("abcd")}),
       "/abc s \"abcd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bytes> datagram = osc(c.message);
    ASSERT_TRUE(datagram.has_value()) << datagram.error();
    send(*datagram);
    const std::optional<std::string> line = next_decoded();
    ASSERT_TRUE(line.has_value()) << "oscdump printed nothing; so far: " << dump_->printed();
    EXPECT_EQ(without_time_tag(*line), c.printed);
  }
}

}  // namespace
}  // namespace morvel_output::codec
