#pragma once
// The parse tree of a template and the parser that builds it.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "template/escape.h"
#include "template/value.h"

namespace rowferry::tmpl::tree {

enum class Kind {
    List,
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Break,
    Continue,  // statements
    Pipe,
    Command,
    Field,
    Chain,
    Identifier,
    Variable,
    Dot,
    Nil,
    Bool,
    Number,
    String  // operands
};

struct Node {
    Node(Kind k, size_t p) : kind(k), pos(p) {}
    virtual ~Node() = default;
    // The node as it reads in template source, for error messages.
    virtual std::string String() const = 0;
    Kind kind;
    size_t pos;  // byte offset in the source text
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
    explicit ListNode(size_t p) : Node(Kind::List, p) {}
    std::string String() const override;
    std::vector<NodePtr> nodes;
};

struct TextNode : Node {
    TextNode(size_t p, std::string t) : Node(Kind::Text, p), text(std::move(t)) {}
    std::string String() const override { return Quote(text); }
    std::string text;
};

struct CommandNode : Node {
    explicit CommandNode(size_t p) : Node(Kind::Command, p) {}
    std::string String() const override;
    std::vector<NodePtr> args;
};

struct PipeNode : Node {
    explicit PipeNode(size_t p) : Node(Kind::Pipe, p) {}
    std::string String() const override;
    bool isAssign = false;          // $x = ... rather than $x := ...
    std::vector<std::string> decl;  // declared or assigned variables
    std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
    ActionNode(size_t p, std::unique_ptr<PipeNode> pp)
        : Node(Kind::Action, p), pipe(std::move(pp)) {}
    std::string String() const override { return "{{" + pipe->String() + "}}"; }
    std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
    BranchNode(Kind k, size_t p) : Node(k, p) {}
    std::string String() const override;
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list;
    std::unique_ptr<ListNode> elseList;  // may be null
};

struct TemplateNode : Node {
    explicit TemplateNode(size_t p) : Node(Kind::Template, p) {}
    std::string String() const override;
    std::string name;
    std::unique_ptr<PipeNode> pipe;  // may be null
};

struct LoopControlNode : Node {
    using Node::Node;
    std::string String() const override {
        return kind == Kind::Break ? "{{break}}" : "{{continue}}";
    }
};

struct FieldNode : Node {
    FieldNode(size_t p, std::vector<std::string> i) : Node(Kind::Field, p), ident(std::move(i)) {}
    std::string String() const override;
    std::vector<std::string> ident;  // .A.B is {"A", "B"}
};

struct VariableNode : Node {
    VariableNode(size_t p, std::vector<std::string> i)
        : Node(Kind::Variable, p), ident(std::move(i)) {}
    std::string String() const override;
    std::vector<std::string> ident;  // $x.A is {"$x", "A"}
};

struct ChainNode : Node {
    ChainNode(size_t p, NodePtr n) : Node(Kind::Chain, p), node(std::move(n)) {}
    std::string String() const override;
    NodePtr node;
    std::vector<std::string> field;
};

struct IdentifierNode : Node {
    IdentifierNode(size_t p, std::string i) : Node(Kind::Identifier, p), ident(std::move(i)) {}
    std::string String() const override { return ident; }
    std::string ident;
};

struct DotNode : Node {
    explicit DotNode(size_t p) : Node(Kind::Dot, p) {}
    std::string String() const override { return "."; }
};

struct NilNode : Node {
    explicit NilNode(size_t p) : Node(Kind::Nil, p) {}
    std::string String() const override { return "nil"; }
};

struct BoolNode : Node {
    BoolNode(size_t p, bool b) : Node(Kind::Bool, p), value(b) {}
    std::string String() const override { return value ? "true" : "false"; }
    bool value;
};

struct NumberNode : Node {
    NumberNode(size_t p, std::string t) : Node(Kind::Number, p), text(std::move(t)) {}
    std::string String() const override { return text; }
    std::string text;
    Value value;  // an integer, or a float when the text has a fraction or exponent
};

struct StringNode : Node {
    StringNode(size_t p, std::string q, std::string t)
        : Node(Kind::String, p), quoted(std::move(q)), text(std::move(t)) {}
    std::string String() const override { return quoted; }
    std::string quoted;
    std::string text;
};

// One named template of a set: its body and the source text it was parsed from.
struct Tree {
    std::string name;
    std::shared_ptr<const std::string> source;
    std::unique_ptr<ListNode> root;
};

// "name:line:col" of a byte offset of a tree's source.
std::string Location(const Tree& t, size_t pos);

// Parses `text` as the template `name`; templates it defines are added to the
// result beside it. `isFunction` tells which identifiers name functions.
using TreeSet = std::map<std::string, std::shared_ptr<const Tree>>;
Result<TreeSet> Parse(const std::string& name, std::string_view text,
                      bool (*isFunction)(std::string_view));

}  // namespace rowferry::tmpl::tree
