/*
 * Enforces the limits of a template execution by throwing Exceeded when one is passed.
 * Constructing a Meter makes it the thread's current one and destroying it restores the one
 * before, so nested meters must end in reverse order of creation. The free Bytes function forwards
 * to the current meter.
 */
#include "template/budget.h"

#include <fmt/format.h>

#include "base/config/config.h"

namespace rowferry::tmpl {

const Budget& Budget::Configured() {
    static const Budget kConfigured = [] {
        Budget b;
        // A setting of zero or less leaves the built-in value; settings are read at the first call
        // only.
        if (int64_t v = base::config::GetInt("template.maxSteps"); v > 0) b.maxSteps = v;
        if (int64_t v = base::config::GetInt("template.maxBytes"); v > 0) {
            b.maxBytes = static_cast<size_t>(v);
        }
        if (int64_t v = base::config::GetInt("template.timeout"); v > 0) {
            b.timeout = std::chrono::milliseconds(v);
        }
        return b;
    }();
    return kConfigured;
}

namespace budget {

namespace {

thread_local Meter* current = nullptr;

// The clock is read once every this many steps.
constexpr int64_t kStepsPerClockRead = 64;

}  // namespace

Meter::Meter(const Budget& budget)
    : budget_(budget),
      deadline_(std::chrono::steady_clock::now() + budget.timeout),
      previous_(current) {
    current = this;
}

Meter::~Meter() {
    current = previous_;
}

void Meter::Step() {
    // With maxSteps 100, step 100 passes and step 101 throws.
    if (++steps_ > budget_.maxSteps) {
        throw Exceeded{fmt::format("exceeded {} steps (template.maxSteps)", budget_.maxSteps)};
    }
    // Steps 64, 128 and so on read the clock, so an overrun is noticed at the next of these.
    if (steps_ % kStepsPerClockRead == 0 && std::chrono::steady_clock::now() > deadline_) {
        throw Exceeded{
            fmt::format("took longer than {} ms (template.timeout)", budget_.timeout.count())};
    }
}

void Meter::Bytes(size_t n, std::string_view what) const {
    if (n > budget_.maxBytes) {
        throw Exceeded{
            fmt::format("{} of more than {} bytes (template.maxBytes)", what, budget_.maxBytes)};
    }
}

void Meter::Fits(const Json& j) const {
    Extent e = Measure(j, budget_.maxBytes, kMaxValueDepth);
    // Depth is tested first, so a value measured over both limits is reported as too deep.
    if (e.depth > kMaxValueDepth) {
        throw Exceeded{fmt::format("value nested more than {} deep", kMaxValueDepth)};
    }
    Bytes(e.bytes);
}

void Meter::Enter() {
    // Level 1000 is allowed and 1001 throws, with the count already raised.
    if (++depth_ > kMaxDepth) {
        throw Exceeded{fmt::format("exceeded maximum template depth ({})", kMaxDepth)};
    }
}

void Bytes(size_t n) {
    if (current != nullptr) current->Bytes(n);
}

}  // namespace budget
}  // namespace rowferry::tmpl
