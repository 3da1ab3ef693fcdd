/*
 * Posts one turn through libcurl and passes the answer to the caller's callback. While
 * curl_easy_perform() runs, libcurl gives the body to on_body() in pieces; the first piece makes
 * Reader settle its kind, and later pieces feed the event stream or the buffered body accordingly.
 * Afterwards turn_inner() weighs that kind, Reader's flags and the transfer code to return an
 * error sentence, end the stream, or deliver the buffered answer as one event.
 */
#include "duvo/src/turn.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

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

// The state of one answer as its bytes arrive.
struct Reader {
  enum class Kind { Unknown, Stream, Json, Failure };

  explicit Reader(const EventCallback& on_event) : stream(on_event) {}

  CURL* handle = nullptr;
  Kind kind = Kind::Unknown;
  long status = 0;
  EventStream stream;
  std::string body;      // A non-stream answer.
  bool stopped = false;  // The callback said stop, or the stream reached its cap.
  bool threw = false;    // Out of memory, or a callback that threw.

  bool broken() const { return threw || stream.broken(); }

  void classify() {
    status = status_of(handle);
    const char* type = nullptr;
    // The pointer can be null even on success, when the answer has no content type.
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK) {
      type = nullptr;
    }
    const std::string_view content_type = type != nullptr ? type : "";
    // The status goes first: a refusal sent as an event stream is still a Failure, its body
    // buffered.
    if (!is_success(status)) {
      kind = Kind::Failure;
    } else if (content_type.size() >= 17 && content_type.starts_with(kEventStream)) {
      // A prefix match, so "text/event-stream; charset=utf-8" is a stream too.
      kind = Kind::Stream;
    } else {
      kind = Kind::Json;
    }
  }
};

// Called from libcurl's C code, which an exception must not cross; hence noexcept, with failures
// noted in `threw`.
std::size_t on_body(char* bytes, std::size_t size, std::size_t count, void* user) noexcept {
  Reader& reader = *static_cast<Reader*>(user);
  const std::size_t length = size * count;
  try {
    if (reader.kind == Reader::Kind::Unknown) {
      reader.classify();
    }
    if (reader.kind == Reader::Kind::Stream) {
      if (!reader.stream.take(std::string_view(bytes, length))) {
        // A wanted stop and a broken stream both abort the transfer with the same code; `stopped`
        // lets turn_inner() tell them apart.
        if (!reader.broken()) {
          reader.stopped = true;
        }
        return CURL_WRITEFUNC_ERROR;
      }
      return length;
    }
    // The body never grows past kMaxAnswer, so this cannot wrap. With 10 bytes of room, a piece of
    // 16 leaves 10 and ends the transfer.
    const std::size_t room = kMaxAnswer - reader.body.size();
    reader.body.append(bytes, std::min(room, length));
    return length > room ? CURL_WRITEFUNC_ERROR : length;
  } catch (const std::exception&) {
    reader.threw = true;
    return CURL_WRITEFUNC_ERROR;
  }
}

}  // namespace

Result<void> turn_inner(std::string_view origin, std::string_view bearer,
                        std::string_view conversation, const bj::value& body,
                        std::optional<std::string_view> client_id, const EventCallback& on_event) {
  // Checked before the text becomes part of the URL path.
  if (!uuid(conversation)) {
    return Error("Onbekend gesprek");
  }
  https::Request request = TRY(request_to(origin, Exchange::Turn));
  request.method = "POST";
  request.url = std::string(origin) + std::string(kBasePath) + "/conversations/" +
                std::string(conversation) + "/turn";
  // The empty "Expect:" keeps libcurl from sending "Expect: 100-continue" and waiting for the
  // reply.
  request.headers = {"Authorization: Bearer " + std::string(bearer), "Accept: text/event-stream",
                     "Content-Type: application/json", "Expect:"};
  if (client_id.has_value()) {
    request.headers.push_back("X-Duvo-Web-Client: " + std::string(*client_id));
  }
  request.body = bj::serialize(body);
  Reader reader(on_event);
  std::optional<https::Prepared> prepared =
      https::prepare(request, &on_body, static_cast<void*>(&reader));
  if (!prepared.has_value() ||
      !set(prepared->handle.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kReadBuffer))) {
    return Error("Duvo-netwerkclient kon niet starten");
  }
  CURL* handle = prepared->handle.get();
  // Must be set before the transfer starts: classify() reads status and content type from it.
  reader.handle = handle;
  const CURLcode code = curl_easy_perform(handle);
  // Still Unknown means on_body() never ran. Status 0 then means that no HTTP answer came at all.
  if (reader.kind == Reader::Kind::Unknown) {
    if (status_of(handle) == 0) {
      return Error(offline());
    }
    reader.classify();  // An answer without a body.
  }
  switch (reader.kind) {
    case Reader::Kind::Stream:
      if (reader.broken() || (code != CURLE_OK && !reader.stopped)) {
        return Error("Verbinding met Duvo onderbroken");
      }
      // Only a completed transfer is finished; after a stop the callback gets nothing more.
      // finish() may itself break the stream, hence the second check.
      if (code == CURLE_OK) {
        reader.stream.finish();
        if (reader.broken()) {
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
      // Worked out before the call, because the value is moved away in it.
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
