#pragma once
// Points in time as Go's time package shows and reads them: reference layouts
// ("2006-01-02 15:04:05"), zones of the tz database and duration texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rowferry::tmpl {

// An instant and the zone it is shown in.
struct Time {
    int64_t sec = 0;     // seconds since 1970-01-01 UTC
    int32_t nsec = 0;    // 0..999999999
    int32_t offset = 0;  // seconds east of UTC
    std::string zone = "UTC";
};

// Go's zero time, 0001-01-01 00:00:00 UTC.
Time ZeroTime();
// The present time in the local zone.
Time Now();
// `t` shown in the local zone, in UTC, or in the zone named as in the tz database
// ("Asia/Shanghai"); an unknown name gives UTC.
Time InZone(const Time& t, std::string_view zone);
std::string FormatTime(const Time& t, std::string_view layout);
// Parses `text` by a Go reference layout; values without a zone are in `zone`.
std::optional<Time> ParseTime(std::string_view layout, std::string_view text,
                              std::string_view zone);
// Go duration text ("1h30m", "-1.5h", "300ms") in nanoseconds.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace rowferry::tmpl
