#include "duvo/src/turn.h"

#include <boost/json.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/src/text.h"
#include "duvo/src/lib.h"
#include "network/src/https.h"

namespace morvel_duvo {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_network::curl_handle::set;
using morvel_network::curl_handle::status_of;
namespace https = morvel_network::https;

constexpr std::string_view kEventStream = "text/event-stream";

// Trims the white space of an event name's line.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The length of `text` without a character its end cuts short: a cap that falls inside a
// character cuts before it instead.
std::size_t whole_characters(std::string_view text) {
  std::size_t start = text.size();
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    const auto byte = static_cast<unsigned char>(text[start]);
    if ((byte & 0xC0) != 0x80) {  // The last character's first byte.
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return text.size() - start < length ? start : text.size();
    }
  }
  return text.size();
}

// The state of one answer as its bytes arrive.
struct Reader {
  enum class Kind { Unknown, Stream, Json, Failure };

  CURL* handle = nullptr;
  const EventCallback* on_event = nullptr;
  Kind kind = Kind::Unknown;
  long status = 0;
  std::size_t streamed = 0;  // Bytes of the stream taken so far.
  std::string line;          // The line being read.
  std::string name;          // The current event's name.
  std::string data;          // The current event's data lines.
  std::string body;          // A non-stream answer.
  bool stopped = false;      // The callback said stop, or the stream reached its cap.
  bool broken = false;       // Invalid UTF-8.

  void classify() {
    status = status_of(handle);
    const char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK) {
      type = nullptr;
    }
    const std::string_view content_type = type != nullptr ? type : "";
    if (!is_success(status)) {
      kind = Kind::Failure;
    } else if (content_type.size() >= 17 && content_type.starts_with(kEventStream)) {
      kind = Kind::Stream;
    } else {
      kind = Kind::Json;
    }
  }

  // One whole line (its line feed included, or cut at the cap). False ends the reading.
  bool take_line(std::string_view raw) {
    if (!morvel_base::text::is_utf8(raw)) {
      broken = true;
      return false;
    }
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    if (raw.empty()) {
      if (data.empty()) {
        name.clear();
        return true;
      }
      boost::system::error_code error;
      bj::value value = bj::parse(data, error);
      if (error) {
        value = nullptr;
      }
      const bool go_on =
          (*on_event)(name.empty() ? std::string_view("message") : name, std::move(value));
      name.clear();
      data.clear();
      return go_on;
    }
    if (raw.front() == ':') {
      return (*on_event)("ping", bj::object());
    }
    if (raw.size() >= 6 && raw.starts_with("event:")) {
      name = first_characters(trimmed(raw.substr(6)), kMaxEventName);
    } else if (raw.size() >= 5 && raw.starts_with("data:")) {
      std::string_view rest = raw.substr(5);
      if (rest.starts_with(' ')) {
        rest.remove_prefix(1);
      }
      if (!data.empty()) {
        data += '\n';
      }
      data += rest;
    }
    return true;
  }

  // Bytes of the stream; false ends the reading.
  bool take_stream(std::string_view bytes) {
    if (bytes.size() > kMaxStream - streamed) {
      bytes = bytes.substr(0, kMaxStream - streamed);
    }
    streamed += bytes.size();
    while (!bytes.empty()) {
      const std::size_t room = kMaxLine - line.size();
      const std::size_t feed = bytes.find('\n');
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
      std::string carried;  // A character the line's cap cut short begins the next line.
      if (end > room || (end == room && feed == std::string_view::npos)) {
        line.append(bytes.substr(0, room));
        bytes.remove_prefix(room);
        const std::size_t whole = whole_characters(line);
        carried = line.substr(whole);
        line.resize(whole);
      } else if (feed == std::string_view::npos) {
        line.append(bytes);
        break;
      } else if (line.empty()) {  // The usual case: a whole line inside one piece.
        if (!take_line(bytes.substr(0, end))) {
          return false;
        }
        bytes.remove_prefix(end);
        continue;
      } else {
        line.append(bytes.substr(0, end));
        bytes.remove_prefix(end);
      }
      const bool go_on = take_line(line);
      line = std::move(carried);
      if (!go_on) {
        return false;
      }
    }
    if (streamed == kMaxStream) {
      return finish_stream(true);
    }
    return true;
  }

  // The stream ended (`at_cap`: at the stream's cap, which may cut a character short): an
  // unfinished last line is still a line; an event without its blank line is dropped.
  bool finish_stream(bool at_cap = false) {
    if (!line.empty()) {
      std::string last = std::move(line);
      line.clear();
      if (at_cap) {
        last.resize(whole_characters(last));
      }
      if (!take_line(last)) {
        return false;
      }
    }
    stopped = true;
    return false;
  }
};

