#include "browser-bridge/src/onboarding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <boost/json.hpp>
#include <openssl/crypto.h>

#include "base/src/base64.h"
#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "base/src/url.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/qr.h"
#include "cloud/src/origin.h"
#include "network/src/https.h"
#include "network/src/test_transport.h"

namespace morvel_browser_bridge::onboarding {

using morvel_base::Error;
using morvel_base::Result;
namespace files = morvel_base::files;
namespace json = morvel_base::json;

namespace {

constexpr std::string_view kOrigin = morvel_cloud::kServiceOrigin;
constexpr std::size_t kMaxLinkBytes = 2000;
constexpr std::size_t kCodeLength = 64;
constexpr std::chrono::milliseconds kExchangeTimeout{20'000};
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// A key file's claim on its name is a hard link, so a lost race reads a complete file;
// after this many lost races (files that come and go) the name counts as unreadable.
constexpr int kKeyAttempts = 4;

constexpr std::array<std::string_view, 5> kDeviceActions = {"poll", "claim", "request", "complete",
                                                            "native-login"};
constexpr std::array<std::string_view, 8> kManagementActions = {
    "status", "invite", "accept-request", "approve", "revoke", "log", "cleanup-preview", "detail"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string origin_of(const morvel_base::url::Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port.has_value()) {
    origin += ":" + std::to_string(*url.port);
  }
  return origin;
}

// --- The device key ---

// The PEM form the bridge identity's signer reads, of a PKCS#8 DER document.
std::string private_key_pem(const std::vector<std::uint8_t>& der) {
  const std::string body = morvel_base::base64::encode(der);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(body, at, 64).append("\n");
  }
  pem += "-----END PRIVATE KEY-----\n";
  return pem;
}

Result<Identity> read_identity(const std::filesystem::path& file) {
  Result<std::string> text = files::read_file(file, kMaxKeyFileBytes);
  if (!text.has_value()) {
    return Error(text.error() == files::kTooLarge ? "Toestelsleutel ongeldig"
                                                  : "Toestelsleutel niet leesbaar");
  }
  const Error invalid("Toestelsleutel ongeldig");
  Result<boost::json::value> parsed = json::parse(*text, kMaxKeyFileBytes);
  OPENSSL_cleanse(text->data(), text->size());
  const boost::json::object* object = parsed.has_value() ? parsed->if_object() : nullptr;
  if (object == nullptr) {
    return invalid;
  }
  const boost::json::value* id = object->if_contains("id");
  const boost::json::value* key = object->if_contains("key");
  if (id == nullptr || !id->is_string() || key == nullptr || !key->is_string()) {
    return invalid;
  }
  return Identity{std::string(id->get_string()), std::string(key->get_string())};
}

// A new key's file: written private and flushed under a name of its own, then linked to
// `file`, which fails when the name is taken, so no reader ever sees it half-written.
// nullopt when another writer holds the name already.
Result<std::optional<Identity>> store_new_identity(const std::filesystem::path& file) {
  Result<identity::Identity> made = identity::Identity::create("setlist");
  Result<std::vector<std::uint8_t>> der =
      made.has_value() ? identity::der(made->key)
                       : Result<std::vector<std::uint8_t>>(Error(made.error()));
  if (made.has_value()) {
    OPENSSL_cleanse(made->key.data(), made->key.size());
  }
  if (!der.has_value()) {
    return Error("Toestelsleutel kon niet worden gemaakt");
  }
  Identity created{morvel_base::uuid::new_v4(), morvel_base::base64::encode(*der)};
  OPENSSL_cleanse(der->data(), der->size());
  boost::json::object record;
  record["id"] = created.id;
  record["key"] = created.key;
  std::string text = json::record_text(record);
  const std::filesystem::path temporary =
      file.parent_path() / ("." + file.filename().string() + "." + morvel_base::uuid::new_v4());
  const Result<void> written = files::write_flushed(temporary, text, files::Privacy::Private);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written.has_value()) {
    return Error("Toestelsleutel niet opgeslagen");
  }
  const int linked = ::link(temporary.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    if (link_error == EEXIST) {
      return std::optional<Identity>();
    }
    return Error("Toestelsleutel niet opgeslagen");
  }
  // The folder's entry for the name reaches the disk before the key is used, where the disk
  // lets it: the key is linked in place either way.
  static_cast<void>(files::sync_folder(file.parent_path()));
  return std::optional<Identity>(std::move(created));
}

// --- The service's endpoints ---

std::string endpoint_url(std::string_view action) {
  if (action == "native-login") {
    return std::string(kOrigin) + "/api/bandapp/v1/native/login";
  }
  return std::string(kOrigin) + "/api/bandapp/v1/onboarding/" + std::string(action);
}

}  // namespace

