#include "core/src/plugins.h"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/src/field_checks.h"

namespace morvel_show_core::plugins {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kBadMessage = "Ongeldig nummerbericht";
constexpr std::string_view kSendFailed = "Lokale Sorvane-koppeling kon niet versturen";
constexpr std::string_view kAddress = "/sorvane/song";
constexpr std::string_view kTypeTags = ",s";
constexpr std::size_t kMaxTitle = 80;

// An OSC string: the bytes, then one to four NULs so that the length is a multiple of 4.
void append_osc_string(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  const std::size_t padding = 4 - text.size() % 4;
  out.insert(out.end(), padding, 0);
}

// One OSC 1.0 message, without size prefix, bundle or time tag.
std::vector<std::uint8_t> song_datagram(std::string_view title) {
  std::vector<std::uint8_t> datagram;
  datagram.reserve(24 + title.size());
  append_osc_string(datagram, kAddress);
  append_osc_string(datagram, kTypeTags);
  append_osc_string(datagram, title);
  return datagram;
}

}  // namespace

bj::value SongSelected::to_json() const {
  bj::object object;
  object.emplace("event_id", event_id);
  object.emplace("song_id", song_id);
  object.emplace("title", title);
  return object;
}

SorvaneLink::SorvaneLink(std::unique_ptr<morvel_base::udp::DatagramSender> sender)
    : sender_(std::move(sender)) {}

void SorvaneLink::set_sender(std::unique_ptr<morvel_base::udp::DatagramSender> sender) {
  sender_ = std::move(sender);
}

Result<void> SorvaneLink::select(const SongSelected& event) {
  if (!enabled_ || announced_.contains(event.event_id)) {
    return {};
  }
  if (event.event_id.empty() || !valid_text(event.title, 1, kMaxTitle)) {
    return Error(kBadMessage);
  }
  const std::vector<std::uint8_t> datagram = song_datagram(event.title);
  if (sender_ == nullptr) {
    return Error(kSendFailed);
  }
  // The system's own description when the socket cannot be opened; the socket closes
  // when `socket` goes, on every way out.
  const std::unique_ptr<morvel_base::udp::DatagramSocket> socket = TRY(sender_->open());
  if (!socket->send(datagram).has_value()) {
    return Error(kSendFailed);
  }
  announced_.insert(event.event_id);
  return {};
}

}  // namespace morvel_show_core::plugins
