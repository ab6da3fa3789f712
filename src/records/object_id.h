#pragma once
// A document-store object id: 12 bytes. Inside nlohmann::json documents it is
// held as a binary value with the subtype 7 (the BSON type code of object ids).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rowferry::records {

class ObjectID {
  public:
    static constexpr std::uint8_t kSubtype = 7;
    using Bytes = std::array<std::uint8_t, 12>;

    // The id of twelve zero bytes.
    ObjectID() = default;
    explicit ObjectID(const Bytes& bytes) : bytes_(bytes) {}
    // From 24 hexadecimal digits.
    static std::optional<ObjectID> FromHex(std::string_view hex);
    // From a JSON value holding an object id.
    static std::optional<ObjectID> FromJSON(const nlohmann::json& value);
    static bool IsObjectID(const nlohmann::json& value);

    std::string Hex() const;
    nlohmann::json ToJSON() const;
    // For nlohmann::json: records with object ids encode as they decode.
    friend void to_json(nlohmann::json& j, const ObjectID& id) { j = id.ToJSON(); }
    const Bytes& bytes() const { return bytes_; }
    bool operator==(const ObjectID&) const = default;

  private:
    Bytes bytes_{};
};

}  // namespace rowferry::records
