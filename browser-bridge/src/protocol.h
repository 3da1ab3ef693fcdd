// The constants the bridge shares with the online service, other bridges and the browser
// client: the host name form of a bridge, the bundle's protocol and profile path, and the
// domain labels that open every signed text. The browser client's copy is generated from this
// file, so each constant stays a plain `inline constexpr std::string_view` on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvel_browser_bridge::protocol {

// A bridge's host name is "<id>.<service>" + kHostSuffix, in its certificate, its bundle, its
// mDNS record and the browser client's addresses alike.
inline constexpr std::string_view kHostSuffix = ".morvel.local";

// The format label of a certificate bundle, and the path of its device profile on the
// service origin: kProfilePathPrefix + root hash + kProfilePathSuffix.
inline constexpr std::string_view kBundleProtocol = "morvel-browser-tls-1";
inline constexpr std::string_view kProfilePathPrefix = "/api/bandapp/v1/browser/profile/";
inline constexpr std::string_view kProfilePathSuffix = ".mobileconfig";

// Domain labels: each signed text is a label, one NUL byte, then its fields separated by NUL
// bytes, so a signature made for one use can never be taken for another.
inline constexpr std::string_view kGrantLabel = "morvel-grant-1";
inline constexpr std::string_view kChallengeLabel = "morvel-ws-auth-1";
inline constexpr std::string_view kLocalAccessLabel = "morvel-local-access-1";
inline constexpr std::string_view kRevocationLabel = "morvel-revoke-1";
// The onboarding service's: every device step's envelope, and the native app's admission.
inline constexpr std::string_view kOnboardingLabel = "morvel-onboard-1";
inline constexpr std::string_view kNativeAdmissionLabel = "morvel-native-admission-1";
// The browser client's signed requests to the service origin (the renewal of its
// band-password access, its online-library requests, its ask for a band's bridges) and a
// band device's signed answer to a browser's local discovery.
inline constexpr std::string_view kWebRenewLabel = "morvel-web-renew-1";
inline constexpr std::string_view kBrowserCloudLabel = "morvel-browser-cloud-1";
inline constexpr std::string_view kBrowserDirectoryLabel = "morvel-browser-directory-ask-1";
inline constexpr std::string_view kLocalDiscoveryLabel = "morvel-local-discovery-answer-1";

// The host name of the bridge `id` serving `service`.
inline std::string host_name(std::string_view id, std::string_view service) {
  std::string host;
  host.reserve(id.size() + 1 + service.size() + kHostSuffix.size());
  host.append(id).append(".").append(service).append(kHostSuffix);
  return host;
}

namespace detail {
constexpr bool ascii_without_nul(std::string_view label) {
  for (const char c : label) {
    if (c == '\0' || static_cast<unsigned char>(c) > 0x7f) {
      return false;
    }
  }
  return true;
}
}  // namespace detail

// The lengths the browser client and the ticket issuer rely on.
static_assert(kGrantLabel.size() == 14);
static_assert(kChallengeLabel.size() == 16);
static_assert(kLocalAccessLabel.size() == 21);
static_assert(kRevocationLabel.size() == 15);
static_assert(kOnboardingLabel.size() == 16);
static_assert(kNativeAdmissionLabel.size() == 25);
static_assert(detail::ascii_without_nul(kGrantLabel) &&
              detail::ascii_without_nul(kChallengeLabel) &&
              detail::ascii_without_nul(kLocalAccessLabel) &&
              detail::ascii_without_nul(kRevocationLabel) &&
              detail::ascii_without_nul(kOnboardingLabel) &&
              detail::ascii_without_nul(kNativeAdmissionLabel));
// Distinct by their lengths except two of 16: the challenge's and the onboarding envelope's.
static_assert(kGrantLabel != kChallengeLabel && kGrantLabel != kLocalAccessLabel &&
              kGrantLabel != kRevocationLabel && kChallengeLabel != kLocalAccessLabel &&
              kChallengeLabel != kRevocationLabel && kLocalAccessLabel != kRevocationLabel &&
              kChallengeLabel != kOnboardingLabel);

}  // namespace morvel_browser_bridge::protocol
