// The browser client as the service's host serves it, on the HTTPS stand-in: GET
// /apps/diredadi/<file> answers the file of the client's folder (the build's online copy),
// "/apps/diredadi/" its index.html. Only plain file names below the folder are served.
//
//   serve_browser_client(stand_in, MORVEL_BROWSER_CLIENT_SITE "/online");
#pragma once

#include <filesystem>

#include "test_support/https_stand_in.h"

namespace morvel_test_support {

void serve_browser_client(HttpsStandIn& stand_in, const std::filesystem::path& folder);

}  // namespace morvel_test_support
