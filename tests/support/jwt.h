// Tokens for tests, minted by a standard JSON Web Token library (PyJWT, run by
// tests/support/mint_jwt.py), never by the service's own code.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace rowferry::testing {

struct TokenSpec {
    std::string alg;  // "HS256", "RS256", "none", ...
    std::string key;  // the HMAC key
    nlohmann::json claims;
};

// One token per spec, in order.
inline std::vector<std::string> MintTokens(const std::vector<TokenSpec>& specs) {
    TempDir dir;
    const auto input = dir.path() / "specs.json";
    auto list = nlohmann::json::array();
    for (const auto& s : specs) {
        list.push_back({{"alg", s.alg}, {"key", s.key}, {"claims", s.claims}});
    }
    std::ofstream(input) << list.dump();
    const std::string command =
        std::string("/usr/bin/python3 ") + ROWFERRY_MINT_JWT + " " + input.string();
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    std::vector<std::string> tokens;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        tokens.push_back(out.substr(start, end - start));
    }
    if (tokens.size() != specs.size()) throw std::runtime_error("mint_jwt.py failed: " + out);
    return tokens;
}

inline std::string MintToken(const TokenSpec& spec) {
    return MintTokens({spec}).front();
}

// Seconds since 1970-01-01 UTC, `offset` seconds from now.
inline int64_t UnixNow(int64_t offset = 0) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset;
}

}  // namespace rowferry::testing
