// The bounded JSON decoder on any bytes: parse, encode again, and decode into
// a realtime data message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/parse_json.h"
#include "records/data_message.h"
#include "records/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rowferry::base::model;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = ParseJson(text)) {
        (void)parsed->dump();
        auto copy = *parsed;
        (void)(copy == *parsed);
    }
    DataMessage m;
    (void)DecodeText(text, m);
    return 0;
}
