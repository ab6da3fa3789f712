#pragma once
// A set of IP networks given as CIDR blocks ("127.0.0.0/8", "::1/128"). IPv4
// addresses are held as IPv4-mapped IPv6 addresses, so that a peer seen as
// "::ffff:127.0.0.1" on a dual-stack listener matches "127.0.0.0/8".

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace rowferry::http::auth {

class Networks {
  public:
    // Fails with the first block that is not a valid CIDR block.
    static Result<Networks> Parse(const std::vector<std::string>& blocks);

    // True when `address` (an IPv4 or IPv6 literal) lies in one of the blocks.
    bool Contains(const std::string& address) const;

  private:
    struct Block {
        std::array<uint8_t, 16> prefix;
        int bits;
    };
    std::vector<Block> blocks_;
};

}  // namespace rowferry::http::auth
