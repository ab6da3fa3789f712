// Execution of parsed templates, after Go's text/template: a walk over the tree
// with dot, a stack of variables and the output. A failure unwinds the walk as
// an ExecError that Execute turns into an error value; it never leaves Execute.
// Every node walked, loop turn and function call is a step of the budget's
// meter; going over the budget or out of memory fails the same way.

#include "template/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "template/budget.h"
#include "template/escape.h"
#include "template/functions.h"
#include "template/print.h"
#include "template/tree.h"

namespace rowferry::tmpl {

using namespace tree;

// Filled once by Parse and then held by shared_ptr; an execution reads it through const
// references.
struct Template::Set {
    TreeSet trees;
};

namespace {

// Not derived from std::exception, and not caught by State::Run, so an error raised in a nested
// template passes through the outer Run calls with its message unchanged.
struct ExecError {
    std::string message;
};

// What a walked node asks of its surroundings. Break and Continue pass up through lists, if and
// with until WalkRange consumes them.
enum class Flow { Normal, Break, Continue };

// The arguments of a time method: its name, arguments and the time.
Result<Value> TimeMethod(const Time& t, const std::string& name, const Args& args) {
    auto want = [&](size_t n) -> Status {
        if (args.size() != n) {
            return Fail(
                fmt::format("wrong number of args for {}: want {} got {}", name, n, args.size()));
        }
        return std::nullopt;
    };
    // Format is the one method here that takes an argument, so it is settled before the check for
    // none below.
    if (name == "Format") {
        if (auto st = want(1)) return *st;
        if (!args[0].json().is_string()) {
            return Error{"wrong type for value; expected string; got " + TypeName(args[0])};
        }
        return Value(Json(FormatTime(t, args[0].json().get<std::string>())));
    }
    // Runs before the name is known to be valid: an unknown method called with one argument fails
    // with "want 0 got 1", not with "can't evaluate field".
    if (auto st = want(0)) return Error{st->message};
    // The calendar fields are read back from formatted text. The layout is Go's reference time, so
    // 15 stands for the hour, 4 for the minute and 002 for the day of the year; its order must
    // match the sscanf below.
    std::string civil = FormatTime(t, "2006 1 2 15 4 5 002 Monday January");
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, yday = 0;
    char weekday[16] = {}, monthName[16] = {};
    // %15s leaves room for the closing NUL in the 16-byte arrays.
    std::sscanf(civil.c_str(), "%d %d %d %d %d %d %d %15s %15s", &year, &month, &day, &hour,
                &minute, &second, &yday, weekday, monthName);
    if (name == "Unix") return Value(Json(t.sec));
    // The division drops what is below a millisecond: 2 s and 345678901 ns give 2345.
    if (name == "UnixMilli") return Value(Json(t.sec * 1000 + t.nsec / 1000000));
    if (name == "UnixNano") return Value(Json(t.sec * 1000000000 + t.nsec));
    if (name == "Year") return Value(Json(year));
    if (name == "Month") return Value(Json(std::string(monthName)));
    if (name == "Day") return Value(Json(day));
    if (name == "Hour") return Value(Json(hour));
    if (name == "Minute") return Value(Json(minute));
    if (name == "Second") return Value(Json(second));
    if (name == "Nanosecond") return Value(Json(t.nsec));
    if (name == "YearDay") return Value(Json(yday));
    if (name == "Weekday") return Value(Json(std::string(weekday)));
    if (name == "UTC") return Value(InZone(t, "UTC"));
    if (name == "Local") return Value(InZone(t, "Local"));
    if (name == "String") return Value(Json(FormatValue(Value(t))));
    return Error{fmt::format("can't evaluate field {} in type time.Time", name)};
}

// Runs one tree. A nested template gets a State of its own, with its own variables, but shares the
// output and the meter, so the limits cover the whole execution. The references must outlive the
// object.
class State {
  public:
    State(const TreeSet& set, const Tree* tree, std::string& out, budget::Meter& meter)
        : set_(set), tree_(tree), out_(out), meter_(meter) {}