Result<Invitation> invitation(std::string_view scanned) {
  const std::optional<morvel_base::url::Url> url = morvel_base::url::parse(scanned);
  if (!url.has_value()) {
    return Error("Scan de QR op het beheertoestel");
  }
  if (url->host_kind != morvel_base::url::HostKind::Domain || origin_of(*url) != kOrigin ||
      url->path != "/k" || url->query.has_value() || url->credentials) {
    return Error("Dit is geen MORVEL-koppelcode");
  }
  const std::size_t hash = scanned.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : scanned.substr(hash + 1);
  const std::size_t equals = fragment.find('=');
  if (equals == std::string_view::npos) {
    return Error("Scan een nieuwe QR");
  }
  const std::string_view kind = fragment.substr(0, equals);
  const std::string_view code = fragment.substr(equals + 1);
  if ((kind != "uitnodiging" && kind != "toestel") || code.size() != kCodeLength ||
      !lower_hex(code)) {
    return Error("Ongeldige uitnodiging");
  }
  return Invitation{std::string(kind), std::string(code)};
}

Result<std::string> qr(std::string_view link) {
  if (!link.starts_with(std::string(kOrigin) + "/") || link.size() > kMaxLinkBytes) {
    return Error("Ongeldig MORVEL-koppeladres");
  }
  std::optional<std::string> svg = qr::svg(link);
  if (!svg.has_value()) {
    return Error("QR te groot");
  }
  return std::move(*svg);
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

Result<boost::json::value> http(std::string_view action, const std::optional<std::string>& bearer,
                                const boost::json::value& body) {
  const bool management = one_of(kManagementActions, action);
  const std::string text = json::canonical_text(body);
  if ((!management && !one_of(kDeviceActions, action)) || text.size() > kMaxBodyBytes) {
    return Error("Onbekende koppelactie");
  }
  namespace https = morvel_network::https;
  https::Request request;
  request.method = "POST";
  request.url = endpoint_url(action);
  // A device step is signed by its envelope: the account's token never rides along.
  request.headers = {"Content-Type: application/json", "Accept: application/json"};
  if (management && bearer.has_value()) {
    request.headers.push_back("Authorization: Bearer " + *bearer);
  }
  request.body = text;
  request.max_body = kMaxAnswerBytes;
  request.error_bodies = true;  // A refusal carries its sentence.
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kExchangeTimeout;
  request.route = https::Route::Direct;
  request.transport = morvel_network::test_transport_from_environment(
      morvel_network::kServicePortVariable, morvel_network::kServiceCaFileVariable);
  const https::Response answer = https::perform(request);
  const long status = answer.status;
  if (answer.kind == https::Response::Kind::NoClient) {
    return Error("Koppelen niet beschikbaar");
  }
  if (status == 404) {
    return Error("Aanmelden is nu niet beschikbaar. Bestaande koppelingen blijven werken.");
  }
  if (answer.kind == https::Response::Kind::TooLarge) {
    return Error("Koppelantwoord te groot");
  }
  if (answer.kind == https::Response::Kind::Unreachable) {
    return Error("Koppelen heeft internet nodig. Bestaande gegevens blijven behouden.");
  }
  if (answer.kind == https::Response::Kind::BrokenOff) {
    return Error("Koppelantwoord onderbroken");
  }
  Result<boost::json::value> value = json::parse(answer.body, kMaxAnswerBytes);
  if (!value.has_value()) {
    return Error("Koppelen is nu niet beschikbaar. Bestaande koppelingen blijven werken.");
  }
  if (status >= 200 && status <= 299) {
    return std::move(*value);
  }
  if (const boost::json::object* object = value->if_object()) {
    if (const boost::json::value* error = object->if_contains("error");
        error != nullptr && error->is_string()) {
      return Error(std::string(error->get_string()));
    }
  }
  return Error("Koppelen is tijdelijk niet beschikbaar");
}

std::string signed_text(std::string_view action, std::string_view id, std::uint64_t milliseconds,
                        std::string_view nonce, const boost::json::value& payload) {
  const bool native = action == "native-login";
  std::string text(native ? protocol::kNativeAdmissionLabel : protocol::kOnboardingLabel);
  text.push_back('\0');
  text.append(native ? std::string_view("login") : action).push_back('\0');
  text.append(id).push_back('\0');
  text.append(std::to_string(milliseconds)).push_back('\0');
  text.append(nonce).push_back('\0');
  text.append(morvel_base::sha256::hex(json::canonical_text(payload)));
  return text;
}

Result<Identity> Client::identity() const {
  const std::filesystem::path file = data_dir_ / kKeyFileName;
  for (int attempt = 0; attempt < kKeyAttempts; ++attempt) {
    struct stat seen {};
    if (::stat(file.c_str(), &seen) == 0) {
      if (!S_ISREG(seen.st_mode)) {
        return Error("Toestelsleutel niet leesbaar");
      }
      return read_identity(file);
    }
    if (errno != ENOENT) {
      return Error("Toestelsleutel niet leesbaar");
    }
    std::error_code error;
    std::filesystem::create_directories(data_dir_, error);
    if (error || !std::filesystem::is_directory(data_dir_, error)) {
      return Error("Appopslag niet beschikbaar");
    }
    std::optional<Identity> stored = TRY(store_new_identity(file));
    if (stored.has_value()) {
      return std::move(*stored);
    }
  }
  return Error("Toestelsleutel niet leesbaar");
}

Result<boost::json::object> Client::envelope(std::string_view action,
                                             boost::json::value body) const {
  if (!one_of(kDeviceActions, action)) {
    return Error("Onbekende koppelactie");
  }
  Identity key = TRY(identity());
  std::optional<std::vector<std::uint8_t>> der = morvel_base::base64::decode(key.key);
  OPENSSL_cleanse(key.key.data(), key.key.size());
  if (!der.has_value()) {
    return Error("Toestelsleutel ongeldig");
  }
  identity::Identity holder;
  holder.key = private_key_pem(*der);
  OPENSSL_cleanse(der->data(), der->size());
  Result<identity::Signer> signer = holder.signer();
  OPENSSL_cleanse(holder.key.data(), holder.key.size());
  if (!signer.has_value()) {
    return Error("Toestelsleutel ongeldig");
  }
  const std::uint64_t milliseconds = now();
  const std::string nonce = morvel_base::uuid::new_v4();
  const Result<std::string> proof =
      signer->sign(signed_text(action, key.id, milliseconds, nonce, body));
  if (!proof.has_value()) {
    return Error("Toestelbewijs mislukt");
  }
  boost::json::object envelope;
  envelope["browser_id"] = key.id;
  envelope["milliseconds"] = milliseconds;
  envelope["nonce"] = nonce;
  envelope["payload"] = std::move(body);
  envelope["proof"] = *proof;
  envelope["public_key"] = morvel_base::base64::encode(signer->public_key());
  return envelope;
}

Result<boost::json::value> Client::call(std::string_view action, boost::json::value body) const {
  const boost::json::object signed_body = TRY(envelope(action, std::move(body)));
  return http(action, std::nullopt, signed_body);
}

Result<void> Client::save(const boost::json::value& state) const {
  const std::string text = json::canonical_text(state);
  // A state the reader would refuse is refused here, so no progress is lost on reading.
  if (text.size() > kMaxBodyBytes) {
    return Error("Koppelstatus niet opgeslagen");
  }
  std::error_code error;
  std::filesystem::create_directories(data_dir_, error);
  if (!files::write_atomically(data_dir_ / kPendingFileName, text, files::Privacy::Private)
           .has_value()) {
    return Error("Koppelstatus niet opgeslagen");
  }
  return {};
}

Result<boost::json::value> Client::pending() const {
  Result<std::optional<std::string>> text =
      files::read_file_if_exists(data_dir_ / kPendingFileName, kMaxBodyBytes);
  if (!text.has_value()) {
    return Error("Koppelstatus niet beschikbaar");
  }
  if (!text->has_value()) {
    return boost::json::value(nullptr);
  }
  Result<boost::json::value> value = json::parse(**text, kMaxBodyBytes);
  if (!value.has_value()) {
    return Error("Koppelstatus ongeldig");
  }
  return std::move(*value);
}

}  // namespace morvel_browser_bridge::onboarding
