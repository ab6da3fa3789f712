// One configuration format reader (ROWFERRY_FUZZ_FORMAT) on any bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "service/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cfg = rowferry::service::config;
    std::map<std::string, cfg::Value> out;
    (void)cfg::ParseFormat(ROWFERRY_FUZZ_FORMAT,
                           std::string(reinterpret_cast<const char*>(data), size), out);
    return 0;
}