    // Failures of the budget, here or in a function or formatting below, are
    // reported at the node being run.
    void Run(const Value& dot) {
        // "$" lies at the bottom of the stack. Marks are taken after this push, so Pop does not
        // remove it.
        vars_.push_back({"$", dot});
        try {
            Walk(dot, tree_->root.get());
        } catch (const budget::Exceeded& e) {
            Errorf(e.message);
        } catch (const std::bad_alloc&) {
            // Errorf builds strings and may itself run out of memory; Execute catches that second
            // bad_alloc.
            Errorf("out of memory");
        } catch (const std::length_error&) {
            // The standard containers throw length_error when asked to grow past their maximum
            // size.
            Errorf("out of memory");
        }
    }

  private:
    [[noreturn]] void Errorf(const std::string& msg) {
        // No node has been visited yet, so the template's name is the whole context.
        if (node_ == nullptr) {
            throw ExecError{fmt::format("template: {}: {}", tree_->name, msg)};
        }
        std::string context = node_->String();
        // Counts bytes: a node text of 25 bytes is shown as its first 20 and "...".
        if (context.size() > 20) context = context.substr(0, 20) + "...";
        throw ExecError{fmt::format("template: {}: executing {} at <{}>: {}",
                                    Location(*tree_, node_->pos), Quote(tree_->name), context,
                                    msg)};
    }
    // Sets the node that Errorf blames. Evaluating a subexpression moves it, so callers set it
    // again before a step of their own that can fail.
    void At(const Node* n) { node_ = n; }

    // One level of nesting for the life of the object.
    class Level {
      public:
        explicit Level(budget::Meter& m) : m_(m) { m_.Enter(); }
        // Runs as well when an exception unwinds the scope, which keeps Enter and Leave paired.
        ~Level() { m_.Leave(); }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

      private:
        budget::Meter& m_;
    };

