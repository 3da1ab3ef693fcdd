// The bridge's two online threads, both started by Service::create and holding the bridge
// weakly: the certificate worker keeps the bundle current at the maker's service (asking
// with the handler's provisioning token, installing the answer, restarting the web server
// for a new certificate, stopping it when the certificate expires) and reports this bridge's
// own revocations there; the revocation worker fetches the revocations of the band's other
// bridges on the LAN, one every 2 s, and merges them.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/src/result.h"
#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server {

// The largest certificate answer and list of other bridges' revocations read.
inline constexpr std::size_t kMaxCertificateAnswer = 32'768;
inline constexpr std::size_t kMaxRevocationsAnswer = 2'097'152;
inline constexpr std::size_t kMaxRevocationsIn = 512;

void certificate_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop);
void revocation_worker(const std::weak_ptr<Inner>& weak, std::stop_token stop);

// Stores the revocations of `incoming` signed by a bridge the band's authority certified for
// this bridge's namespace and service, then tells the handler every stored revocation. Each
// entry is judged alone: one that fails its checks, or whose grant can no longer be used
// (`at` more than a grant's longest life ago), is skipped and the others are stored.
// "Te veel webintrekkingen" (over 512), "Brug niet ingericht", "Webintrekkingshistorie vol;
// bestaande intrekkingen behouden", the lock's and save's sentences.
morvel_base::Result<void> merge_revocations(Inner& inner, std::vector<Revocation> incoming);

// One fetch of the revocations of `bridge` (at its first IPv4 address, its TLS checked
// against the installed bundle's root alone) and their merge. "Brug niet ingericht",
// "Brugclient ontbreekt", "Andere brug offline", "Intrekkingen te groot", "Intrekkingen
// onderbroken", read_revocations' and merge_revocations' sentences; another bridge's refusal
// (a status outside 2xx) merges nothing.
morvel_base::Result<void> fetch_and_merge(Inner& inner, const Endpoint& bridge);

// The revocations of one other bridge's answer text: its "revoked" list. "Intrekkingen
// ongeldig".
morvel_base::Result<std::vector<Revocation>> read_revocations(std::string_view text);

}  // namespace morvel_browser_bridge::server
