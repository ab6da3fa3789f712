#pragma once
// The reader of compiled zone files of the tz database (TZif, RFC 8536), for
// zones named as in "Asia/Shanghai".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rowferry::tmpl {

// The offset from UTC and the abbreviation of a zone at one instant.
struct ZoneAt {
    int32_t offset = 0;  // seconds east of UTC
    std::string abbr;    // "CST"; empty when the file names none
};

// The offset and abbreviation in force at `sec` (seconds since 1970 UTC) in the
// zone `name`, read from its file under /usr/share/zoneinfo. None for a name
// that is not a plain relative path, or for a missing or malformed file.
std::optional<ZoneAt> ZoneOf(std::string_view name, int64_t sec);

}  // namespace rowferry::tmpl
