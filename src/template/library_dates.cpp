// The date functions of the library.

#include "template/library.h"

#include "template/datetime.h"

namespace rowferry::tmpl::library {

namespace {

// A time argument: a time, or whole seconds since 1970; anything else is now.
Time DateArg(const Value& v) {
    if (v.is_time()) return v.time();
    // Only integers count as seconds; a float such as 5.0 or a text falls through to the current
    // time.
    if (v.json().is_number_integer())
        return InZone(Time{v.json().get<int64_t>(), 0, 0, "UTC"}, "Local");
    return Now();
}

R NowFn(const Args&) {
    return Value(Now());
}
R Date(const Args& a) {
    STR(layout, 0);
    return Str(FormatTime(InZone(DateArg(a[1]), "Local"), layout));
}
R DateInZone(const Args& a) {
    STR(layout, 0);
    STR(zone, 2);
    return Str(FormatTime(InZone(DateArg(a[1]), zone), layout));
}
R UnixEpoch(const Args& a) {
    if (!a[0].is_time()) return WrongType(a[0], "time.Time");
    return Str(std::to_string(a[0].time().sec));
}
R DateModify(const Args& a) {
    STR(change, 0);
    if (!a[1].is_time()) return WrongType(a[1], "time.Time");
    Time t = a[1].time();
    auto d = ParseDuration(change);
    // A change that does not parse leaves the time as it was, without an error.
    if (!d) return Value(t);
    // Division truncates towards zero, so the remainder has the sign of the duration and at most
    // one second is carried or borrowed. For 0.2 s and a change of -1.5 s, `ns` is -300000000, the
    // seconds drop by 1 + 1, and the last step turns `ns` into 700000000.
    int64_t ns = static_cast<int64_t>(t.nsec) + *d % 1000000000;
    int64_t sec = t.sec + *d / 1000000000 + (ns >= 1000000000 ? 1 : ns < 0 ? -1 : 0);
    ns = (ns % 1000000000 + 1000000000) % 1000000000;
    std::string zone = t.zone;
    Time moved{sec, static_cast<int32_t>(ns), t.offset, t.zone};
    // The zone's offset may differ at the new instant.
    Time local = InZone(moved, "Local");
    // The local form, with its offset looked up anew, is used only if its zone name matches the
    // original; otherwise the time keeps its old zone and offset.
    if (local.zone == zone) return Value(local);
    return Value(moved);
}
R ToDate(const Args& a) {
    STR(layout, 0);
    STR(text, 1);
    // Text that does not fit the layout gives the zero time, not an error.
    return Value(ParseTime(layout, text, "Local").value_or(ZeroTime()));
}

}  // namespace

void AddDates(FunctionTable& table) {
    table.insert({{"now", {NowFn, 0, 0}},
                  {"date", {Date, 2, 2}},
                  {"dateInZone", {DateInZone, 3, 3}},
                  {"unixEpoch", {UnixEpoch, 1, 1}},
                  {"dateModify", {DateModify, 2, 2}},
                  {"toDate", {ToDate, 2, 2}}});
}

}  // namespace rowferry::tmpl::library
