// A local access ticket of the band's online service as the tests hand it to a browser in the
// address ("#local=" and the ticket's JSON as encodeURIComponent writes it). Tests only.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/src/json.h"
#include "test_support/test_pki.h"

namespace morvel_setlist_app_lib::local_ticket {

// What encodeURIComponent leaves: a ticket travels in the address's fragment.
inline std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 0x0f]};
    }
  }
  return out;
}

// A local access ticket of the band's online service for the browser `browser`, issued by the
// bridge `issuer` of the band `namespace_`, signed by a bridge certificate of the band's
// authority in `authority` (the folder the certificate came from).
inline std::string local_ticket_json(
    const std::filesystem::path& authority,
    const std::string& browser = "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f",
    const std::string& issuer = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d",
    const std::string& namespace_ = "band") {
  namespace bj = boost::json;
  const morvel_test_support::TestPki pki = morvel_test_support::TestPki::in_folder(authority);
  morvel_test_support::TestPki::LeafSpec spec;
  spec.host = issuer + ".setlist.morvel.local";
  spec.scopes = {morvel_test_support::scope_object(1, namespace_, "setlist", "library", issuer)};
  const morvel_test_support::TestPki::Keyed signer = pki.leaf_with_new_key(spec);
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string payload =
      morvel_base::json::record_text(bj::object{{"version", 1},
                                                {"id", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e"},
                                                {"browser", browser},
                                                {"service", "setlist"},
                                                {"member", "library"},
                                                {"writable", false},
                                                {"namespace", namespace_},
                                                {"issuer", issuer},
                                                {"issued", now - 60},
                                                {"expires", now + 3600}});
  return morvel_base::json::record_text(
      bj::object{{"payload", payload},
                 {"signature", morvel_test_support::TestPki::sign(
                                   signer.key, morvel_test_support::TestPki::ticket_text(payload))},
                 {"certificate", signer.certificate},
                 {"intermediate", pki.intermediate().certificate}});
}

}  // namespace morvel_setlist_app_lib::local_ticket
