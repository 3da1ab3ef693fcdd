/*
 * Builds the band devices of the tests from a temporary folder, a guarded controller and a running
 * service, and gives tests the sockets to play a stranger on loopback. A Device is put together in
 * a fixed order: library.json, then the controller that opens it, then restart(), which makes the
 * service on that controller. Test code and the service share the controller, so its state is read
 * and changed under its lock. A band is made with create_band(), whose code then goes to
 * join_band() along with the seeds' listening ports.
 */
#include "peer/tests/peer_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/uuid.h"
#include "core/src/records.h"
#include "test_support/file_snapshot.h"

namespace morvel_peer::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Port 0 lets the system pick a free port, so several devices can run side by side; a test learns
// the session port from Device::port().
Options loopback(bool discovery, std::uint16_t broadcast_port) {
  Options options;
  options.listen = {{127, 0, 0, 1}, 0};
  options.discovery = discovery;
  options.discovery_bind = {{127, 0, 0, 1}, 0};
  options.broadcast = {{127, 0, 0, 1}, broadcast_port};
  return options;
}

SharedController controller_in(const fs::path& folder) {
  auto created = morvel_show_core::Controller::create(folder / "library.json");
  // EXPECT and not ASSERT: ASSERT leaves with an empty return, which a function with a result
  // cannot do.
  EXPECT_TRUE(created.has_value()) << created.error();
  return std::make_shared<morvel_base::guarded::Guarded<morvel_show_core::Controller>>(
      std::string(kRestart), std::move(created).value());
}

Device::Device(std::string_view prefix, Options options)
    : folder_(prefix), controller_(controller_in(folder_.path())) {
  // A library with an identity of its own and a name, as a device that was set up has.
  {
    // Held to the end of this block, so the lock is free again before restart() hands the same
    // controller to the service.
    auto controller = controller_->lock().value();
    auto named = controller->api(
        "device/initialize",
        bj::value({{"name", std::string(prefix)}, {"platform", "linux"}, {"model", ""}}));
    EXPECT_TRUE(named.has_value()) << named.error();
  }
  restart(std::move(options));
}

// No "device/initialize" here: the identity comes with the copied library, so id() equals that of
// the source. Only library.json is copied, not peer.json, so band settings do not come along. The
// copy must be in place before controller_in() opens the folder.
Device::Device(std::string_view prefix, const fs::path& library_from) : folder_(prefix) {
  morvel_test_support::copy_snapshot(library_from / "library.json",
                                     folder_.path() / "library.json");
  controller_ = controller_in(folder_.path());
  restart();
}

Device::Device(std::string_view prefix, morvel_show_core::Data data, Options options)
    : folder_(prefix) {
  data.actor = morvel_base::uuid::new_v4();
  auto made = morvel_show_core::Controller::from_data(
      folder_.path() / "library.json", std::move(data), morvel_show_core::Persistence::Saved);
  EXPECT_TRUE(made.has_value()) << made.error();
  // Saved before the move below, after which `made` holds only a moved-from controller.
  const auto saved = made->save();
  EXPECT_TRUE(saved.has_value()) << saved.error();
  controller_ = std::make_shared<morvel_base::guarded::Guarded<morvel_show_core::Controller>>(
      std::string(kRestart), std::move(made).value());
  restart(std::move(options));
}

Device::~Device() {
  // A restart() that failed leaves `service_` null, and then there is nothing to stop.
  if (!service_ || !wait_for_sessions_) {
    return;
  }
  // An own share in the record, so the slot counts can still be polled after stop().
  const std::shared_ptr<Inner> inner = service_->inner();
  service_->stop();
  const auto idle = [&inner] {
    return inner->slots.unproved() == 0 && inner->slots.incoming() == 0 &&
           inner->slots.outgoing() == 0;
  };
  EXPECT_TRUE(eventually(idle, std::chrono::seconds(10))) << "a session thread is still at work";
}

