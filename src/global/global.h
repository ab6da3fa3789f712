#pragma once
// Process-wide values of the forwarding service.

#include <map>
#include <memory>
#include <string>

namespace rowferry::orm {
class Writer;
}

namespace rowferry::global {

inline constexpr const char* VERSION = "1.0.2";
inline constexpr const char* ServiceName = "rowferry";

// The database pools of the forwarding jobs by database (kind and connection
// settings). Filled only by the supervisor's loop, one pass at a time; pools
// stay for the life of the process.
inline std::map<std::string, std::shared_ptr<orm::Writer>> GDBs;

}  // namespace rowferry::global
