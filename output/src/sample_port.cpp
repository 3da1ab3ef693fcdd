/*
 * Exchanges small JSON datagrams with the recorder app over loopback UDP, in two separate ways. A
 * request binds its own socket, sends one labelled object, and has read_answer check the reply's
 * id and protocol once its sender is known to be right. The source sender instead keeps its socket
 * between ticks and discards the replies unread, because it only needs to push. Neither way
 * resends within a call: a failed request goes back to the caller, and a failed push waits for the
 * next tick.
 */
#include "output/src/sample_port.h"

#include <vector>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "output/src/sibling_link.h"

namespace morvel_output {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

namespace {

// Measured on the whole datagram, with id and protocol included, not on the choice alone.
constexpr std::size_t kMaxPush = 1'024;
constexpr std::size_t kStaleAnswers = 4;
constexpr auto kRepeatAfter = std::chrono::seconds(1);

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  // The span borrows the text, which must stay alive until the send is done.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_text(const bj::object& object, std::string_view key, std::string_view expected) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr && found->is_string() && found->get_string() == expected;
}

// The answer's value once it is known to come from the recorder at the right port.
Result<bj::value> read_answer(std::string_view text, std::string_view id) {
  const Result<bj::value> parsed = morvel_base::json::parse(text, samples::kMaxAnswer);
  if (!parsed.has_value()) {
    return Error(samples::kNotJson);
  }
  const bj::object* answer = parsed->if_object();
  // The id is fresh for each request, so an answer to another request is refused even when it is
  // well formed.
  if (answer == nullptr || !is_text(*answer, "id", id) ||
      !is_text(*answer, "protocol", samples::kProtocol)) {
    return Error(samples::kOtherRequest);
  }
  // An error text wins over any value beside it; an error that isn't text is ignored.
  if (const bj::value* error = answer->if_contains("error");
      error != nullptr && error->is_string()) {
    return Error(std::string(error->get_string()));
  }
  const bj::value* value = answer->if_contains("value");
  return value != nullptr ? *value : bj::value(nullptr);
}

}  // namespace

Result<bj::value> samples::request(std::uint16_t port, bj::object request) {
  Result<udp_socket::Socket> bound = bind_loopback();
  if (!bound.has_value()) {
    return Error(kNoLocalSocket);
  }
  udp_socket::Socket& socket = *bound;
  // Without a timeout the receive below could block for ever when no recorder is running.
  if (!socket.set_receive_timeout(kAnswerWithin).has_value()) {
    return Error(kNoTimeout);
  }
  const std::string id = morvel_base::uuid::new_v4();
  request["protocol"] = kProtocol;
  request["id"] = id;
  const std::string text = morvel_base::json::canonical_text(request);
  const Result<std::size_t> sent = socket.send_to(bytes_of(text), loopback(port));
  if (!sent.has_value() || *sent != text.size()) {
    return Error(kNoRecorder);
  }
  std::vector<std::uint8_t> buffer(kMaxAnswer);
  const Result<std::optional<udp_socket::Received>> received = socket.receive(buffer);
  // Two cases end here: the receive failed, or it gave no datagram.
  if (!received.has_value() || !received->has_value()) {
    return Error(kNoAnswer);
  }
  if (!from_app((*received)->from, port)) {
    return Error(kStrangeSender);
  }
  return read_answer(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), (*received)->size), id);
}

namespace recorder_song {

SampleSourceSender SampleSourceSender::from_environment() {
  return SampleSourceSender(sibling_port(kRecorderSamplePort, "MORVEL_RECORDER_SAMPLE_PORT"));
}

void SampleSourceSender::tick(const std::optional<bj::value>& choice) {
  // Forgetting the last push means that a returning choice is sent at once, even the same one
  // within a second.
  if (!choice.has_value() || port_ == 0) {
    socket_.reset();
    last_sent_.reset();
    return;
  }
  std::string text = morvel_base::json::record_text(*choice);
  const auto now = morvel_base::clock::monotonic_now();
  // An unchanged choice 0.4 s after its push is skipped; at exactly 1 s it is pushed again.
  if (last_sent_.has_value() && last_sent_->first == text &&
      now - last_sent_->second < kRepeatAfter) {
    return;
  }
  if (!socket_.has_value()) {
    Result<udp_socket::Socket> bound = bind_loopback();
    if (!bound.has_value()) {
      return;
    }
    // A socket left blocking still pushes; only the answers are then left unread.
    drain_ = bound->set_non_blocking().has_value();
    socket_ = std::move(*bound);
  }
  const bj::object push{{"action", "source"},
                        {"id", morvel_base::uuid::new_v4()},
                        {"protocol", samples::kProtocol},
                        {"source", *choice}};
  // Keys in ascending order as written; the choice keeps its own record order.
  const std::string request = morvel_base::json::record_text(push);
  if (request.size() > kMaxPush) {
    return;
  }
  std::vector<std::uint8_t> buffer(samples::kMaxAnswer);
  // With five answers waiting, four are read now and one stays for the next push. A blocking
  // socket skips the loop, since reading it could stall the tick.
  for (std::size_t read = 0; drain_ && read < kStaleAnswers; ++read) {
    const Result<std::optional<udp_socket::Received>> stale = socket_->receive(buffer);
    if (!stale.has_value() || !stale->has_value()) {
      break;
    }
  }
  const Result<std::size_t> sent = socket_->send_to(bytes_of(request), loopback(port_));
  // Remembered only after a complete send, so a failed push is due again at the next tick.
  if (sent.has_value() && *sent == request.size()) {
    last_sent_.emplace(std::move(text), now);
  }
}

}  // namespace recorder_song

}  // namespace morvel_output
