// The messages a browser (or a stranger) sends over the bridge's WebSocket, through the whole
// connection: the handshake, then the requests with their checks and dispatch. The first byte
// picks who sends: a stranger, whose messages start right after the challenge, or the band's
// own browser, which proves its grant first (the target does that) and whose messages are
// then requests, "EPOCH" in them standing for the connection's epoch. The rest of the input is
// the messages, one a line.
//
// A stranger never gets past the handshake: the bridge writes the challenge and at most one
// error, never "prove" or "ready". The browser gets well-formed replies (an id, ok, a value or
// an error sentence), the assistant's events, and at most one error at the end whose sentence
// is one the request phase ends with; a stored reply sent again is byte for byte the first.
// Every connection ends once the browser closes.

// Asio's inlined executor comparison trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/src/base64.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/connection.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "fuzz/fuzz_support.h"
#include "test_support/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace bridge = morvel_browser_bridge;
namespace grants = morvel_browser_bridge::grants;
namespace server = morvel_browser_bridge::server;
namespace web = morvel_browser_bridge::web;
using morvel_fuzz::require;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxMessages = 48;
constexpr auto kEndWithin = std::chrono::seconds(20);

// The sentences that end a connection in its request phase.
const std::set<std::string, std::less<>> kRequestEnds = {
    "Berichtvolgorde ontbreekt",  "Oud of herhaald webbericht geweigerd",
    "Berichtidentiteit ongeldig", "Vernieuw de webverbinding; opdrachten worden niet herhaald",
    "Webfunctie ontbreekt",       "Webbericht moet een object zijn",
    "Webbericht ongeldig",        "Gebruik tekstberichten voor de webbrug",
    "Webverbinding beschadigd",   "Webverbinding verlopen",
    "Webverbinding gesloten",     "Webkoppeling is gestopt of ingetrokken",
    "Brugtaak onderbroken",
};

// The application's side: every call answered with what it was asked; an assistant turn
// answers one event at once.
class EchoHandler : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> features() const override { return {"library"}; }
  morvel_base::Result<void> duvo(std::shared_ptr<bridge::stream::DuvoRequest> request,
                                 std::shared_ptr<bridge::stream::DuvoSink> sink) override {
    (void)sink->event("text", request->body);
    return {};
  }
  void duvo_grants(std::string_view, const std::vector<std::string>&) override {}
  void duvo_revoke(std::string_view, std::string_view) override {}
  void duvo_pause(bool) override {}
  std::string name() const override { return "Fuzz"; }
  std::optional<server::Provisioning> provisioning() const override { return std::nullopt; }
  std::optional<std::string> watch_key() const override { return std::nullopt; }
  morvel_base::Result<bj::value> member_profile(const grants::Claims&,
                                                const bridge::local_access::LocalAccess&,
                                                const bj::value& body) override {
    return bj::value({{"profile", body}});
  }
  morvel_base::Result<bj::value> member_profile_lan(
      const grants::Claims&, const std::optional<bridge::local_access::LocalAccess>&,
      const bj::value& body) override {
    return bj::value({{"snapshot", body}});
  }
  morvel_base::Result<bj::value> call(const grants::Claims&, std::string_view path, bj::value body,
                                      const std::optional<std::string>&) override {
    if (path == "refuse") {
      return morvel_base::Error("Dat kan nu niet");
    }
    return bj::value({{"path", path}, {"body", std::move(body)}});
  }
};

// The band's authority, one bridge of it serving nothing but the connections this target
// runs, and a browser with a grant of that bridge; made once for the whole run.
struct Band {
  Band() {
    server::Config config;
    config.identity = bridge::testing::installed_bridge(pki, "setlist");
    browser_key = pki.leaf_with_new_key({"browser.invalid", {}}).key;
    grant =
        grants::Grant::issue(
            config.identity, morvel_base::uuid::new_v4(),
            morvel_base::base64::encode(morvel_test_support::TestPki::public_point(browser_key)),
            std::nullopt, true)
            .value();
    const grants::Claims claims = grants::Claims::read(grant.payload).value();
    config.issued[claims.id] =
        server::Issued{claims.browser, "Tablet", std::nullopt, claims.expires};
    bridge_id = config.identity.id;
    inner = std::make_shared<server::Inner>(
        std::filesystem::temp_directory_path() / "morvel-fuzz-unused-bridge.json", std::nullopt,
        std::make_shared<EchoHandler>(), std::move(config), false,
        server::LocalStore(std::string("Lokale webtoegang niet beschikbaar")));
  }
  morvel_test_support::TestPki pki;
  std::string browser_key;
  grants::Grant grant;
  std::string bridge_id;
  std::shared_ptr<server::Inner> inner;
  asio::thread_pool blocking{2};
};
Band& band() {
  static Band made;
  return made;
}

