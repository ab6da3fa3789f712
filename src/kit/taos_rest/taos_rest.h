#pragma once
// TDengine REST settings, loaded at start for the components that talk to
// TDengine's REST interface.

#include <cstdint>
#include <string>

namespace rowferry::kit::taos_rest {

inline std::string host;
inline int64_t port = 0;
inline std::string token;
inline std::string DB;
inline std::string proto;

// Copies `taos.host`, `taos.httpPort`, `taos.token`, `taos.db` and `taos.httpProto`.
void Init();

}  // namespace rowferry::kit::taos_rest
