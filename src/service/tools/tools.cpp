/*
 * Two independent helpers without shared state: a linear membership test over a list of strings,
 * and a generator of random alphanumeric strings.
 */
#include "service/tools/tools.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace rowferry::service::tools {

bool IsContain(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::string GetRandomString(int l) {
    static constexpr char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (l <= 0) return "";
    // Each call has its own generator, seeded from the clock and the device.
    std::seed_seq seed{
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<uint64_t>(std::random_device{}())};
    std::mt19937_64 gen(seed);
    // Both bounds are included: 0 to 61 covers the 10 digits and 2 x 26 letters, and leaves out
    // the terminating null at index 62.
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out(static_cast<size_t>(l), '0');
    for (auto& c : out) c = kAlphabet[pick(gen)];
    return out;
}

}  // namespace rowferry::service::tools
