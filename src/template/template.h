#pragma once
// Text templates in the {{ .Field }} pipeline syntax of Go's text/template, with
// a general-purpose function library (docs/templates.md describes both).
//
// Data are JSON values: a template reaches the members of an object as fields
// (.TagId, .Fields.t1). Every value an action prints is escaped as for HTML text;
// literal text is copied unchanged. A parsed template is immutable: any number
// of threads may execute it at once. Every execution runs within a budget of
// steps, bytes and time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "template/value.h"

namespace rowferry::tmpl {

namespace tree {
struct Tree;
}

// The limits of one execution. Going over any of them ends the execution with
// an error; so does running out of memory.
struct Budget {
    int64_t maxSteps = 1000000;               // actions, loop turns and function calls
    size_t maxBytes = 1u << 20;               // the output, and any value made on the way
    std::chrono::milliseconds timeout{1000};  // wall time

    // The settings template.maxSteps, template.maxBytes and template.timeout
    // (milliseconds), read at the first call; a value below 1 keeps the default.
    static const Budget& Configured();
};

class Template {
  public:
    // Parses `text` as the template `name`. Errors read
    // "template: NAME:LINE:COL: what is wrong".
    static Result<Template> Parse(const std::string& name, std::string_view text);

    // Runs the template with `data` as dot within `budget`. Errors read
    // "template: NAME:LINE:COL: executing \"NAME\" at <node>: what is wrong".
    Result<std::string> Execute(const Json& data,
                                const Budget& budget = Budget::Configured()) const;

    const std::string& Name() const { return name_; }

  private:
    struct Set;
    Template(std::string name, std::shared_ptr<const Set> set)
        : name_(std::move(name)), set_(std::move(set)) {}
    std::string name_;
    std::shared_ptr<const Set> set_;
};

}  // namespace rowferry::tmpl
