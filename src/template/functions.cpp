// The functions a template may call: Go's built-ins and the general-purpose
// library of string, math, date, list, dict, encoding, default and conversion
// functions, with the argument order and results templates written for that
// syntax expect. A function that builds a large value checks its size against
// the budget of the running execution before it builds it, or as it grows.

#include "template/functions.h"

#include "template/library.h"

namespace rowferry::tmpl {

namespace {

const library::FunctionTable& Table() {
    static const library::FunctionTable kTable = [] {
        library::FunctionTable t;
        library::AddBuiltins(t);
        library::AddText(t);
        library::AddNumbers(t);
        library::AddDates(t);
        library::AddCollections(t);
        return t;
    }();
    return kTable;
}

}  // namespace

const Function* FindFunction(std::string_view name) {
    auto it = Table().find(name);
    return it == Table().end() ? nullptr : &it->second;
}

bool IsFunction(std::string_view name) {
    return FindFunction(name) != nullptr;
}

bool Truth(const Value& v) {
    if (v.is_time()) return true;
    const Json& j = v.json();
    switch (j.type()) {
        case Json::value_t::boolean:
            return j.get<bool>();
        case Json::value_t::number_integer:
            return j.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return j.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return j.get<double>() != 0;
        case Json::value_t::string:
            return !j.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !j.empty();
        default:
            return false;
    }
}

}  // namespace rowferry::tmpl