std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* user) noexcept {
  Reader& reader = *static_cast<Reader*>(user);
  const std::size_t length = size * count;
  try {
    if (reader.kind == Reader::Kind::Unknown) {
      reader.classify();
    }
    if (reader.kind == Reader::Kind::Stream) {
      if (!reader.take_stream(std::string_view(bytes, length))) {
        if (!reader.broken) {
          reader.stopped = true;
        }
        return CURL_WRITEFUNC_ERROR;
      }
      return length;
    }
    const std::size_t room = kMaxAnswer - reader.body.size();
    reader.body.append(bytes, std::min(room, length));
    return length > room ? CURL_WRITEFUNC_ERROR : length;
  } catch (const std::exception&) {  // Out of memory, or a callback that threw.
    reader.broken = true;
    return CURL_WRITEFUNC_ERROR;
  }
}

}  // namespace

Result<void> turn_inner(std::string_view origin, std::string_view bearer,
                        std::string_view conversation, const bj::value& body,
                        std::optional<std::string_view> client_id, const EventCallback& on_event) {
  if (!uuid(conversation)) {
    return Error("Onbekend gesprek");
  }
  https::Request request = TRY(request_to(origin, Exchange::Turn));
  request.method = "POST";
  request.url = std::string(origin) + std::string(kBasePath) + "/conversations/" +
                std::string(conversation) + "/turn";
  request.headers = {"Authorization: Bearer " + std::string(bearer), "Accept: text/event-stream",
                     "Content-Type: application/json", "Expect:"};
  if (client_id.has_value()) {
    request.headers.push_back("X-Duvo-Web-Client: " + std::string(*client_id));
  }
  request.body = bj::serialize(body);
  Reader reader;
  reader.on_event = &on_event;
  std::optional<https::Prepared> prepared =
      https::prepare(request, &on_body, static_cast<void*>(&reader));
  if (!prepared.has_value() ||
      !set(prepared->handle.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer))) {
    return Error("Duvo-netwerkclient kon niet starten");
  }
  CURL* handle = prepared->handle.get();
  reader.handle = handle;
  const CURLcode code = curl_easy_perform(handle);
  if (reader.kind == Reader::Kind::Unknown) {
    if (status_of(handle) == 0) {
      return Error(offline());
    }
    reader.classify();  // An answer without a body.
  }
  switch (reader.kind) {
    case Reader::Kind::Stream:
      if (reader.broken || (code != CURLE_OK && !reader.stopped)) {
        return Error("Verbinding met Duvo onderbroken");
      }
      if (code == CURLE_OK) {
        reader.finish_stream();
        if (reader.broken) {
          return Error("Verbinding met Duvo onderbroken");
        }
      }
      return {};
    case Reader::Kind::Failure:
      (void)on_event("error", failure(reader.status, reader.body));
      return {};
    default: {
      boost::system::error_code error;
      bj::value value = bj::parse(reader.body, error);
      if (error) {
        value = bj::object();
      }
      const bool has_error = value.is_object() && value.as_object().contains("error");
      (void)on_event(has_error ? "error" : "result", std::move(value));
      return {};
    }
  }
}

Result<void> turn_web(std::string_view origin, std::string_view bearer, std::string_view client_id,
                      std::string_view conversation, const bj::value& body,
                      const EventCallback& on_event) {
  if (!client_key(client_id)) {
    return Error("Ongeldige Duvo-webkoppeling");
  }
  return turn_inner(origin, bearer, conversation, body, client_id, on_event);
}

}  // namespace morvel_duvo