// The browser's end of one WebSocket: the bridge's frames read as they are written.
class Browser : public web::Transport {
 public:
  void write(std::string bytes) override {
    require(!ended_, "the bridge wrote after it ended the byte stream");
    input_ += bytes;
    for (;;) {
      if (input_.size() < 2) {
        return;
      }
      const auto first = static_cast<std::uint8_t>(input_[0]);
      std::size_t length = static_cast<std::uint8_t>(input_[1]) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (input_.size() < 4) {
          return;
        }
        length = (std::size_t{static_cast<std::uint8_t>(input_[2])} << 8) |
                 static_cast<std::uint8_t>(input_[3]);
        header = 4;
      } else if (length == 127) {
        if (input_.size() < 10) {
          return;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
          length = (length << 8) | static_cast<std::uint8_t>(input_[i]);
        }
        header = 10;
      }
      if (input_.size() < header + length) {
        return;
      }
      require(!closed_by_bridge_, "the bridge wrote a frame after its close frame");
      const std::uint8_t opcode = first & 0x0f;
      if (opcode == 0x1) {
        boost::system::error_code error;
        bj::value message = bj::parse(input_.substr(header, length), error);
        require(!error && message.is_object(), "the bridge wrote a message that is no object",
                input_.substr(header, length));
        messages.push_back(std::move(message));
      } else if (opcode == 0x8) {
        closed_by_bridge_ = true;
      }
      input_.erase(0, header + length);
    }
  }
  void close() override { ended_ = true; }
  void abort() override { ended_ = true; }
  std::size_t queued() const override { return 0; }  // Every write is taken at once.

  std::vector<bj::value> messages;

 private:
  std::string input_;
  bool ended_ = false;
  bool closed_by_bridge_ = false;
};

// A masked frame as a browser sends it (a mask of zeros leaves the payload as it is).
std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    bytes.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    bytes.push_back(static_cast<char>(0x80 | 126));
    bytes.push_back(static_cast<char>(payload.size() >> 8));
    bytes.push_back(static_cast<char>(payload.size() & 0xff));
  }
  bytes.append(4, '\0');
  bytes.append(payload);
  return bytes;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const bj::object& at(const std::vector<bj::value>& messages, std::size_t index) {
  return messages.at(index).as_object();
}

std::string_view type_of(const bj::object& message) {
  const bj::value* type = message.if_contains("type");
  return type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
}

std::string_view text_of(const bj::object& message, std::string_view name) {
  const bj::value* value = message.if_contains(name);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : "";
}

