# The values fixed when the daemon is built. Each is checked here, so that no value can break the
# client requirement text or the stand-in listener's socket path.
set(NIMBREL_MACH_SERVICE_NAME "app.nimbrel.helper" CACHE STRING "Mach service name of the daemon (reverse-DNS)")
set(NIMBREL_APP_BUNDLE_ID "app.nimbrel.Nimbrel" CACHE STRING "Bundle identifier of the companion app (reverse-DNS)")
set(NIMBREL_TEAM_ID "N7B4R2L9QX" CACHE STRING "Developer team identifier (10 of A-Z0-9)")
set(NIMBREL_CLIENT_GROUP "nimbrel" CACHE STRING "Group whose members may use the stand-in control socket (besides root)")
set(NIMBREL_VERSION "${PROJECT_VERSION}" CACHE STRING "CFBundleShortVersionString of the daemon")

set(_reverse_dns "^[A-Za-z][A-Za-z0-9-]*(\\.[A-Za-z0-9][A-Za-z0-9-]*)+$")
foreach(_setting NIMBREL_MACH_SERVICE_NAME NIMBREL_APP_BUNDLE_ID)
  if(NOT "${${_setting}}" MATCHES "${_reverse_dns}")
    message(FATAL_ERROR "${_setting} must be a reverse-DNS name (letters, digits, '-', dots), got '${${_setting}}'")
  endif()
endforeach()
# Off Apple the name also names the control socket, "/run/nimbrel/<name>.sock", which must fit a
# socket address (108 bytes with its terminating NUL): 13 + name + 5 < 108.
string(LENGTH "${NIMBREL_MACH_SERVICE_NAME}" _name_length)
if(NOT APPLE AND _name_length GREATER 89)
  message(FATAL_ERROR "NIMBREL_MACH_SERVICE_NAME must have at most 89 characters here (its socket path must fit a "
                      "socket address), got ${_name_length}")
endif()
if(NOT NIMBREL_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "NIMBREL_TEAM_ID must be exactly 10 characters of A-Z and 0-9, got '${NIMBREL_TEAM_ID}'")
endif()
if(NOT NIMBREL_CLIENT_GROUP MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "NIMBREL_CLIENT_GROUP must be a plain group name, got '${NIMBREL_CLIENT_GROUP}'")
endif()
if(NOT NIMBREL_VERSION MATCHES "^[0-9A-Za-z.+-]+$")
  message(FATAL_ERROR "NIMBREL_VERSION must be a plain version text, got '${NIMBREL_VERSION}'")
endif()

# Where the configuration file lives: the product's place on Apple, a Linux-style place elsewhere.
if(APPLE)
  set(NIMBREL_CONFIG_PATH "/Library/Application Support/Nimbrel/config.json")
else()
  set(NIMBREL_CONFIG_PATH "/var/lib/nimbrel/config.json")
endif()

set(NIMBREL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/BuildSettings.hpp.in" "${NIMBREL_GENERATED_DIR}/nimbrel/BuildSettings.hpp" @ONLY)
