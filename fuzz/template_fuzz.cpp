// libFuzzer target: parses the input as a template and runs it over data.
// The input is the template text, then optionally a NUL byte and a JSON
// document used as data (a realtime message when it is absent or not JSON).
// A failure to parse or run is a normal outcome; a crash, a hang or unbounded
// memory is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "template/template.h"

using namespace rowferry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    size_t nul = input.find('\0');
    std::string_view text = input.substr(0, nul);
    tmpl::Json data = tmpl::Json::parse(R"({"ModelID":"m1","NodeID":"n1","Uid":"u1",)"
                                        R"("Time":1700000000123,"InputMap":{"k":"v"},)"
                                        R"("Fields":{"t1":21.5,"t2":"on","t3":true,"t4":[1,2]}})");
    if (nul != std::string_view::npos) {
        tmpl::Json given = tmpl::Json::parse(input.substr(nul + 1), nullptr, false);
        if (!given.is_discarded()) data = tmpl::FloatNumbers(given);
    }
    auto t = tmpl::Template::Parse("fuzz", text);
    if (!t) return 0;
    // A small budget keeps each run short; the limits work the same at any size.
    tmpl::Budget budget;
    budget.maxSteps = 20000;
    budget.maxBytes = 64 << 10;
    (void)t->Execute(data, budget);
    return 0;
}
