#pragma once
// The TLS settings of a database connection.

#include <string>

#include "base/result.h"

namespace rowferry::sql {

// How a connection uses TLS, from `disable` (never) to `verify-full` (the
// server's certificate is checked against the CA and the host name).
enum class SslMode { Disable, Prefer, Require, VerifyCa, VerifyFull };

// The mode of a setting's text ("disable", "prefer", "require", "verify-ca",
// "verify-full"); the error names an unknown one.
base::Result<SslMode> SslModeNamed(const std::string& text);
const char* SslModeName(SslMode m);

// The mode and the CA file that the verifying modes trust (the system's trust
// store when empty).
struct Tls {
    SslMode mode = SslMode::Prefer;
    std::string rootCert;
};

// The system's bundle of trusted CAs, for clients without a default of their
// own.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace rowferry::sql
