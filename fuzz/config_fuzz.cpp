// One configuration format reader (ROWFERRY_FUZZ_FORMAT) on any bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/config/config.h"

using namespace rowferry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cfg = rowferry::base::config;
    // A new map for each input keeps one run's values out of the next. The parse result is ignored
    // because rejecting malformed bytes is a normal outcome.
    std::map<std::string, base::config::Value> out;
    (void)base::config::ParseFormat(ROWFERRY_FUZZ_FORMAT,
                                    std::string(reinterpret_cast<const char*>(data), size), out);
    return 0;
}
