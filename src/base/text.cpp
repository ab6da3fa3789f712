/*
 * Makes random alphanumeric texts and removes repeats from lists of texts; neither function keeps
 * state between calls.
 */
#include "base/text.h"

#include <chrono>
#include <random>
#include <unordered_set>

namespace rowferry::base::text {

std::string GetRandomString(int length) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (length <= 0) return "";
    // Each call has its own generator, seeded from the clock and the device.
    std::seed_seq seed{
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(std::random_device{}())};
    std::mt19937_64 gen(seed);
    // Both ends are included: 61 is the index of "Z", and 62 would pick the terminating NUL.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out(static_cast<size_t>(length), '0');
    for (auto& c : out) c = kAlphabet[pick(gen)];
    return out;
}

std::vector<std::string> DistinctInOrder(const std::vector<std::string>& items) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& item : items) {
        // insert tells whether the item is new, so "b", "a", "b" gives "b", "a".
        if (seen.insert(item).second) out.push_back(item);
    }
    return out;
}

}  // namespace rowferry::base::text
