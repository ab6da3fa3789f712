/*
 * Works out which part of the records this process takes and keeps the answer. ReadInstanceShare
 * turns the settings, and for index -1 the host name, into a pair with 0 <= index < count, but
 * does not store it: the caller passes it to SetCurrentShare, and until then CurrentShare gives
 * the single-instance default. ShareQueue and ClientIdWarning work on the share they are given,
 * not on the stored one.
 */
#include "base/config/instance.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace rowferry::base::config {
namespace {

// At most this many digits are read as an index; more cannot be a count of
// instances.
constexpr size_t kMaxIndexDigits = 9;

// The numbers written in `text` as runs of decimal digits, each at most
// kMaxIndexDigits long (longer runs are no index and are left out).
template <typename F>
void ForEachNumber(std::string_view text, F each) {
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // `at` is already past the run, so a long number is left out whole rather than read in
        // part.
        if (at - start > kMaxIndexDigits) continue;
        int64_t n = 0;
        // Nine digits give at most 999999999, so the sum cannot overflow.
        for (size_t i = start; i < at; ++i) n = n * 10 + (text[i] - '0');
        each(start, at, n);
    }
}

// The number after the last '-' of `host`, when that part is all digits.
std::optional<int64_t> HostIndex(std::string_view host) {
    const auto dash = host.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::optional<int64_t> index;
    ForEachNumber(host, [&](size_t start, size_t end, int64_t n) {
        // The run must fill everything after the dash: "rowferry-2" gives 2, "rowferry-2a"
        // nothing.
        if (start == dash + 1 && end == host.size()) index = n;
    });
    return index;
}

InstanceShare& Current() {
    // One plain object without a lock, so setting it while other threads read it would be a data
    // race.
    static InstanceShare share;
    return share;
}

}  // namespace

Result<InstanceShare> ReadInstanceShare(const Store& store, const std::string& hostName) {
    InstanceShare share{store.Int("instance.index"), store.Int("instance.count")};
    if (share.count < 1) {
        return Error{"instance.count must be at least 1, not " + std::to_string(share.count)};
    }
    std::string from = "instance.index " + std::to_string(share.index);
    // Only -1 asks for the host name; other negative values fail the range check below.
    if (share.index == -1) {
        auto index = HostIndex(hostName);
        if (!index) {
            return Error{
                "instance.index -1 takes the number after the last '-' of the host "
                "name, and the host name \"" +
                hostName + "\" has none"};
        }
        share.index = *index;
        // Reworded so that a range error names the host name as the source, not the setting.
        from = "instance index " + std::to_string(share.index) + " of the host name \"" + hostName +
               "\"";
    }
    if (share.index < 0 || share.index >= share.count) {
        return Error{from + " is outside [0, " + std::to_string(share.count) +
                     ") (instance.count " + std::to_string(share.count) + ")"};
    }
    return share;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last zero remains as terminator even if the
    // name is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

const InstanceShare& CurrentShare() {
    return Current();
}

void SetCurrentShare(const InstanceShare& share) {
    Current() = share;
}

std::string ShareQueue(const std::string& queue, const InstanceShare& share) {
    // With several instances, "rows" becomes "rows.2" for index 2.
    if (queue.empty() || share.count == 1) return queue;
    return queue + "." + std::to_string(share.index);
}

std::optional<std::string> ClientIdWarning(bool configured, const std::string& clientId,
                                           const InstanceShare& share) {
    if (share.count == 1) return std::nullopt;
    const std::string advice =
        ": give each instance a stable client id that holds its index (such as rowferry-" +
        std::to_string(share.index) +
        "), so that the broker lets one instance per index connect and a duplicated index "
        "shows as a restart loop instead of doubled rows";
    if (!configured || clientId.empty()) {
        return "mqtt.clientId is empty with instance.count " + std::to_string(share.count) + advice;
    }
    bool holdsIndex = false;
    // Whole numbers are compared, not characters: for index 2, "rowferry-2" and "rowferry-02"
    // match, "rowferry-12" does not.
    ForEachNumber(clientId, [&](size_t, size_t, int64_t n) { holdsIndex |= n == share.index; });
    if (holdsIndex) return std::nullopt;
    return "mqtt.clientId \"" + clientId + "\" does not vary with instance.index " +
           std::to_string(share.index) + advice;
}

}  // namespace rowferry::base::config
