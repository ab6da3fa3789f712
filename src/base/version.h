#pragma once
// The program's name and version.

namespace rowferry::base {

inline constexpr const char* VERSION = "1.0.2";
inline constexpr const char* ServiceName = "rowferry";

}  // namespace rowferry::base
