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
rf_require_package(bson-1.0 libbson-dev)
rf_require_package(fmt libfmt-dev)
rf_require_package(yaml-cpp libyaml-cpp-dev)
rf_require_package(tomlplusplus libtomlplusplus-dev)
rf_require_library(UUID_LIBRARY uuid uuid-dev)
rf_require_header(UUID_INCLUDE_DIR uuid/uuid.h uuid-dev)
# Paho C++ (the benchmarks' load generator) finds the Paho C library
# (libpaho-mqtt-dev) itself.
rf_require_package(PahoMqttCpp libpaho-mqttpp-dev)
rf_require_package(rabbitmq-c librabbitmq-dev)

# HTTP: the server, the platform API and InfluxDB clients and the platform
# simulator (cpp-httplib).
find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config (scripts/install-deps.sh)")
endif()
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
if(NOT HTTPLIB_FOUND)
    message(FATAL_ERROR "cpp-httplib not found: install the Debian package libcpp-httplib-dev (scripts/install-deps.sh)")
endif()
# The realtime data messages' decoder (simdjson).
pkg_check_modules(SIMDJSON QUIET IMPORTED_TARGET simdjson)
if(NOT SIMDJSON_FOUND)
    message(FATAL_ERROR "simdjson not found: install the Debian package libsimdjson-dev (scripts/install-deps.sh)")
endif()
# libmosquitto: the plain MQTT subscriber that the benchmarks measure against
# (the service speaks MQTT itself).
pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
if(NOT MOSQUITTO_FOUND)
    message(FATAL_ERROR "libmosquitto not found: install the Debian package libmosquitto-dev (scripts/install-deps.sh)")
endif()

if(ROWFERRY_BUILD_TESTS)
    rf_require_package(GTest libgtest-dev)
endif()

# Store clients: MongoDB, Redis (InfluxDB goes through cpp-httplib, above).
rf_require_package(mongoc-1.0 libmongoc-dev)
rf_require_library(HIREDIS_LIBRARY hiredis libhiredis-dev)
rf_require_header(HIREDIS_INCLUDE_DIR hiredis/hiredis.h libhiredis-dev)

# SOCI (relational databases) ships no CMake package: its core, the backends and
# the client headers its backend headers include are found one by one.
rf_require_library(SOCI_CORE_LIBRARY soci_core libsoci-dev)
rf_require_library(SOCI_MYSQL_LIBRARY soci_mysql libsoci-dev)
rf_require_library(SOCI_POSTGRESQL_LIBRARY soci_postgresql libsoci-dev)
rf_require_library(SOCI_ODBC_LIBRARY soci_odbc libsoci-dev)
rf_require_header(SOCI_INCLUDE_DIR soci/soci.h libsoci-dev)
rf_require_header(MARIADB_INCLUDE_DIR mysql.h libmariadb-dev mariadb)
rf_require_header(PQ_INCLUDE_DIR libpq-fe.h libpq-dev postgresql)
rf_require_header(ODBC_INCLUDE_DIR sql.h unixodbc-dev)
rf_require_header(BOOST_INCLUDE_DIR boost/fusion/include/adapt_struct.hpp libboost-dev)
set(SOCI_INCLUDE_DIRS ${SOCI_INCLUDE_DIR} ${MARIADB_INCLUDE_DIR} ${PQ_INCLUDE_DIR}
    ${ODBC_INCLUDE_DIR} ${BOOST_INCLUDE_DIR})
# The program links SOCI's core only (rf_soci): each backend and its client
# library is in a module of service/db/sql. Programs that link the backends
# themselves (the tests) use SOCI_LIBRARIES, which holds the modules' code.
add_library(rf_soci_headers INTERFACE)
target_include_directories(rf_soci_headers INTERFACE ${SOCI_INCLUDE_DIRS})
add_library(rf_soci INTERFACE)
target_link_libraries(rf_soci INTERFACE rf_soci_headers ${SOCI_CORE_LIBRARY})
set(SOCI_LIBRARIES rf_sql_clients_linked ${SOCI_CORE_LIBRARY})

# HMAC of access tokens.
rf_require_package(OpenSSL libssl-dev)

# gzip and the RPC listener (the HTTP transport, cpp-httplib, is found above).
rf_require_package(ZLIB zlib1g-dev)
# gRPC through pkg-config: its CMake package needs protobuf's, which the RPC
# listener (no services, no generated code) does not use.
pkg_check_modules(GRPCPP QUIET IMPORTED_TARGET grpc++)
if(NOT GRPCPP_FOUND)
    message(FATAL_ERROR "grpc++ not found: install the Debian package libgrpc++-dev (scripts/install-deps.sh)")
endif()
find_program(NPM_PROGRAM npm)
if(NOT NPM_PROGRAM)
    message(FATAL_ERROR "npm not found: install the Debian package npm (scripts/install-deps.sh)")
endif()
