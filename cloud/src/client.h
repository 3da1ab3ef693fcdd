// The HTTP layer of the online library: the two HTTPS clients of the cloud service, the form
// of every request (the configured origin and path, the sync token as bearer, compact JSON
// bodies), answers read under a size limit with their statuses turned into Dutch sentences,
// and the SHA-256 that names snapshots. A client holds the settings every request of it is
// made with; requests block their caller (8 s to connect, 18 s in all) and may run from
// several threads at once.
//
//   const std::shared_ptr<const Client> client = TRY(online_client(false, transport));
//   std::optional<Answer> answer = client->send({"GET", url, token});
//   const std::string body = TRY(bytes(std::move(*answer), kManifestLimit));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "cloud/src/origin.h"

namespace morvel_cloud {

using morvel_base::Result;

inline constexpr std::string_view kUserAgent = "MORVEL-Diredadi/0.9.23";
inline constexpr std::chrono::milliseconds kConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{18'000};
inline constexpr std::string_view kApiPath = "/api/bandapp/v1/";

// Answer limits of the endpoints.
inline constexpr std::uint64_t kDeviceLimit = 4096;
inline constexpr std::uint64_t kManifestLimit = 262'144;
inline constexpr std::uint64_t kPairingLimit = 2048;
inline constexpr std::uint64_t kAgendaLimit = 3'145'728;
inline constexpr std::uint64_t kSnapshotLimit = 6'291'456;
inline constexpr std::uint64_t kUploadLimit = 4096;

inline constexpr std::string_view kTooLarge = "Online pakket is te groot";

struct Request {
  std::string_view method;  // "GET" or "PUT".
  std::string url;
  std::string_view token;                // Sent as the bearer; may be empty.
  std::optional<std::string_view> body;  // Sent as application/json.
  std::optional<std::string_view> if_match;
};

// An answer with its status line. The body is read only for a 2xx status, and only up to
// the limit the request was sent with.
struct Answer {
  long status = 0;
  std::string body;
  bool too_large = false;  // An announced length or the body passed the limit.
  bool broken = false;     // The body broke off (connection lost, time-out).
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads at most `limit` bytes of a 2xx body. None when no answer came
  // at all (no connection, TLS refused, a scheme other than https, a time-out before the
  // status line). Follows no redirect. Thread-safe; blocking.
  std::optional<Answer> send(const Request& request, std::uint64_t limit) const;

 private:
  friend Result<std::shared_ptr<const Client>> online_client(bool, const Transport&,
                                                             std::chrono::milliseconds);
  Client(bool direct_only, Transport transport, std::chrono::milliseconds total);

  const bool direct_only_;
  const Transport transport_;
  const std::chrono::milliseconds total_;
};

// Builds a client: https only, no redirects, the time-outs and the User-Agent above (`total`
// in place of kRequestTimeout for a request that may take longer), set up through
// gateway::configure, or gateway::configure_direct_only when `direct_only`; a test
// transport's loopback stand-in is reached directly. "Online netwerkclient kon niet starten"
// when libcurl cannot be set up.
Result<std::shared_ptr<const Client>> online_client(
    bool direct_only, const Transport& transport,
    std::chrono::milliseconds total = kRequestTimeout);

// The body of a 2xx answer, or the sentence of its status (401/403 the device code, 404, 409,
// every other status the service's unavailability), "Online pakket is te groot" past
// `limit`, "Online download onderbroken; lokale gegevens behouden" when it broke off.
Result<std::string> bytes(Answer answer, std::uint64_t limit);

// The sentence of a 401 or 403 answer.
std::string expired_code_sentence();

// The lower-case hexadecimal SHA-256 of `data`.
std::string sha(std::string_view data);

}  // namespace morvel_cloud
