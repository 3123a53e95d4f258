// The vendor web host: a build-time default (TAV_VENDOR_HOST_DEFAULT),
// overridden by the environment variable TAV_VENDOR_HOST, read at each request.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

// "https://" + the vendor web host (a name, optionally with ":port") + path.
std::string vendor_url(std::string_view path);

}  // namespace toolkit
