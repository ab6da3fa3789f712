/*
 * Converts object ids between bytes, 24-digit hexadecimal text and nlohmann binary values; input
 * that does not fit gives an empty optional.
 */
#include "records/object_id.h"

namespace rowferry::records {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative because 0 is itself a digit value.
    return -1;
}

}  // namespace

std::optional<ObjectID> ObjectID::FromHex(std::string_view hex) {
    Bytes bytes{};
    // Checked before the loop, whose highest index is 2 * 11 + 1 = 23.
    if (hex.size() != bytes.size() * 2) return std::nullopt;
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = HexDigit(hex[2 * i]);
        int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return ObjectID(bytes);
}

bool ObjectID::IsObjectID(const nlohmann::json& value) {
    if (!value.is_binary()) return false;
    const auto& bin = value.get_binary();
    // FromJSON relies on the size check: it copies into a 12-byte array with no bound of its own.
    return bin.has_subtype() && bin.subtype() == kSubtype && bin.size() == Bytes{}.size();
}

std::optional<ObjectID> ObjectID::FromJSON(const nlohmann::json& value) {
    if (!IsObjectID(value)) return std::nullopt;
    Bytes bytes{};
    std::copy(value.get_binary().begin(), value.get_binary().end(), bytes.begin());
    return ObjectID(bytes);
}

std::string ObjectID::Hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes_) {
        // Byte 31 gives the digits 1 and 15, "1f"; the output is lower case whichever case FromHex
        // read.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

nlohmann::json ObjectID::ToJSON() const {
    return nlohmann::json::binary(std::vector<std::uint8_t>(bytes_.begin(), bytes_.end()),
                                  kSubtype);
}

}  // namespace rowferry::records