void Device::restart(Options options) {
  // The old service is let go before a new one is made on the same peer.json. If that fails,
  // `service_` stays null and peer() may not be called.
  service_.reset();
  auto created = Service::with_options(controller_, settings_path(), std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error();
  service_ = std::move(created).value();
}

std::string Device::id() const {
  auto controller = controller_->lock().value();
  // The id is copied into a string of its own while the lock is still held.
  return std::string(controller->device_identity().as_object().at("id").as_string());
}

std::string Device::digest() const { return controller_->lock().value()->revision_digest(); }

bool Device::has_song(const std::string& id) const {
  for (const auto& song : controller_->lock().value()->songs()) {
    if (song.id == id) {
      return true;
    }
  }
  return false;
}

void Device::add_song(const std::string& id, const std::string& title) {
  morvel_show_core::Song song;
  song.id = id;
  song.title = title;
  auto controller = controller_->lock().value();
  const auto saved =
      controller->api("song/edit", bj::value({{"song", song.to_json()}, {"heads", bj::array()}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

bj::value Device::status() {
  auto status = service_->status();
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.has_value() ? *status : bj::value();
}

// Polls the status until "listening" holds a number, and gives 0 when the wait runs out.
// Boost.JSON keeps signed and unsigned integers as different kinds, so both are tried; null, as in
// a suspended service, matches neither and the polling goes on.
std::uint16_t Device::port() {
  std::uint16_t port = 0;
  eventually([&] {
    const bj::value status = this->status();
    if (const auto* listening = status.as_object().at("listening").if_int64()) {
      port = static_cast<std::uint16_t>(*listening);
    } else if (const auto* unsigned_port = status.as_object().at("listening").if_uint64()) {
      port = static_cast<std::uint16_t>(*unsigned_port);
    }
    return port != 0;
  });
  return port;
}

std::string create_band(Device& leader, const std::string& name) {
  auto created = leader.peer().api("peer/create", bj::value({{"name", name}}));
  EXPECT_TRUE(created.has_value()) << created.error();
  auto code = leader.peer().api("peer/code", bj::object());
  EXPECT_TRUE(code.has_value()) << code.error();
  return std::string(code->as_object().at("code").as_string());
}

void join_band(Device& device, const std::string& name, const std::string& code, Device& seed) {
  join_band(device, name, code, std::vector<Device*>{&seed});
}

void join_band(Device& device, const std::string& name, const std::string& code,
               const std::vector<Device*>& seeds) {
  bj::array addresses;
  for (Device* seed : seeds) {
    addresses.emplace_back("127.0.0.1:" + std::to_string(seed->port()));
  }
  auto joined = device.peer().api(
      "peer/join", bj::value({{"name", name}, {"code", code}, {"seeds", std::move(addresses)}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
}

namespace {

sockaddr_in loopback_address(const std::string& dotted, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // `port` comes in host byte order; 0 stays 0 and leaves the choice to bind().
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
  return address;
}

// A socket of `type` bound to `source`, port chosen by the system; -1 on failure.
int bound_socket(int type, const std::string& source) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in from = loopback_address(source, 0);
  // A failed socket() skips the bind, and its -1 is returned below.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<morvel_network::tcp::Stream> connect_from(const std::string& source, std::uint16_t port) {
  // Non-blocking, so that poll() below bounds the wait for the connection instead of connect().
  const int fd = bound_socket(SOCK_STREAM | SOCK_NONBLOCK, source);
  if (fd < 0) {
    return morvel_base::Error("Geen bronadres");
  }
  // From here the stream holds the descriptor, so the error returns below have no close of their
  // own.
  morvel_network::tcp::Stream stream(fd);
  const sockaddr_in to = loopback_address("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    return morvel_base::Error("Niet verbonden");
  }
  pollfd writable{fd, POLLOUT, 0};
  int failure = 0;
  socklen_t size = sizeof failure;
  // Being ready is not yet being connected: a refused connection also wakes poll(), and only
  // SO_ERROR tells the two apart (0 when connected). On a time-out poll() answers 0.
  if (::poll(&writable, 1, 1000) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
    return morvel_base::Error("Niet verbonden");
  }
  // Still non-blocking; a caller that wants to wait in a read must set it blocking first.
  return stream;
}

void send_from(const std::string& source, std::uint16_t port, const std::string& text) {
  const int fd = bound_socket(SOCK_DGRAM, source);
  ASSERT_GE(fd, 0);
  const sockaddr_in to = loopback_address("127.0.0.1", port);
  EXPECT_EQ(
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Padded to twelve digits: 7 gives 5e1f0c3a-0b7d-4c55-9a63-000000000007, 36 characters and the
// terminator in a buffer of 40. The same `n` gives the same id on every device, so different songs
// need different numbers.
std::string song_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "5e1f0c3a-0b7d-4c55-9a63-%012d", n);
  return text;
}

}  // namespace morvel_peer::testing
