#pragma once
// Process-wide values of the forwarding service.

namespace rowferry::global {

inline constexpr const char* VERSION = "1.0.2";
inline constexpr const char* ServiceName = "rowferry";

}  // namespace rowferry::global
