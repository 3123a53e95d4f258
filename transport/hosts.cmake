# The build-time defaults of the host settings (transport/hosts.cpp), the one
# place they are written; the environment variable of the same name
# overrides each at run time. Included by the build and by fuzz/.
set(TAV_VENDOR_HOST "127.0.0.1:8443" CACHE STRING "Default vendor web host")
set(BACKLANE_SERVER_HOST "127.0.0.1:8880" CACHE STRING "Default back-test server host")
set(BACKLANE_TICK_HOST "127.0.0.1:8880" CACHE STRING "Default tick file server host")
set(toolkit_host_defaults
  TAV_VENDOR_HOST_DEFAULT="${TAV_VENDOR_HOST}"
  BACKLANE_SERVER_HOST_DEFAULT="${BACKLANE_SERVER_HOST}"
  BACKLANE_TICK_HOST_DEFAULT="${BACKLANE_TICK_HOST}")
