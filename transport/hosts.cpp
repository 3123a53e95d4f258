#include "transport/hosts.hpp"

#include <cstdlib>

namespace toolkit {

namespace {

// scheme + "://" + the host (a name, optionally with ":port") + path, the host
// taken from the environment variable `variable` when it is set and not
// empty, from `fallback` otherwise.
std::string setting_url(const char* scheme, const char* variable, const char* fallback,
                        std::string_view path) {
    const char* host = std::getenv(variable);
    if (host == nullptr || *host == '\0') host = fallback;
    std::string url = scheme;
    url.append("://").append(host).append(path);
    return url;
}

}  // namespace

// The *_DEFAULT macros come from the build (transport/hosts.cmake).
std::string vendor_url(std::string_view path) {
    return setting_url("https", "TAV_VENDOR_HOST", TAV_VENDOR_HOST_DEFAULT, path);
}

std::string backlane_server_url(std::string_view path) {
    return setting_url("http", "BACKLANE_SERVER_HOST", BACKLANE_SERVER_HOST_DEFAULT, path);
}

std::string backlane_tick_url(std::string_view path) {
    return setting_url("http", "BACKLANE_TICK_HOST", BACKLANE_TICK_HOST_DEFAULT, path);
}

}  // namespace toolkit
