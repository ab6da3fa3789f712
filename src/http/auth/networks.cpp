/*
 * Tests whether an address lies in a configured set of networks. Parse turns each CIDR text into
 * 16 bytes and a bit count, and Contains converts the address the same way and compares leading
 * bits. An empty set contains nothing.
 */
#include "http/auth/networks.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace rowferry::http::auth {
namespace {

// An address literal as 16 bytes, and whether it was written as IPv4.
struct Address {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;
};

// IPv4 is tried first and stored as ::ffff:a.b.c.d, its four octets in bytes 12 to 15.
std::optional<Address> ParseAddress(const std::string& text) {
    Address a;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        a.v4 = true;
        a.bytes[10] = 0xFF;
        a.bytes[11] = 0xFF;
        std::memcpy(a.bytes.data() + 12, &v4, 4);
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
    const int rest = bits % 8;
    // Leaving here also keeps a 128-bit prefix from reading byte 16, past the end.
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<Networks> Networks::Parse(const std::vector<std::string>& blocks) {
    Networks out;
    for (const auto& text : blocks) {
        const auto slash = text.find('/');
        // Without a slash the whole text is parsed as the address, but `bits` stays -1 and the
        // block is refused.
        auto address = ParseAddress(text.substr(0, slash));
        int bits = -1;
        if (address && slash != std::string::npos && slash + 1 < text.size()) {
            const char* first = text.data() + slash + 1;
            const char* last = text.data() + text.size();
            auto [end, ec] = std::from_chars(first, last, bits);
            if (ec != std::errc() || end != last) bits = -1;
        }
        const int width = address && address->v4 ? 32 : 128;
        if (!address || bits < 0 || bits > width) {
            return Error{"invalid CIDR block \"" + text + "\""};
        }
        // The 96 bits of the mapped prefix come on top: "/8" becomes 104.
        out.blocks_.push_back({address->bytes, address->v4 ? bits + 96 : bits});
    }
    return out;
}

bool Networks::Contains(const std::string& address) const {
    auto a = ParseAddress(address);
    if (!a) return false;
    for (const auto& block : blocks_) {
        if (PrefixMatches(a->bytes, block.prefix, block.bits)) return true;
    }
    return false;
}

}  // namespace rowferry::http::auth
