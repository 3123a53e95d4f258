#include "transport/hosts.hpp"

#include <cstdlib>

#ifndef TAV_VENDOR_HOST_DEFAULT
#define TAV_VENDOR_HOST_DEFAULT "127.0.0.1:8443"
#endif

namespace toolkit {

std::string setting_url(const char* scheme, const char* variable, const char* fallback,
                        std::string_view path) {
    const char* host = std::getenv(variable);
    if (host == nullptr || *host == '\0') host = fallback;
    std::string url = scheme;
    url.append("://").append(host).append(path);
    return url;
}

std::string vendor_url(std::string_view path) {
    return setting_url("https", "TAV_VENDOR_HOST", TAV_VENDOR_HOST_DEFAULT, path);
}

}  // namespace toolkit
