#pragma once
// The meter of one template execution: it counts steps, nesting and time, and
// refuses values and output larger than the budget allows.
//
// The executor installs a meter for the thread it runs on; functions and value
// formatting deep inside an execution reach it through Bytes() without it
// being passed down every call. Going over the budget throws
// Exceeded, which the executor turns into its execution error. Outside an
// execution (the parser formats constants too) these calls do nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/template.h"
#include "template/value.h"

namespace rowferry::tmpl::budget {

struct Exceeded {
    std::string message;
};

class Meter {
  public:
    // Installs this meter for the calling thread until it is destroyed.
    explicit Meter(const Budget& budget);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Counts a step; also checks the time now and then.
    void Step();
    // Refuses a value (or whatever `what` names) of `n` bytes beyond the limit.
    void Bytes(size_t n, std::string_view what = "value") const;
    // Refuses a value larger or more deeply nested than the budget allows.
    void Fits(const Json& j) const;
    // One level deeper into control structures, pipelines and template calls.
    void Enter();
    void Leave() { --depth_; }

  private:
    Budget budget_;
    std::chrono::steady_clock::time_point deadline_;
    int64_t steps_ = 0;
    int depth_ = 0;
    Meter* previous_;
};

// The most levels of nesting (control structures, parenthesized pipelines and
// template calls together) an execution may go down.
constexpr int kMaxDepth = 1000;
// The most levels a value made by a template may nest.
constexpr int kMaxValueDepth = 1000;

// Refuses a value of `n` bytes in the execution running on this thread.
void Bytes(size_t n);

}  // namespace rowferry::tmpl::budget
