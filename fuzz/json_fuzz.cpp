// The bounded JSON decoder on any bytes: parse, encode again, and decode into
// a realtime data message with the tree decoder and the direct one, which must
// agree on the message or the error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse_json.h"
#include "records/data_message.h"
#include "records/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rowferry;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = base::json::ParseJson(text)) {
        (void)parsed->dump();
        auto copy = *parsed;
        (void)(copy == *parsed);
    }
    records::DataMessage tree, direct;
    const Status want = records::DecodeText(text, tree);
    const Status got = records::DecodeDataMessage(text, direct);
    if (want.has_value() != got.has_value()) std::abort();
    if (want ? want->text() != got->text() : !(tree == direct)) std::abort();
    return 0;
}
