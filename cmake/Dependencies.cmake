# Dependency lookup. Every dependency is a Debian 12 package; a missing one stops
# the configuration with the name of the package to install.

macro(rf_require_package name debian)
    find_package(${name} ${ARGN} QUIET)
    if(NOT ${name}_FOUND)
        message(FATAL_ERROR "${name} not found: install the Debian package ${debian} (scripts/install-deps.sh)")
    endif()
endmacro()

function(rf_require_library var lib debian)
    find_library(${var} NAMES ${lib})
    if(NOT ${var})
        message(FATAL_ERROR "library ${lib} not found: install the Debian package ${debian} (scripts/install-deps.sh)")
    endif()
endfunction()

function(rf_require_header var header debian)
    find_path(${var} NAMES ${header} PATH_SUFFIXES ${ARGN})
    if(NOT ${var})
        message(FATAL_ERROR "header ${header} not found: install the Debian package ${debian} (scripts/install-deps.sh)")
    endif()
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
rf_require_package(nlohmann_json nlohmann-json3-dev)
rf_require_package(fmt libfmt-dev)
rf_require_package(yaml-cpp libyaml-cpp-dev)
rf_require_package(tomlplusplus libtomlplusplus-dev)
rf_require_library(UUID_LIBRARY uuid uuid-dev)
rf_require_header(UUID_INCLUDE_DIR uuid/uuid.h uuid-dev)
# Paho C++ finds the Paho C library (libpaho-mqtt-dev) itself.
rf_require_package(PahoMqttCpp libpaho-mqttpp-dev)
rf_require_package(rabbitmq-c librabbitmq-dev)

# Platform API client (libcurl); the platform simulator (cpp-httplib).
rf_require_package(CURL libcurl4-openssl-dev)
find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config (scripts/install-deps.sh)")
endif()
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
if(NOT HTTPLIB_FOUND)
    message(FATAL_ERROR "cpp-httplib not found: install the Debian package libcpp-httplib-dev (scripts/install-deps.sh)")
endif()

if(ROWFERRY_BUILD_TESTS)
    rf_require_package(GTest libgtest-dev)
endif()
