// One sample file from the maker's online sample library: the checked HTTPS GET behind the
// website sample fetcher, its answer mapped to one Dutch sentence or handed on as a stream of
// the body, read as the caller reads, never held whole in memory. Owns no thread and no
// state between calls; each call builds its own libcurl client.
//
//   auto stream = TRY(sample_download::fetch(clip, token, transport));
//   TRY(stream->read(buffer));  // Until it answers 0.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "cloud/src/origin.h"
#include "output/src/local_audio.h"

namespace morvel_setlist_app_lib::sample_download {

using morvel_base::Result;
using morvel_output::local_audio::ByteStream;
using morvel_output::local_audio::Clip;

inline constexpr std::string_view kNotLinked =
    "Koppel dit toestel eerst aan de online MORVEL-bibliotheek om samples op te halen";
inline constexpr std::string_view kUnknownFile = "Onbekend samplebestand";
inline constexpr std::string_view kClientFailed = "Sampledownload kon niet starten";
inline constexpr std::string_view kUnreachable =
    "Geen verbinding met de samplebibliotheek. Opgeslagen samples blijven offline werken.";
inline constexpr std::string_view kWrongSize = "Samplegrootte wijkt af; bestand niet opgeslagen";
inline constexpr std::string_view kRevoked =
    "De online koppeling is verlopen of ingetrokken. Koppel dit toestel opnieuw; opgeslagen "
    "samples blijven beschikbaar.";
inline constexpr std::string_view kNotReady =
    "Dit sample staat nog niet klaar op de website; bewaarde samples blijven beschikbaar.";
// kStatusPrefix, the status as a decimal number, kStatusSuffix.
inline constexpr std::string_view kStatusPrefix = "Sample ophalen mislukt (HTTP ";
inline constexpr std::string_view kStatusSuffix = "); bewaarde samples blijven beschikbaar.";

inline constexpr std::string_view kSamplesPath = "/api/bandapp/v1/samples/";
inline constexpr std::chrono::milliseconds kConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{90'000};

// How the request travels: as the online library's own requests do (a test run's loopback
// port and certificates included).
using Transport = morvel_cloud::Transport;

// The fetch of `clip` with `token`, the bearer credential of the online library (none: the
// device is not linked), over `transport`, in this order: kNotLinked without a token;
// kUnknownFile unless the built-in catalogue holds an entry with the same file, size and
// SHA-256 (no request is made then); kClientFailed when libcurl cannot be set up. Then one GET
// of the service origin, kSamplesPath and the file, https only, no redirects followed, 8 s to
// connect and 90 s in all, through the gateway's local proxy when one answers (never on a
// test run's loopback port): kUnreachable without any response; for 200 the body as a stream,
// unless a stated Content-Length differs from the clip's size (kWrongSize, before any body byte is
// handed on); kRevoked for 401 and 403; kNotReady for 404 and 503; kStatusPrefix + status +
// kStatusSuffix for any other status, a redirect too. Nothing is written; no text of libcurl
// or the server reaches the answer. The stream reports a transfer that breaks off as a
// failure of its read. Blocking; thread-safe.
Result<std::unique_ptr<ByteStream>> fetch(const Clip& clip, const std::optional<std::string>& token,
                                          const Transport& transport);

}  // namespace morvel_setlist_app_lib::sample_download
