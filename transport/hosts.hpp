// Where the services are. The hosts are settings: a build-time default
// (transport/hosts.cmake, the one place the defaults are written), overridden
// by the environment variable of the same name, read at each request. The
// local applications' ports are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace toolkit {

// The trading application's command and status port on the loopback address.
constexpr std::uint16_t kTavrinPort = 5656;

// "https://" + the vendor web host (TAV_VENDOR_HOST) + path.
std::string vendor_url(std::string_view path);

// "http://" + the back-test server host (BACKLANE_SERVER_HOST) + path.
std::string backlane_server_url(std::string_view path);

// "http://" + the tick file server host (BACKLANE_TICK_HOST) + path.
std::string backlane_tick_url(std::string_view path);

}  // namespace toolkit
