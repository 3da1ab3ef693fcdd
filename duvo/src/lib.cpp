/*
 * Decides whether a request to the assistant service may leave, sends it and turns the outcome
 * into JSON or a Dutch sentence. A desktop call enters at call(), a relayed one at call_web();
 * both go through call_inner(), where the presence of a client key tells which allow-list applies.
 * The allow-list and the origin are judged before the bearer is put into a header, so a refused
 * request carries it nowhere. An error value is an object and an answer a JSON value, and that
 * difference in type is what call() uses to tell them apart.
 */
#include "duvo/src/lib.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/src/text.h"
#include "cloud/src/origin.h"

namespace morvel_duvo {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
namespace https = morvel_network::https;

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kCallTimeout{30'000};
constexpr std::chrono::milliseconds kTurnTimeout{200'000};

bool is_hex(char c) { return morvel_base::text::hex_digit(c).has_value(); }

// One piece of an allow-list pattern: a fixed text, or "{id}" for an identifier text.
constexpr std::string_view kId = "{id}";

// A request passes only when one single rule lists its method and also matches its path. DELETE on
// "/memory" is therefore refused, although DELETE stands in the rule for "memory/{id}".
struct Rule {
  std::string_view methods;  // Space-separated.
  std::string_view path;     // Pieces after the leading "/"; empty for the base itself.
};

// Paths stand here without the leading "/" that the request's sub-path must have. A new desktop
// sub-path needs an entry here, or call_inner() refuses it before anything is sent.
constexpr Rule kDesktopRules[] = {
    {"GET", ""},
    {"GET POST", "memory"},
    {"PATCH DELETE", "memory/{id}"},
    {"GET POST", "conversations"},
    {"GET DELETE", "conversations/{id}"},
    {"POST", "conversations/{id}/evening"},
    {"POST", "conversations/{id}/help/prepare"},
    {"POST", "conversations/{id}/help/execute"},
    {"POST", "conversations/{id}/agenda/prepare"},
    {"POST", "conversations/{id}/agenda/execute"},
    {"GET", "usage"},
    {"POST", "evening"},
    {"POST", "diagnostics"},
};

// Narrower than the desktop table: a paired browser can start a conversation but not list them,
// and memory, usage, diagnostics and the evening outside a conversation have no rule here.
constexpr Rule kWebRules[] = {
    {"GET", ""},
    {"POST", "conversations"},
    {"GET DELETE", "conversations/{id}"},
    {"POST", "conversations/{id}/evening"},
    {"POST", "conversations/{id}/help/prepare"},
    {"POST", "conversations/{id}/help/execute"},
    {"POST", "conversations/{id}/agenda/prepare"},
    {"POST", "conversations/{id}/agenda/execute"},
};

// Compares whole words and minds the case: "GET" is found in "GET POST", "get" and "GE" are not.
bool method_listed(std::string_view methods, std::string_view method) {
  for (const std::string_view listed : morvel_base::text::split(methods, ' ')) {
    if (listed == method) {
      return true;
    }
  }
  return false;
}

// The base itself is matched by the empty sub-path only; "/" is not the same and is refused.
bool path_matches(std::string_view pattern, std::string_view sub_path) {
  if (pattern.empty() || sub_path.empty()) {
    return pattern.empty() && sub_path.empty();
  }
  // The leading "/" gives an empty first piece, so "/memory" splits into "" and "memory": one
  // piece more than the pattern has. That is why the sizes differ by one below and given[i + 1] is
  // set against wanted[i].
  const std::vector<std::string_view> given = morvel_base::text::split(sub_path, '/');
  const std::vector<std::string_view> wanted = morvel_base::text::split(pattern, '/');
  if (given.size() != wanted.size() + 1 || !given[0].empty()) {
    return false;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Fixed pieces must be equal byte for byte and an identifier must pass uuid(), so a query, an
    // escape or ".." cannot match. call_inner() relies on this when it appends the sub-path to the
    // URL unescaped.
    const bool same = wanted[i] == kId ? uuid(given[i + 1]) : wanted[i] == given[i + 1];
    if (!same) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
bool listed(const Rule (&rules)[N], std::string_view method, std::string_view sub_path) {
  for (const Rule& rule : rules) {
    if (method_listed(rule.methods, method) && path_matches(rule.path, sub_path)) {
      return true;
    }
  }
  return false;
}

// Holds no "status", unlike the object made by failure(): a caller can tell by that whether the
// service answered with an error status.
bj::object sentence_value(std::string sentence) {
  return bj::object{{"error", std::move(sentence)}};
}

}  // namespace

// Advances by whole characters, so the cut never splits a multi-byte one: "één" with a count of 1
// gives the two bytes of "é". A shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    morvel_base::text::next_scalar(text, at);
  }
  return std::string(text.substr(0, at));
}

bool loopback(std::string_view origin) {
  const std::optional<std::uint16_t> port = https::loopback_http_port(origin);
  // An origin: nothing after the port.
  return port.has_value() && *port >= 1024 &&
         origin.find('/', std::string_view("http://").size()) == std::string_view::npos;
}

std::optional<std::string> dev_origin() {
  const char* headless = std::getenv("MORVEL_SHOW_HEADLESS");
  // Only the exact value "1" counts; "true" or an empty value leaves the developer origin off.
  if (headless == nullptr || std::string_view(headless) != "1") {
    return std::nullopt;
  }
  const char* value = std::getenv(kDevOriginVariable);
  if (value == nullptr || !morvel_base::text::is_utf8(value) || !loopback(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Checks the shape 8-4-4-4-12 and nothing more; the version and variant digits are not looked at.
bool uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

// The key is later placed in a header line as it stands. With only these sixteen characters
// allowed it can hold no space or line break.
bool client_key(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool method_token(std::string_view method) {
  // The punctuation HTTP allows in a token next to letters and digits; spaces, control characters
  // and separators such as "/" and ":" are left out.
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (method.empty()) {
    return false;
  }
  for (const char c : method) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric && kSymbols.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool allowed(std::string_view method, std::string_view sub_path) {
  return listed(kDesktopRules, method, sub_path);
}

bool web_allowed(std::string_view method, std::string_view sub_path) {
  return listed(kWebRules, method, sub_path);
}

std::string offline() {
  return "Duvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook "
         "offline.";
}

Result<https::Request> request_to(std::string_view origin, Exchange exchange) {
  https::Request request;
  if (origin == morvel_cloud::kServiceOrigin) {
    request.route = exchange == Exchange::Turn ? https::Route::GatewayDuvo : https::Route::Gateway;
    request.transport = morvel_cloud::transport_from_environment();
  } else {
    const std::optional<std::string> developer = dev_origin();
    // The origin must equal the developer's value byte for byte: with port 8080 set, port 8081 is
    // refused. On this branch the exchange changes only the total time-out, not the route.
    if (!loopback(origin) || !developer.has_value() || *developer != origin) {
      return Error("Duvo praat alleen met " + std::string(morvel_cloud::kServiceHost));
    }
    request.route = https::Route::Direct;
    request.loopback_http = true;
  }
  request.user_agent = kUserAgent;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = exchange == Exchange::Turn ? kTurnTimeout : kCallTimeout;
  return request;
}

// For example, status 409 with the body {"error":"Vol","x":1} becomes
// {"error":"Vol","x":1,"status":409}. The service's own text goes before the sentences chosen by
// status.
bj::object failure(long status, std::string_view body) {
  boost::system::error_code error;
  bj::value parsed = bj::parse(body, error);
  // A body that is not JSON, or not an object, counts as an empty object. An HTML error page thus
  // ends in one of the status sentences instead of an exception.
  bj::object object = !error && parsed.is_object() ? std::move(parsed.as_object()) : bj::object();
  std::string message;
  if (const bj::value* text = object.if_contains("error"); text != nullptr && text->is_string()) {
    message = first_characters(text->as_string(), kMaxErrorCharacters);
  } else if (status == 401) {
    message = "Apparaatcode is verlopen of ingetrokken; vraag Harlo om een nieuwe";
  } else if (status == 404) {
    message = "Duvo of dit gesprek bestaat niet (meer)";
  } else {
    message = "Duvo gaf een fout (HTTP " + std::to_string(status) + ")";
  }
  // Written last, so these two replace whatever the service sent under the same names. The message
  // is a copy by now; the text it came from lives in this very member.
  object["error"] = std::move(message);
  object["status"] = status;
  return object;
}

CallResult call_inner(std::string_view origin, std::string_view bearer, std::string_view method,
                      std::string_view sub_path, const std::optional<bj::value>& body,
                      std::optional<std::string_view> client_id) {
  // A given client key skips the desktop list, because call_web() has already applied its own.
  // Another caller that passes a key has to do that check itself.
  if (!client_id.has_value() && !allowed(method, sub_path)) {
    return sentence_value("Deze Duvo-aanvraag is niet toegestaan");
  }
  Result<https::Request> made = request_to(origin, Exchange::Call);
  if (!made.has_value()) {
    return sentence_value(std::move(made).error());
  }
  if (!method_token(method)) {
    return sentence_value("Ongeldige methode");
  }
  https::Request& request = *made;
  request.method = std::string(method);
  // No slash is added between the parts: an empty sub-path gives the base path, "/memory"
  // continues it.
  request.url = std::string(origin) + std::string(kBasePath) + std::string(sub_path);
  request.headers = {"Authorization: Bearer " + std::string(bearer), "Accept: application/json",
                     "Expect:"};
  if (client_id.has_value()) {
    request.headers.push_back("X-Duvo-Web-Client: " + std::string(*client_id));
  }
  // No body means no content type either. A body holding JSON null is still a body and is sent as
  // the text null.
  if (body.has_value()) {
    request.headers.emplace_back("Content-Type: application/json");
    request.body = bj::serialize(*body);
  }
  request.max_body = kMaxAnswer;
  request.error_bodies = true;
  const https::Response response = https::perform(request);
  // In these two cases there is no status to judge, so they have to be answered before the status
  // is read.
  switch (response.kind) {
    case https::Response::Kind::NoClient:
      return sentence_value("Duvo-netwerkclient kon niet starten");
    case https::Response::Kind::Unreachable:
      return sentence_value(offline());
    default:
      break;
  }
  // The status goes before the two checks on the body: an error answer whose body was cut off is
  // still reported with its status, as failure() copes with text it cannot parse.
  if (!is_success(response.status)) {
    return failure(response.status, response.body);
  }
  if (response.kind == https::Response::Kind::TooLarge) {
    return sentence_value("Antwoord van Duvo is te groot");
  }
  if (response.kind == https::Response::Kind::BrokenOff) {
    return sentence_value("Antwoord van Duvo onderbroken");
  }
  boost::system::error_code error;
  bj::value parsed = bj::parse(response.body, error);
  // An empty body is not JSON either, so a successful answer without content ends here too.
  if (error) {
    return sentence_value("Antwoord van Duvo is onleesbaar");
  }
  // Any kind of JSON is accepted. It becomes the first alternative even if it is an object with an
  // "error" of its own; only the objects returned above become the second.
  return parsed;
}

Result<bj::value> call(std::string_view origin, std::string_view bearer, std::string_view method,
                       std::string_view sub_path, const std::optional<bj::value>& body) {
  CallResult result = call_inner(origin, bearer, method, sub_path, body, std::nullopt);
  if (result.index() == 0) {
    return std::get<0>(std::move(result));
  }
  // Only the text goes on to the desktop; the status and the service's other members are dropped
  // here.
  const bj::object& error = std::get<1>(result);
  if (const bj::value* text = error.if_contains("error"); text != nullptr && text->is_string()) {
    return Error(std::string(text->as_string()));
  }
  // sentence_value() and failure() both set a text "error", so this sentence is a fallback for an
  // error object made in some other way.
  return Error("Duvo niet bereikbaar");
}

CallResult call_web(std::string_view origin, std::string_view bearer, std::string_view client_id,
                    std::string_view method, std::string_view sub_path,
                    const std::optional<bj::value>& body) {
  // A malformed key and an unlisted request give the same sentence, so the answer does not tell
  // which check refused it.
  if (!client_key(client_id) || !web_allowed(method, sub_path)) {
    return sentence_value("Deze Duvo-webaanvraag is niet toegestaan");
  }
  return call_inner(origin, bearer, method, sub_path, body, client_id);
}

}  // namespace morvel_duvo
