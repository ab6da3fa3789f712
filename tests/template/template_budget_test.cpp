// Templates that loop, recurse or grow without end fail with an execution error
// within their budget, and the next execution runs normally.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "template/template.h"

namespace rowferry::tmpl {
namespace {

using namespace std::chrono_literals;

std::string Render(const std::string& text, const Budget& budget = Budget::Configured()) {
    auto t = Template::Parse("gw", text);
    if (!t) return "PARSE: " + t.error().message;
    auto out = t->Execute(Json::parse(R"({"Uid":"u1","Fields":{"t1":21.5}})"), budget);
    if (!out) return "EXEC: " + out.error().message;
    return *out;
}

// A normal template renders as ever after a failed one.
void ExpectNextRendersFine() {
    EXPECT_EQ(Render(R"({"uid":"{{.Uid}}","t1":{{.Fields.t1}}})"), R"({"uid":"u1","t1":21.5})");
}

struct Runaway {
    const char* text;
    const char* want;  // the end of the execution error
};

TEST(TemplateBudget, RunawayTemplatesFailWithAnExecutionError) {
    const Runaway cases[] = {
        // A huge list is refused before it is made.
        {"{{range until 100000000}}{{.}}{{end}}",
         "at <until 100000000>: error calling until: value of more than 1048576 bytes "
         "(template.maxBytes)"},
        {"{{range 1000000000000}}{{end}}", "exceeded 1000000 steps (template.maxSteps)"},
        {"{{range until 10000}}{{range until 10000}}{{end}}{{end}}",
         "exceeded 1000000 steps (template.maxSteps)"},
        {R"({{$s := "ab"}}{{range until 100}}{{$s = print $s $s}}{{end}})",
         "error calling print: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{range until 60000}}{{printf "%1000d" .}}{{end}})",
         "output of more than 1048576 bytes (template.maxBytes)"},
        {R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})",
         "exceeded maximum template depth (1000)"},
        {R"({{define "t"}}{{if gt . 0}}{{template "t" (sub . 1)}}{{template "t" (sub . 1)}})"
         R"({{end}}{{end}}{{template "t" 40}})",
         "exceeded 1000000 steps (template.maxSteps)"},
        {R"({{repeat 1000000000 "x"}})",
         "error calling repeat: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{repeat 2000 "x" | repeat 1000}})",
         "error calling repeat: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{$d := dict}}{{range until 5000}}{{$d = dict "a" $d}}{{end}}{{len $d}})",
         "error calling dict: value nested more than 1000 deep"},
        {R"({{$e := repeat 1000 "x"}}{{$l := list}}{{range 100000}}{{$l = append $l $e}}{{end}})",
         "error calling append: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{$s := repeat 500000 "ab"}}{{replace "a" $s $s}})",
         "error calling replace: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{$s := repeat 500000 "a"}}{{splitList "" $s | join $s}})",
         "value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{indent 1000000 (repeat 1000 "\n")}})",
         "error calling indent: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{printf "%1000000v" (until 1000)}})",
         "error calling printf: value of more than 1048576 bytes (template.maxBytes)"},
        {R"({{$l := list}}{{range until 20000}}{{$l = list $l}}{{end}})",
         "error calling list: value nested more than 1000 deep"},
    };
    // The default limits, but time enough that a busy machine does not end a case
    // by its wall time before its own limit does (WallTimeEndsALongExecution).
    Budget budget;
    budget.timeout = 60s;
    for (const auto& c : cases) {
        std::string got = Render(c.text, budget);
        EXPECT_EQ(got.rfind("EXEC: template: ", 0), 0u) << c.text << "\n got: " << got;
        EXPECT_TRUE(got.size() >= strlen(c.want) &&
                    got.compare(got.size() - strlen(c.want), std::string::npos, c.want) == 0)
            << c.text << "\n got: " << got;
        ExpectNextRendersFine();
    }
}

TEST(TemplateBudget, WallTimeEndsALongExecution) {
    Budget budget;
    budget.maxSteps = INT64_MAX;
    budget.timeout = 50ms;
    EXPECT_EQ(Render("{{range 1000000000000}}{{end}}", budget),
              "EXEC: template: gw:1:3: executing \"gw\" at <{{range 100000000000...>: took "
              "longer than 50 ms (template.timeout)");
    ExpectNextRendersFine();
}

TEST(TemplateBudget, LimitsAreTheBudgetGiven) {
    Budget budget;
    // A step is each action, text and control structure, loop turn and function call.
    budget.maxSteps = 10;
    EXPECT_EQ(Render("{{range 4}}{{.}}{{end}}", budget), "0123");
    EXPECT_EQ(Render("{{range 5}}{{.}}{{end}}", budget),
              "EXEC: template: gw:1:14: executing \"gw\" at <{{.}}>: exceeded 10 steps "
              "(template.maxSteps)");
    budget = Budget{};
    budget.maxBytes = 16;
    EXPECT_EQ(Render("0123456789abcdef", budget), "0123456789abcdef");
    EXPECT_EQ(Render("0123456789abcdef{{.Uid}}", budget),
              "EXEC: template: gw:1:19: executing \"gw\" at <.Uid>: output of more than 16 "
              "bytes (template.maxBytes)");
    // The data given are not counted as values made by the template.
    EXPECT_EQ(Render("{{with .Fields}}{{len .}}{{end}}", budget), "1");
}

TEST(TemplateBudget, RunningOutOfMemoryIsAnExecutionError) {
    Budget budget;
    budget.maxBytes = SIZE_MAX;
    // More than the address space holds: the allocation fails at once.
    EXPECT_EQ(Render(R"({{repeat 281474976710656 "x"}})", budget),
              "EXEC: template: gw:1:3: executing \"gw\" at <repeat 2814749767106...>: out of "
              "memory");
    ExpectNextRendersFine();
}

TEST(TemplateBudget, DeepJsonDecodesToNothing) {
    EXPECT_EQ(Render(R"({{fromJson (print (repeat 100000 "[") (repeat 100000 "]"))}})"),
              "<no value>");
    EXPECT_EQ(Render(R"({{fromJson (print (repeat 512 "[") (repeat 512 "]")) | len}})"), "1");
    EXPECT_EQ(Render(R"({{fromJson (print (repeat 513 "[") (repeat 513 "]"))}})"), "<no value>");
}

// The deepest nesting of templates and values the budget allows fits the stack
// of a thread with the default size.
TEST(TemplateBudget, DeepestNestingFitsTheStackOfAThread) {
    std::string out;
    std::jthread([&] {
        out = Render(R"({{define "d"}}{{if gt . 0}}{{with .}}{{template "d" (sub . 1)}}{{end}})"
                     R"({{else}}{{$l := list}}{{range until 990}}{{$l = list $l}}{{end}})"
                     R"({{toJson $l | len}}{{$l}}{{end}}{{end}}{{template "d" 320}})")
                  .substr(0, 10);
    }).join();
    EXPECT_EQ(out, "1982[[[[[[");
}

}  // namespace
}  // namespace rowferry::tmpl