// One connection of `inner`'s bridge on its own event loop.
class Connection {
 public:
  Connection() {
    asio::co_spawn(io_, server::connection(band().inner, socket_, band().blocking),
                   [this](std::exception_ptr) { done_ = true; });
  }
  ~Connection() {
    if (!done_) {
      socket_->transport_closed();
      run_until([this] { return done_; });
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void say(std::string_view bytes) {
    socket_->deliver(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Runs the loop until `condition` holds (true) or the bound has passed (false).
  bool run_until(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kEndWithin;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      io_.run_one_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool wait_messages(std::size_t count) {
    return run_until([&] { return done_ || browser_->messages.size() >= count; }) &&
           browser_->messages.size() >= count;
  }
  bool wait_end() {
    return run_until([this] { return done_; });
  }
  const std::vector<bj::value>& messages() const { return browser_->messages; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<Browser> browser_ = std::make_shared<Browser>();
  std::shared_ptr<web::WebSocket> socket_ =
      std::make_shared<web::WebSocket>(io_.get_executor(), std::weak_ptr<web::Transport>(browser_));
  bool done_ = false;
};

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty() && out.size() < kMaxMessages) {
    const std::size_t feed = text.find('\n');
    out.emplace_back(text.substr(0, feed));
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
  }
  return out;
}

void stranger(const std::vector<std::string>& sent) {
  Connection connection;
  require(connection.wait_messages(1), "no challenge came");
  for (const std::string& message : sent) {
    connection.say(frame(0x1, message));
  }
  connection.say(frame(0x8, ""));
  require(connection.wait_end(), "the connection did not end");
  const std::vector<bj::value>& got = connection.messages();
  require(type_of(at(got, 0)) == "challenge", "the first message was no challenge");
  require(got.size() <= 2, "a stranger heard more than the challenge and an error");
  if (got.size() == 2) {
    require(type_of(at(got, 1)) == "error", "a stranger passed the handshake",
            bj::serialize(got[1]));
    require(!text_of(at(got, 1), "error").empty(), "an error without its sentence");
  }
}

// The replies' shape; a stored reply sent again is the first one byte for byte. The checks
// of the member-profile paths end the connection with sentences of their own (the ticket's,
// the profile request's): an ending sentence outside the request checks' needs such a path.
void require_request_phase(const std::vector<bj::value>& got, bool profile_path) {
  std::map<std::string, std::string> replies;  // The first ok reply of each id.
  for (std::size_t i = 3; i < got.size(); ++i) {
    const bj::object& message = at(got, i);
    const std::string_view type = type_of(message);
    if (type == "error") {
      require(i + 1 == got.size(), "a message followed the error");
      const std::string_view sentence = text_of(message, "error");
      require(kRequestEnds.contains(sentence) || (profile_path && !sentence.empty()),
              "the connection ended with a sentence of no request check", sentence);
      continue;
    }
    if (type == "duvo" || type == "changed") {
      continue;
    }
    require(type == "reply", "an unknown message type", bj::serialize(message));
    const bj::value* ok = message.if_contains("ok");
    require(ok != nullptr && ok->is_bool(), "a reply without ok");
    require(message.contains("id"), "a reply without its id");
    if (ok->get_bool()) {
      require(message.contains("value") && !message.contains("error"), "an ok reply's shape");
      const std::string id = bj::serialize(message.at("id"));
      const std::string text = bj::serialize(message);
      const auto [first, fresh] = replies.emplace(id, text);
      require(fresh || first->second == text, "a stored reply came back changed", text);
    } else {
      require(!text_of(message, "error").empty() && !message.contains("value"),
              "a refused reply's shape", bj::serialize(message));
      require(morvel_fuzz::well_formed_utf8(text_of(message, "error")),
              "a reply's sentence is no UTF-8");
    }
  }
}

void browser(const std::vector<std::string>& sent) {
  Connection connection;
  require(connection.wait_messages(1), "no challenge came");
  const bj::object challenge = at(connection.messages(), 0);
  require(type_of(challenge) == "challenge", "the first message was no challenge");
  const bj::object auth{{"type", "auth"}, {"grant", band().grant.to_json()}};
  connection.say(frame(0x1, bj::serialize(auth)));
  require(connection.wait_messages(2), "no prove came");
  require(type_of(at(connection.messages(), 1)) == "prove", "the band's grant was not taken");
  const std::string epoch(text_of(challenge, "epoch"));
  const std::string proof = morvel_test_support::TestPki::sign(
      band().browser_key,
      band().grant.challenge(band().bridge_id, epoch, text_of(challenge, "nonce")));
  connection.say(frame(0x1, bj::serialize(bj::object{{"proof", proof}})));
  require(connection.wait_messages(3), "no ready came");
  require(type_of(at(connection.messages(), 2)) == "ready", "the proof was not taken",
          bj::serialize(connection.messages().at(2)));
  for (const std::string& message : sent) {
    connection.say(frame(0x1, replaced(message, "EPOCH", epoch)));
  }
  connection.say(frame(0x8, ""));
  require(connection.wait_end(), "the connection did not end");
  bool profile_path = false;
  for (const std::string& message : sent) {
    profile_path = profile_path || message.find("member-profile/") != std::string::npos;
  }
  require_request_phase(connection.messages(), profile_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) {
    return 0;
  }
  const std::vector<std::string> sent =
      lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if ((data[0] & 1) == 0) {
    stranger(sent);
  } else {
    browser(sent);
  }
  return 0;
}
