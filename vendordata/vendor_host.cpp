/*
 * Builds an HTTPS URL for the vendor web host, re-reading the host's environment variable on every
 * call.
 */
#include "vendordata/vendor_host.hpp"

#include <cstdlib>

#ifndef TAV_VENDOR_HOST_DEFAULT
#define TAV_VENDOR_HOST_DEFAULT "127.0.0.1:8443"
#endif

namespace toolkit {

std::string vendor_url(std::string_view path) {
    const char* host = std::getenv("TAV_VENDOR_HOST");
    // An empty variable counts as unset, so the build default applies.
    if (host == nullptr || *host == '\0') host = TAV_VENDOR_HOST_DEFAULT;
    std::string url = "https://";
    url.append(host).append(path);
    return url;
}

}  // namespace toolkit
