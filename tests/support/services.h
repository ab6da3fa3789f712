// Access to the local test servers started by scripts/services.sh.
//
// CTest hands integration and e2e tests the path of the env file that the
// script wrote (ROWFERRY_SERVICES_ENV); each line is NAME=value, the value
// optionally in double quotes. A missing file or name is a test setup error
// and throws, so the test fails with the reason instead of passing vacuously.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rowferry::testing {

inline std::map<std::string, std::string> ReadServicesEnv(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the services env file " + path +
                                 " (start the servers with scripts/services.sh start)");
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, eq)] = value;
    }
    return values;
}

// The values of the file named by ROWFERRY_SERVICES_ENV, read once.
inline const std::map<std::string, std::string>& ServicesEnv() {
    static const std::map<std::string, std::string> values = [] {
        const char* path = std::getenv("ROWFERRY_SERVICES_ENV");
        if (path == nullptr || *path == '\0') {
            throw std::runtime_error(
                "ROWFERRY_SERVICES_ENV is not set: run the test through ctest (fixture services)");
        }
        return ReadServicesEnv(path);
    }();
    return values;
}

// The value of NAME, such as "REDIS_PORT"; throws when the servers were
// started without it.
inline std::string Service(const std::string& name) {
    const auto& values = ServicesEnv();
    const auto it = values.find(name);
    if (it == values.end()) {
        throw std::runtime_error("the services env file has no " + name);
    }
    return it->second;
}

inline int ServicePort(const std::string& name) {
    return std::stoi(Service(name));
}

// A list value split at blanks, such as "REDIS_CLUSTER_PORTS".
inline std::vector<std::string> ServiceList(const std::string& name) {
    std::istringstream in(Service(name));
    std::vector<std::string> items;
    for (std::string item; in >> item;) {
        items.push_back(item);
    }
    return items;
}

}  // namespace rowferry::testing