    // ---- variables ----
    size_t Mark() const { return vars_.size(); }
    // Drops the variables pushed since the mark was taken. The mark must not exceed the current
    // size, or resize would add empty entries.
    void Pop(size_t mark) { vars_.resize(mark); }
    // Searches from the newest entry, so an inner declaration shadows an outer one of the same
    // name, and an assignment changes the innermost.
    void SetVar(const std::string& name, const Value& v) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->first == name) {
                it->second = v;
                return;
            }
        }
        Errorf("undefined variable: " + name);
    }
    // Counts from the top, 1 being the newest entry. There is no bounds check: at least n
    // variables must have been pushed.
    void SetTopVar(size_t n, const Value& v) { vars_[vars_.size() - n].second = v; }
    Value VarValue(const std::string& name) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->first == name) return it->second;
        }
        Errorf("undefined variable: " + name);
    }

    // ---- statements ----
    Flow Walk(const Value& dot, const Node* n) {
        At(n);
        // A list costs nothing itself, since its children are charged one by one.
        if (n->kind != Kind::List) meter_.Step();
        switch (n->kind) {
            case Kind::List:
                for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
                    Flow f = Walk(dot, c.get());
                    // A break or continue skips the remaining siblings and is handed to the
                    // caller.
                    if (f != Flow::Normal) return f;
                }
                return Flow::Normal;
            case Kind::Text:
                out_ += static_cast<const TextNode*>(n)->text;
                // The meter is given the total output size, not the size of this piece; nested
                // templates append to the same string.
                meter_.Bytes(out_.size(), "output");
                return Flow::Normal;
            case Kind::Action: {
                const auto* a = static_cast<const ActionNode*>(n);
                Value v = EvalPipeline(dot, a->pipe.get());
                // A pipeline that declares or assigns, such as {{$x := 1}}, prints nothing.
                if (a->pipe->decl.empty()) Print(v, !EndsWithHtml(*a->pipe));
                return Flow::Normal;
            }
            case Kind::If:
            case Kind::With:
                return WalkIfOrWith(dot, static_cast<const BranchNode*>(n));
            case Kind::Range:
                return WalkRange(dot, static_cast<const BranchNode*>(n));
            case Kind::Template:
                WalkTemplate(dot, static_cast<const TemplateNode*>(n));
                return Flow::Normal;
            case Kind::Break:
                return Flow::Break;
            case Kind::Continue:
                return Flow::Continue;
            default:
                Errorf("unknown node: " + n->String());
        }
    }

    // A pipeline that ends in html has escaped its value already.
    static bool EndsWithHtml(const PipeNode& p) {
        // Looks at the last command alone: ".A | html" is printed as it is, while "html .A |
        // upper" is escaped when printed.
        const auto& first = p.cmds.back()->args.front();
        return first->kind == Kind::Identifier &&
               static_cast<const IdentifierNode*>(first.get())->ident == "html";
    }

    void Print(const Value& v, bool escape) {
        if (v.is_nil()) {
            // Bypasses the escaping below, so the angle brackets reach the output literally.
            out_ += "<no value>";
            return;
        }
        std::string s = FormatValue(v);
        out_ += escape ? HtmlEscape(s) : s;
        meter_.Bytes(out_.size(), "output");
    }

    Flow WalkIfOrWith(const Value& dot, const BranchNode* n) {
        Level level(meter_);
        // Taken before the pipeline runs, so $x in {{with $x := .A}} lives through either branch
        // and is dropped at the end.
        size_t mark = Mark();
        Value v = EvalPipeline(dot, n->pipe.get());
        Flow f = Flow::Normal;
        if (Truth(v)) {
            // With makes the value the new dot for its main list; the else list keeps the outer
            // dot.
            f = Walk(n->kind == Kind::With ? v : dot, n->list.get());
        } else if (n->elseList) {
            f = Walk(dot, n->elseList.get());
        }
        Pop(mark);
        return f;
    }

    Flow WalkRange(const Value& dot, const BranchNode* n) {
        Level level(meter_);
        // Two marks are needed: this one lies below the loop variables and clears them at the end,
        // while the one taken after the pipeline lies above them and clears what a turn's body
        // declared.
        size_t outer = Mark();
        Value v = EvalPipeline(dot, n->pipe.get());
        const PipeNode& p = *n->pipe;
        size_t mark = Mark();
        auto once = [&](const Value& index, const Value& elem) {
            // The body of the previous turn moved the current node; a meter failure must be
            // reported at the range.
            At(n);
            meter_.Step();
            if (!p.decl.empty()) {
                if (p.isAssign) {
                    // With two names the first gets the index and the second the element; a single
                    // name gets the element.
                    SetVar(p.decl[0], p.decl.size() > 1 ? index : elem);
                } else {
                    // For "$i, $e := .L" EvalPipeline pushed $i and then $e, both holding the
                    // whole list. So the element goes to the top entry and the index to the one
                    // below.
                    SetTopVar(1, elem);
                }
            }
            if (p.decl.size() > 1) {
                if (p.isAssign) {
                    SetVar(p.decl[1], elem);
                } else {
                    SetTopVar(2, index);
                }
            }
            Flow f = Walk(elem, n->list.get());
            // Pops to the same height after a break or continue too, so the next turn finds the
            // loop variables on top.
            Pop(mark);
            return f;
        };
        bool any = false;
        const Json& j = v.json();
        if (v.is_time()) {
            At(n);
            Errorf("range can't iterate over " + FormatValue(v));
        } else if (j.is_array()) {
            for (size_t i = 0; i < j.size(); ++i) {
                any = true;
                // Break is the one result tested; after Continue the loop simply takes its next
                // turn.
                if (once(Value(Json(static_cast<int64_t>(i))), v.Child(j[i])) == Flow::Break) break;
            }
        } else if (j.is_object()) {
            for (const auto& [k, e] : j.items()) {
                any = true;
                // For a map the key takes the place of the index.
                if (once(Value(Json(k)), v.Child(e)) == Flow::Break) break;
            }
        } else if (j.is_number_integer()) {
            if (p.decl.size() > 1) {
                At(n);
                Errorf("can't use " + FormatValue(v) + " to iterate over more than one variable");
            }
            // Range over 3 gives 0, 1 and 2; zero or a negative number gives no turn. The counter
            // serves as both index and element, hence also as dot.
            for (int64_t i = 0; i < j.get<int64_t>(); ++i) {
                any = true;
                Value iv{Json(i)};
                if (once(iv, iv) == Flow::Break) break;
            }
        } else if (!j.is_null()) {
            At(n);
            Errorf("range can't iterate over " + FormatValue(v));
        }
        Flow f = Flow::Normal;
        // Reached without a turn for an empty list or map, null, or an integer below 1. A break
        // inside the else list belongs to an enclosing range, so its result is returned.
        if (!any && n->elseList) f = Walk(dot, n->elseList.get());
        Pop(outer);
        return f;
    }

    void WalkTemplate(const Value& dot, const TemplateNode* n) {
        auto it = set_.find(n->name);
        if (it == set_.end()) Errorf("template " + Quote(n->name) + " not defined");
        // Evaluated here, with the caller's variables. The called template sees just its own "$",
        // set to this value, or to an empty Value when no pipeline was given.
        Value newDot = n->pipe ? EvalPipeline(dot, n->pipe.get()) : Value();
        At(n);
        // Templates can call themselves, so a call counts as nesting and falls under the meter's
        // depth.
        Level level(meter_);
        State s(set_, it->second.get(), out_, meter_);
        s.Run(newDot);
    }

    // ---- pipelines ----
    Value EvalPipeline(const Value& dot, const PipeNode* p) {
        At(p);
        Level level(meter_);
        // An optional, so that "no earlier command" differs from an earlier command whose result
        // was nil.
        std::optional<Value> final;
        // Each result becomes the last argument of the next command: in .A | printf "%s" the value
        // of .A follows the format.
        for (const auto& c : p->cmds) final = EvalCommand(dot, c.get(), final);
        Value v = final.value_or(Value());
        // Each declared name gets the whole value; WalkRange then replaces it on every turn. Names
        // pushed here stay on the stack after the return, and the enclosing if, with, range or
        // template ends their life.
        for (const auto& name : p->decl) {
            if (p->isAssign) {
                SetVar(name, v);
            } else {
                vars_.push_back({name, v});
            }
        }
        return v;
    }

    void NotAFunction(const std::vector<NodePtr>& args, const std::optional<Value>& final) {
        // args[0] is the operand itself, so arguments exist from size 2 on, or when a value was
        // piped in.
        if (args.size() > 1 || final)
            Errorf("can't give argument to non-function " + args[0]->String());
    }

    Value EvalCommand(const Value& dot, const CommandNode* cmd, const std::optional<Value>& final) {
        const Node* first = cmd->args[0].get();
        // This switch takes the kinds that may accept arguments or need evaluation of their own.
        // Plain operands fall through to the second switch, after arguments to them have been
        // refused.
        switch (first->kind) {
            case Kind::Field: {
                const auto* f = static_cast<const FieldNode*>(first);
                return EvalFieldChain(dot, dot, f, f->ident, cmd->args, final);
            }
            case Kind::Chain:
                return EvalChain(dot, static_cast<const ChainNode*>(first), cmd->args, final);
            case Kind::Identifier:
                return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, cmd->args,
                                    final);
            case Kind::Pipe:
                NotAFunction(cmd->args, final);
                return EvalPipeline(dot, static_cast<const PipeNode*>(first));
            case Kind::Variable:
                return EvalVariable(dot, static_cast<const VariableNode*>(first), cmd->args, final);
            default:
                break;
        }
        At(first);
        NotAFunction(cmd->args, final);
        switch (first->kind) {
            case Kind::Bool:
                return Value(Json(static_cast<const BoolNode*>(first)->value));
            case Kind::Dot:
                return dot;
            case Kind::Nil:
                Errorf("nil is not a command");
            case Kind::Number:
                return static_cast<const NumberNode*>(first)->value;
            case Kind::String:
                return Value(Json(static_cast<const StringNode*>(first)->text));
            default:
                Errorf("can't evaluate command " + Quote(first->String()));
        }
    }

    // Evaluates one operand in argument position, where it has no arguments of its own: fields,
    // variables and functions get an empty list. Unlike in EvalCommand, nil is accepted here.
    Value EvalArg(const Value& dot, const Node* n) {
        At(n);
        switch (n->kind) {
            case Kind::Dot:
                return dot;
            case Kind::Nil:
                return Value(Json(nullptr));
            case Kind::Field: {
                const auto* f = static_cast<const FieldNode*>(n);
                return EvalFieldChain(dot, dot, f, f->ident, {}, std::nullopt);
            }
            case Kind::Variable:
                return EvalVariable(dot, static_cast<const VariableNode*>(n), {}, std::nullopt);
            case Kind::Pipe:
                return EvalPipeline(dot, static_cast<const PipeNode*>(n));
            case Kind::Identifier:
                // There is no command node for a bare function name, so EvalFunction reports
                // errors at the identifier.
                return EvalFunction(dot, static_cast<const IdentifierNode*>(n), nullptr, {},
                                    std::nullopt);
            case Kind::Chain:
                return EvalChain(dot, static_cast<const ChainNode*>(n), {}, std::nullopt);
            case Kind::Bool:
                return Value(Json(static_cast<const BoolNode*>(n)->value));
            case Kind::Number:
                return static_cast<const NumberNode*>(n)->value;
            case Kind::String:
                return Value(Json(static_cast<const StringNode*>(n)->text));
            default:
                Errorf("can't handle " + n->String() + " for arg");
        }
    }

    Value EvalVariable(const Value& dot, const VariableNode* v, const std::vector<NodePtr>& args,
                       const std::optional<Value>& final) {
        At(v);
        Value value = VarValue(v->ident[0]);
        if (v->ident.size() == 1) {
            if (!args.empty()) NotAFunction(args, final);
            return value;
        }
        // In $x.A.B the first element names the variable and the remaining ones are fields looked
        // up from its value.
        std::vector<std::string> rest(v->ident.begin() + 1, v->ident.end());
        return EvalFieldChain(dot, value, v, rest, args, final);
    }

    Value EvalChain(const Value& dot, const ChainNode* c, const std::vector<NodePtr>& args,
                    const std::optional<Value>& final) {
        // For (index .L 0).Name the parenthesised part is evaluated first and then serves as the
        // receiver of Name.
        Value base = EvalArg(dot, c->node.get());
        At(c);
        return EvalFieldChain(dot, base, c, c->field, args, final);
    }

    Value EvalFieldChain(const Value& dot, Value receiver, const Node* n,
                         const std::vector<std::string>& ident, const std::vector<NodePtr>& args,
                         const std::optional<Value>& final) {
        // Arguments go to the last name alone: in ".A.B 1" A is looked up without any and B
        // receives 1. The list of names must not be empty.
        for (size_t i = 0; i + 1 < ident.size(); ++i) {
            receiver = EvalField(dot, ident[i], n, {}, std::nullopt, receiver);
        }
        return EvalField(dot, ident.back(), n, args, final, receiver);
    }

    Value EvalField(const Value& dot, const std::string& name, const Node* n,
                    const std::vector<NodePtr>& args, const std::optional<Value>& final,
                    const Value& receiver) {
        At(n);
        bool hasArgs = args.size() > 1 || final.has_value();
        if (receiver.is_time()) {
            Args argv;
            for (size_t i = 1; i < args.size(); ++i) argv.push_back(EvalArg(dot, args[i].get()));
            if (final) argv.push_back(*final);
            // Evaluating the arguments moved the current node.
            At(n);
            auto r = TimeMethod(receiver.time(), name, argv);
            if (!r) Errorf(r.error().message);
            return *r;
        }
        // Comes before the check for arguments, so a field of nil gives an empty Value even when
        // arguments were written, and they are not evaluated.
        if (receiver.is_nil()) return Value();
        const Json& j = receiver.json();
        if (j.is_object()) {
            if (hasArgs) Errorf(name + " is not a method but has arguments");
            auto it = j.find(name);
            // A missing key is not an error; it gives an empty Value.
            if (it == j.end()) return Value();
            return receiver.Child(*it);
        }
        Errorf(fmt::format("can't evaluate field {} in type {}", name, TypeName(receiver)));
    }

    Value EvalFunction(const Value& dot, const IdentifierNode* id, const CommandNode* cmd,
                       const std::vector<NodePtr>& args, const std::optional<Value>& final) {
        At(id);
        const std::string& name = id->ident;
        const Function* fn = FindFunction(name);
        if (fn == nullptr) Errorf(fmt::format("{} is not a defined function", Quote(name)));
        // args[0] is the function's name: "x | f a b" has three entries and a piped value, which
        // makes three arguments.
        size_t given = (args.empty() ? 0 : args.size() - 1) + (final ? 1 : 0);
        auto min = static_cast<size_t>(fn->minArgs);
        if (given < min || (fn->maxArgs >= 0 && given > static_cast<size_t>(fn->maxArgs))) {
            // Blames the whole command, so the message shows the arguments as well as the name.
            if (cmd != nullptr) At(cmd);
            if (fn->maxArgs == fn->minArgs) {
                Errorf(
                    fmt::format("wrong number of args for {}: want {} got {}", name, min, given));
            }
            Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, min,
                               given));
        }
        if (fn->call == nullptr) {  // and, or: stop at the first argument that decides
            bool isOr = name == "or";
            Value v;
            for (size_t i = 1; i < args.size(); ++i) {
                v = EvalArg(dot, args[i].get());
                // "and 1 0 $x" returns 0 without evaluating $x; "or 0 2 $x" returns 2 the same
                // way. If no argument decides, v keeps the last one.
                if (Truth(v) == isOr) return v;
            }
            // The piped value comes last, so it is the result whatever its truth and needs no
            // test.
            if (final) v = *final;
            return v;
        }
        Args argv;
        for (size_t i = 1; i < args.size(); ++i) argv.push_back(EvalArg(dot, args[i].get()));
        if (final) argv.push_back(*final);
        At(cmd != nullptr ? static_cast<const Node*>(cmd) : id);
        auto r = Call(name, *fn, argv);
        // Functions report failure as a value; here it becomes an ExecError that names the
        // function.
        if (!r) Errorf(fmt::format("error calling {}: {}", name, r.error().message));
        // set and unset change the dict a variable holds: "$_ := set $d k v".
        if ((name == "set" || name == "unset") && args.size() > 1 &&
            args[1]->kind == Kind::Variable &&
            static_cast<const VariableNode*>(args[1].get())->ident.size() == 1) {
            // Applies to a plain variable written as the first argument. A path such as $d.sub, or
            // a dict that was piped in, is not stored back.
            SetVar(static_cast<const VariableNode*>(args[1].get())->ident[0], *r);
        }
        return *r;
    }

    // A function's result, and any value it made on the way, must fit the
    // budget; what it passes on of its arguments has been counted already.
    Result<Value> Call(const std::string& name, const Function& fn, const Args& argv) {
        // Outside the try, so running out of steps is reported without the "error calling" prefix.
        meter_.Step();
        try {
            auto r = fn.call(argv);
            // Failed calls, times and results sharing a tree with an argument are not measured.
            if (r && !r->is_time() && std::none_of(argv.begin(), argv.end(), [&](const Value& a) {
                    return r->SharesTree(a);
                })) {
                meter_.Fits(r->json());
            }
            return r;
        } catch (const budget::Exceeded& e) {
            // Caught here rather than in Run so that the message can name the function. Memory
            // failures go on up to Run.
            Errorf(fmt::format("error calling {}: {}", name, e.message));
        }
    }

    const TreeSet& set_;
    const Tree* tree_;
    std::string& out_;
    budget::Meter& meter_;
    const Node* node_ = nullptr;
    // Newest last. A name may occur more than once; lookups from the back find the innermost.
    std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

Result<Template> Template::Parse(const std::string& name, std::string_view text) {
    // The parser is handed a check on the same table that EvalFunction later searches.
    auto trees = tree::Parse(name, text, &IsFunction);
    if (!trees) return trees.error();
    auto set = std::make_shared<Set>();
    set->trees = std::move(*trees);
    return Template(name, std::move(set));
}

Result<std::string> Template::Execute(const Json& data, const Budget& budget) const {
    // Parse always adds the template of this name to its set.
    const Tree* tree = set_->trees.at(name_).get();
    std::string out;
    try {
        // A new meter for each execution, so one run does not use up the limits of the next.
        budget::Meter meter(budget);
        State s(set_->trees, tree, out, meter);
        s.Run(Value::Data(data));
    } catch (const ExecError& e) {
        // Output written before the failure is dropped; the caller gets the error alone.
        return Error{e.message};
    } catch (const std::bad_alloc&) {
        // Reporting at the node failed for want of memory too.
        return Error{"template: out of memory"};
    } catch (const std::exception& e) {
        // A fault of a function or of a value's conversion fails this
        // execution only, never the caller's thread.
        return Error{std::string("template: ") + e.what()};
    }
    return out;
}

}  // namespace rowferry::tmpl
