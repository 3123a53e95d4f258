// Hosts that are settings: a build-time default, overridden by an environment
// variable, read at each request. The vendor web host's default is
// TAV_VENDOR_HOST_DEFAULT and its variable TAV_VENDOR_HOST.
#pragma once

#include <string>
#include <string_view>

namespace toolkit {

// scheme + "://" + the host (a name, optionally with ":port") + path, the host
// taken from the environment variable `variable` when it is set and not
// empty, from `fallback` otherwise.
std::string setting_url(const char* scheme, const char* variable, const char* fallback,
                        std::string_view path);

// "https://" + the vendor web host + path.
std::string vendor_url(std::string_view path);

}  // namespace toolkit
