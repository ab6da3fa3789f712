// The parser of the template language. It follows the grammar of Go's
// text/template: an action is a keyword construct or a pipeline of commands
// joined by "|".

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "template/lexer.h"
#include "template/print.h"
#include "template/tree.h"

namespace rowferry::tmpl::tree {

namespace {

// ---- literals ------------------------------------------------------------------

std::optional<std::string> Unquote(std::string_view q) {
    // `q` still has its quotes, and the first one picks the rules. Between backquotes nothing is
    // an escape and carriage returns are dropped. In the other two forms a backslash starts an
    // escape, and only the form's own quote may be escaped. Any malformed escape gives nullopt.
    std::string out;
    char quote = q[0];
    q = q.substr(1, q.size() - 2);
    if (quote == '`') {
        for (char c : q) {
            if (c != '\r') out += c;
        }
        return out;
    }
    for (size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= q.size()) return std::nullopt;
        // Reads exactly `n` hex digits after the letter at `i`. from_chars stops at the first
        // other character, so the end pointer shows whether all were digits. `i` is left on the
        // last digit, because the outer loop steps past it: for "\x41" it goes from "x" to "1".
        auto hex = [&](size_t n) -> std::optional<uint32_t> {
            if (i + n >= q.size()) return std::nullopt;
            uint32_t v = 0;
            auto r = std::from_chars(q.data() + i + 1, q.data() + i + 1 + n, v, 16);
            if (r.ptr != q.data() + i + 1 + n) return std::nullopt;
            i += n;
            return v;
        };
        switch (q[i]) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case '\\':
                out += '\\';
                break;
            case '"':
                if (quote != '"') return std::nullopt;
                out += '"';
                break;
            case '\'':
                if (quote != '\'') return std::nullopt;
                out += '\'';
                break;
            case 'x': {
                auto v = hex(2);
                if (!v) return std::nullopt;
                out += static_cast<char>(*v);
                break;
            }
            case 'u':
            case 'U': {
                auto v = hex(q[i] == 'u' ? 4 : 8);
                // Surrogates and values above 0x10FFFF are not characters and have no UTF-8 form,
                // so the literal is refused.
                if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
                out += Sprintf("%c", {Value(Json(static_cast<int64_t>(*v)))});
                break;
            }
            default: {
                // Any other escape must be three octal digits, so an unknown letter fails here as
                // well. "\101" gives 1 * 64 + 0 * 8 + 1 = 65, "A"; "\377" is the largest that fits
                // a byte and "\400" is refused.
                if (q[i] < '0' || q[i] > '7' || i + 2 >= q.size()) return std::nullopt;
                uint32_t v = 0;
                for (size_t k = 0; k < 3; ++k) {
                    if (q[i + k] < '0' || q[i + k] > '7') return std::nullopt;
                    v = v * 8 + (q[i + k] - '0');
                }
                if (v > 255) return std::nullopt;
                out += static_cast<char>(v);
                i += 2;
            }
        }
    }
    return out;
}

// The value of a number literal, as Go's constants: an int unless the text has a
// fraction or an exponent.
std::optional<Value> NumberValue(std::string text) {
    // Underscores are removed wherever they stand, so "1_000" is read as 1000.
    std::string t;
    for (char c : text) {
        if (c != '_') t += c;
    }
    bool neg = !t.empty() && t[0] == '-';
    std::string body = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
    if (body.empty()) return std::nullopt;
    int base = 10;
    std::string digits = body;
    if (body.size() > 1 && body[0] == '0') {
        char b = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
        if (b == 'x') base = 16;
        if (b == 'o') base = 8;
        if (b == 'b') base = 2;
        if (base != 10) digits = body.substr(2);
    }
    // "e" is a digit in hex, so only "p" marks a hex float: "0x1e2" is the int 482 and "0x1p4" is
    // the float 16. A hex text with a point but no "p" is taken for an int and fails at the point.
    bool hexFloat = base == 16 && digits.find_first_of("pP") != std::string::npos;
    bool isFloat = hexFloat || (base == 10 && body.find_first_of(".eE") != std::string::npos);
    if (!isFloat) {
        // A bare leading zero means octal: "017" is 15, and "08" fails because 8 is no octal
        // digit. The float test came first, so "0.5" and "01e2" stay decimal, and a lone "0" is
        // left alone.
        if (base == 10 && body.size() > 1 && body[0] == '0') {
            base = 8;
            digits = body.substr(1);
        }
        uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (digits.empty() || r.ptr != digits.data() + digits.size() || r.ec != std::errc()) {
            return std::nullopt;
        }
        // The negative range reaches one further than the positive. For -9223372036854775808 `u`
        // is 2^63; the subtraction is done unsigned, where it wraps, since negating the signed
        // value would overflow.
        if (u > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
        return Value(Json(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u)));
    }
    double d = 0;
    // from_chars takes hex floats without the "0x", so it gets `digits` for those and the whole
    // body for decimal ones.
    const std::string& num = hexFloat ? digits : body;
    auto r = std::from_chars(num.data(), num.data() + num.size(), d,
                             hexFloat ? std::chars_format::hex : std::chars_format::general);
    if (r.ptr != num.data() + num.size() || r.ec != std::errc() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return Value(Json(neg ? -d : d));
}

// ---- parser --------------------------------------------------------------------

struct ParseError {
    // A byte offset into the source. Run turns it into a line and a column once it has caught the
    // error.
    size_t pos;
    std::string message;
};

// A recursive-descent parser over tokens that are all lexed in the constructor. `at_` is the
// cursor, and a method either consumes what it accepts or puts the token back with Backup or a
// saved `at_`. Errors are thrown by Fail from any depth and caught in Run. `items_` does not
// change after construction, so a Token reference stays valid while later tokens are read.
class Parser {
  public:
    Parser(std::string name, std::shared_ptr<const std::string> src,
           bool (*isFunction)(std::string_view))
        : name_(std::move(name)), src_(std::move(src)), isFunction_(isFunction) {
        items_ = Lex(*src_);
    }

    Result<TreeSet> Run() {
        try {
            auto root = std::make_unique<ListNode>(0);
            while (Peek().type != Item::Eof) {
                if (Peek().type == Item::LeftDelim) {
                    // Telling a define from another action takes two tokens, so the cursor is
                    // saved and put back if it is not one. A define is accepted only here, at the
                    // top level; in a nested list Action has no case for it and Pipeline rejects
                    // it.
                    size_t save = at_;
                    Next();
                    if (NextNonSpace().type == Item::Define) {
                        ParseDefinition();
                        continue;
                    }
                    at_ = save;
                }
                NodePtr n = TextOrAction();
                // No list is open at this level, so an end or an else has nothing to close.
                if (IsElse(n) || IsEnd(n)) Fail(n->pos, "unexpected " + n->String());
                root->nodes.push_back(std::move(n));
            }
            // The main text is added last and under the same rule as definitions. If it is only
            // white space and the source defines a template with this same name, the definition
            // stays.
            AddTree(name_, std::move(root), 0);
        } catch (const ParseError& e) {
            // A tree without nodes, made because Location needs a name and a source.
            Tree t{name_, src_, nullptr};
            return Error{fmt::format("template: {}: {}", Location(t, e.pos), e.message)};
        }
        return std::move(set_);
    }

  private:
    // {{end}} or {{else}}: a marker that ends a list; it never reaches a tree.
    struct MarkerNode : Node {
        // Node wants a kind and there is none for markers, so Dot stands in. Markers have to be
        // told by IsEnd and IsElse, which check the type, not by `kind`.
        MarkerNode(size_t p, bool e) : Node(Kind::Dot, p), isEnd(e) {}
        std::string String() const override { return isEnd ? "{{end}}" : "{{else}}"; }
        bool isEnd;
    };
    static bool IsMarker(const NodePtr& n, bool end) {
        const auto* m = dynamic_cast<const MarkerNode*>(n.get());
        return m != nullptr && m->isEnd == end;
    }
    static bool IsEnd(const NodePtr& n) { return IsMarker(n, true); }
    static bool IsElse(const NodePtr& n) { return IsMarker(n, false); }

    [[noreturn]] void Fail(size_t pos, std::string msg) { throw ParseError{pos, std::move(msg)}; }

    // Bounds the nesting of parentheses and control structures, so that no
    // template can exhaust the stack of the parser or of the executor.
    class Nesting {
      public:
        Nesting(Parser& p, size_t pos) : p_(p) {
            // If this throws, the destructor does not run and the count stays one too high. That
            // has no effect, as the throw ends the parse. Control holds one level for its whole
            // length and Pipeline one while it reads, so both parentheses and nested bodies add
            // up.
            if (++p_.nesting_ > kMaxNesting) p_.Fail(pos, "max nesting depth exceeded");
        }
        ~Nesting() { --p_.nesting_; }

      private:
        Parser& p_;
    };
    static constexpr int kMaxNesting = 200;

    // Past the end the last token is returned again and `at_` stops at the size, so callers need
    // no bounds check, but the list must hold at least one token. An error token raises its
    // message as soon as it is read or peeked at.
    const Token& Next() {
        const Token& t = items_[std::min(at_, items_.size() - 1)];
        if (at_ < items_.size()) ++at_;
        if (t.type == Item::Error) Fail(t.pos, t.val);
        return t;
    }
    const Token& Peek() {
        const Token& t = items_[std::min(at_, items_.size() - 1)];
        if (t.type == Item::Error) Fail(t.pos, t.val);
        return t;
    }
    // Undoes one Next. After NextNonSpace it returns to the token itself, not to the spaces before
    // it.
    void Backup() { --at_; }
    const Token& NextNonSpace() {
        while (Peek().type == Item::Space) Next();
        return Next();
    }
    // Unlike Peek this moves the cursor, past any spaces. Code that has to see a space, as Command
    // does between operands, must not call it first.
    const Token& PeekNonSpace() {
        while (Peek().type == Item::Space) Next();
        return Peek();
    }
    static std::string Describe(const Token& t) {
        if (t.type == Item::Eof) return "EOF";
        // Relies on the order of the enum: the keywords come last, starting with Block.
        if (t.type >= Item::Block) return "<" + t.val + ">";
        if (t.val.size() > 10) return Quote(t.val.substr(0, 10)) + "...";
        return Quote(t.val);
    }
    [[noreturn]] void Unexpected(const Token& t, const std::string& context) {
        if (t.type == Item::Eof) Fail(t.pos, "unexpected EOF");
        Fail(t.pos, "unexpected " + Describe(t) + " in " + context);
    }
    const Token& Expect(Item type, const std::string& context) {
        const Token& t = NextNonSpace();
        if (t.type != type) Unexpected(t, context);
        return t;
    }

    // True for a list without nodes and for one with nothing but white-space text. An action makes
    // the list non-empty even if it would print nothing.
    static bool IsEmptyList(const ListNode& list) {
        return std::all_of(list.nodes.begin(), list.nodes.end(), [](const NodePtr& n) {
            auto* t = dynamic_cast<const TextNode*>(n.get());
            return t != nullptr && std::all_of(t->text.begin(), t->text.end(), IsSpace);
        });
    }

    // An empty definition never replaces another; two non-empty ones conflict.
    void AddTree(const std::string& name, std::unique_ptr<ListNode> root, size_t pos) {
        auto old = set_.find(name);
        if (old != set_.end()) {
            // The new body is dropped here even when the old one is empty too. Past this point the
            // new one has content, so it replaces an empty old one and conflicts with any other.
            if (IsEmptyList(*root)) return;
            if (!IsEmptyList(*old->second->root)) {
                Fail(pos, "multiple definition of template " + Quote(name));
            }
        }
        auto t = std::make_shared<Tree>();
        t->name = name;
        t->source = src_;
        t->root = std::move(root);
        set_[name] = std::move(t);
    }

    // The quoted name of a define, template or block clause, and where it stands.
    std::pair<std::string, size_t> ClauseName(const std::string& context) {
        const Token& t = NextNonSpace();
        if (t.type != Item::String && t.type != Item::RawString) Unexpected(t, context);
        auto name = Unquote(t.val);
        if (!name) Fail(t.pos, "bad string syntax: " + Quote(t.val));
        return {*name, t.pos};
    }

    // The body of a definition or a block up to its {{end}}: a template of its
    // own, in which only $ is declared and no range encloses it.
    void Body(const std::string& name, size_t pos, const std::string& context) {
        std::vector<std::string> saved = std::move(vars_);
        vars_ = {"$"};
        int savedDepth = rangeDepth_;
        // A {{break}} in a block inside a range is therefore an error, since the block can also be
        // run from elsewhere. The saved values are put back only on the normal path; an error ends
        // the parse.
        rangeDepth_ = 0;
        auto [list, end] = ItemList();
        if (!IsEnd(end)) Fail(end->pos, "unexpected " + end->String() + " in " + context);
        rangeDepth_ = savedDepth;
        vars_ = std::move(saved);
        AddTree(name, std::move(list), pos);
    }

    void ParseDefinition() {
        auto [name, pos] = ClauseName("define clause");
        Expect(Item::RightDelim, "define clause");
        Body(name, pos, "definition");
    }

    // Returns the nodes together with the marker that stopped them, so that each caller can decide
    // whether an else is allowed there. Running out of input is an error, because each caller
    // needs an end.
    std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
        auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
        while (PeekNonSpace().type != Item::Eof) {
            NodePtr n = TextOrAction();
            if (IsEnd(n) || IsElse(n)) return {std::move(list), std::move(n)};
            list->nodes.push_back(std::move(n));
        }
        Fail(Peek().pos, "unexpected EOF");
    }

    NodePtr TextOrAction() {
        const Token& t = NextNonSpace();
        if (t.type == Item::Text) return std::make_unique<TextNode>(t.pos, t.val);
        if (t.type == Item::LeftDelim) return Action();
        Unexpected(t, "input");
    }

    NodePtr Action() {
        // The left delimiter has been consumed. A keyword picks its own method; any other token is
        // put back and starts a pipeline.
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Item::Block:
                return BlockControl(t.pos);
            case Item::Break:
            case Item::Continue: {
                bool brk = t.type == Item::Break;
                // Counts only the ranges within the current template body, as Body sets it to 0.
                if (rangeDepth_ == 0) {
                    Fail(t.pos,
                         brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
                }
                const Token& e = NextNonSpace();
                if (e.type != Item::RightDelim) Unexpected(e, brk ? "{{break}}" : "{{continue}}");
                return std::make_unique<LoopControlNode>(brk ? Kind::Break : Kind::Continue, t.pos);
            }
            case Item::Else:
                return ElseControl(t.pos);
            case Item::End:
                Expect(Item::RightDelim, "end");
                return std::make_unique<MarkerNode>(t.pos, true);
            case Item::If:
                return Control(Kind::If, t.pos, "if");
            case Item::Range:
                return Control(Kind::Range, t.pos, "range");
            case Item::With:
                return Control(Kind::With, t.pos, "with");
            case Item::Template:
                return TemplateControl(t.pos);
            default:
                break;
        }
        Backup();
        auto pipe = Pipeline("command", Item::RightDelim);
        return std::make_unique<ActionNode>(t.pos, std::move(pipe));
    }

    NodePtr ElseControl(size_t pos) {
        // Leaves the "if" or "with" unread, and Control tells the two forms apart by it: after a
        // plain {{else}} the delimiter has been consumed and the next token cannot be a keyword.
        const Token& p = PeekNonSpace();
        if (p.type == Item::If || p.type == Item::With) {
            // "{{else if ...}}" is "{{else}}{{if ...}}...{{end}}" with one {{end}}.
            return std::make_unique<MarkerNode>(pos, false);
        }
        Expect(Item::RightDelim, "else");
        return std::make_unique<MarkerNode>(pos, false);
    }

    NodePtr Control(Kind kind, size_t pos, const std::string& context) {
        Nesting nesting(*this, pos);
        // Variables declared in the pipeline, the body or the else part are cut off again at the
        // end, back to this size.
        size_t mark = vars_.size();
        auto node = std::make_unique<BranchNode>(kind, pos);
        node->pipe = Pipeline(context, Item::RightDelim);
        // Raised after the pipeline and lowered before the else part, so a {{break}} in the else
        // of a range needs another range around it.
        if (kind == Kind::Range) ++rangeDepth_;
        auto [list, next] = ItemList();
        if (kind == Kind::Range) --rangeDepth_;
        node->list = std::move(list);
        if (IsElse(next)) {
            const Token& p = PeekNonSpace();
            if ((kind == Kind::If && p.type == Item::If) ||
                (kind == Kind::With && p.type == Item::With)) {
                const Token& kw = Next();
                node->elseList = std::make_unique<ListNode>(kw.pos);
                // The inner Control reads the one {{end}} that the whole chain shares, so this
                // level must not look for its own. Each link sits inside the one before it and
                // counts towards kMaxNesting.
                node->elseList->nodes.push_back(
                    Control(kind, kw.pos, kind == Kind::If ? "if" : "with"));
            } else {
                // Only an if continues an if and only a with continues a with; a range takes
                // neither.
                if (p.type == Item::If || p.type == Item::With) Unexpected(p, context);
                auto [elseList, end] = ItemList();
                // A second {{else}} ends up here.
                if (!IsEnd(end)) Fail(end->pos, "expected end; found " + end->String());
                node->elseList = std::move(elseList);
            }
        }
        vars_.resize(mark);
        return node;
    }

    NodePtr TemplateControl(size_t pos) {
        auto node = std::make_unique<TemplateNode>(pos);
        node->name = ClauseName("template clause").first;
        if (NextNonSpace().type != Item::RightDelim) {
            // The token belongs to the argument, so it goes back for Pipeline. Without an argument
            // `pipe` stays null, which TemplateNode::String tests.
            Backup();
            node->pipe = Pipeline("template clause", Item::RightDelim);
        }
        return node;
    }

    NodePtr BlockControl(size_t pos) {
        auto node = std::make_unique<TemplateNode>(pos);
        node->name = ClauseName("block clause").first;
        // Read before Body, while the outer variables are still in scope: the argument may use
        // them, the block's own text may not. The node that stays in place is a plain template
        // call, and the text is filed under its name.
        node->pipe = Pipeline("block clause", Item::RightDelim);
        Body(node->name, pos, "block clause");
        return node;
    }

    std::unique_ptr<PipeNode> Pipeline(const std::string& context, Item end) {
        auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
        Nesting nesting(*this, pipe->pos);
        // Variable declarations: "$x :=", "$x =", "$i, $v :=" (range only).
        if (PeekNonSpace().type == Item::Variable) {
            // "$x" may start a declaration or be the first operand. Peeking for the operator also
            // skips spaces, so going back needs the saved index, not Backup.
            size_t save = at_;
            const Token& v = Next();
            const Token& next = PeekNonSpace();
            if (next.type == Item::Declare || next.type == Item::Assign) {
                pipe->isAssign = next.type == Item::Assign;
                Next();
                pipe->decl.push_back(v.val);
                // Added before the commands are read, so the pipeline itself may already name the
                // variable. An assignment adds nothing and needs the name to exist.
                if (!pipe->isAssign) vars_.push_back(v.val);
                if (pipe->isAssign && !HasVar(v.val))
                    Fail(v.pos, "undefined variable " + Quote(v.val));
            } else if (next.type == Item::Char && next.val == ",") {
                Next();
                pipe->decl.push_back(v.val);
                vars_.push_back(v.val);
                // `context` is more than text for messages: the word "range" is what permits two
                // variables.
                if (context != "range" || pipe->decl.size() > 1) {
                    Fail(next.pos, "too many declarations in " + context);
                }
                const Token& v2 = NextNonSpace();
                if (v2.type != Item::Variable) Fail(v2.pos, "missing variable in " + context);
                const Token& op = NextNonSpace();
                if (op.type != Item::Declare && op.type != Item::Assign) Unexpected(op, context);
                pipe->isAssign = op.type == Item::Assign;
                pipe->decl.push_back(v2.val);
                if (!pipe->isAssign) vars_.push_back(v2.val);
            } else {
                at_ = save;
            }
        }
        while (true) {
            const Token& t = NextNonSpace();
            if (t.type == end) {
                // A declaration alone, as in "{{$x :=}}", has no command and fails here too.
                if (pipe->cmds.empty()) Fail(t.pos, "missing value for " + context);
                for (size_t i = 1; i < pipe->cmds.size(); ++i) {
                    // Each stage after the first receives the value piped into it, so it cannot
                    // start with a constant: in "1 | 2" the command at index 1 fails as stage 2.
                    // args[0] exists because Command refuses an empty command.
                    Kind k = pipe->cmds[i]->args[0]->kind;
                    if (k == Kind::Bool || k == Kind::Dot || k == Kind::Nil || k == Kind::Number ||
                        k == Kind::String) {
                        Fail(pipe->cmds[i]->pos,
                             "non executable command in pipeline stage " + std::to_string(i + 1));
                    }
                }
                return pipe;
            }
            switch (t.type) {
                case Item::Bool:
                case Item::CharConstant:
                case Item::Dot:
                case Item::Field:
                case Item::Identifier:
                case Item::Number:
                case Item::Nil:
                case Item::RawString:
                case Item::String:
                case Item::Variable:
                case Item::LeftParen:
                    // The token is the first operand, so it goes back before Command reads it.
                    Backup();
                    pipe->cmds.push_back(Command());
                    break;
                default:
                    Unexpected(t, context);
            }
        }
    }

    std::unique_ptr<CommandNode> Command() {
        auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
        while (true) {
            PeekNonSpace();
            if (NodePtr op = Operand()) cmd->args.push_back(std::move(op));
            // Operand has stopped at something that is not part of a term. A space leads to the
            // next operand and "|" is consumed; a closing delimiter or parenthesis goes back, as
            // Pipeline has to match it with its own end. Anything else, such as a second string
            // with no space before it, is an error.
            const Token& t = Next();
            if (t.type == Item::Space) continue;
            if (t.type == Item::RightDelim || t.type == Item::RightParen) {
                Backup();
            } else if (t.type != Item::Pipe) {
                Unexpected(t, "operand");
            }
            break;
        }
        if (cmd->args.empty()) Fail(cmd->pos, "empty command");
        return cmd;
    }

    // Peek, not PeekNonSpace, decides whether fields belong to the term: "$x.a" is one operand,
    // while "$x .a" is two.
    NodePtr Operand() {
        NodePtr node = Term();
        if (!node) return nullptr;
        if (Peek().type != Item::Field) return node;
        // Adjacent fields, each stored without its leading dot. Fields and variables take them
        // into their own path, constants refuse them, and the rest, such as a parenthesized
        // pipeline, is wrapped in a ChainNode.
        std::vector<std::string> fields;
        size_t pos = Peek().pos;
        while (Peek().type == Item::Field) fields.push_back(Next().val.substr(1));
        switch (node->kind) {
            case Kind::Field: {
                auto* f = static_cast<FieldNode*>(node.get());
                f->ident.insert(f->ident.end(), fields.begin(), fields.end());
                return node;
            }
            case Kind::Variable: {
                auto* v = static_cast<VariableNode*>(node.get());
                v->ident.insert(v->ident.end(), fields.begin(), fields.end());
                return node;
            }
            case Kind::Bool:
            case Kind::String:
            case Kind::Number:
            case Kind::Nil:
            case Kind::Dot:
                Fail(pos, "unexpected . after term " + Quote(node->String()));
            default: {
                auto chain = std::make_unique<ChainNode>(pos, std::move(node));
                chain->field = std::move(fields);
                return chain;
            }
        }
    }

    // The names include the "$". A name declared again is simply in the list twice, so cutting the
    // inner one off leaves the outer one in scope.
    bool HasVar(const std::string& name) const {
        return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
    }

    NodePtr Term() {
        // Gives nullptr, with the token put back, when no term starts here, and leaves it to the
        // caller to judge that token.
        const Token& t = NextNonSpace();
        switch (t.type) {
            case Item::Identifier:
                // Checked while parsing, so an unknown function is an error even in a branch that
                // never runs.
                if (!isFunction_(t.val)) Fail(t.pos, "function " + Quote(t.val) + " not defined");
                return std::make_unique<IdentifierNode>(t.pos, t.val);
            case Item::Dot:
                return std::make_unique<DotNode>(t.pos);
            case Item::Nil:
                return std::make_unique<NilNode>(t.pos);
            case Item::Variable: {
                std::string name = t.val;
                if (!HasVar(name)) Fail(t.pos, "undefined variable " + Quote(name));
                return std::make_unique<VariableNode>(t.pos, std::vector<std::string>{name});
            }
            case Item::Field:
                return std::make_unique<FieldNode>(t.pos,
                                                   std::vector<std::string>{t.val.substr(1)});
            case Item::Bool:
                return std::make_unique<BoolNode>(t.pos, t.val == "true");
            case Item::CharConstant: {
                auto s = Unquote(t.val);
                // A constant that cannot be unquoted counts as empty, leaves `cp` at -1 and gets
                // the same message as one with too many characters.
                std::string_view text = s ? std::string_view(*s) : std::string_view();
                auto n = std::make_unique<NumberNode>(t.pos, t.val);
                // The code point of the one character between the quotes.
                std::string utf8 = text.empty() ? "" : std::string(text);
                int64_t cp = -1;
                if (!utf8.empty()) {
                    auto u = static_cast<unsigned char>(utf8[0]);
                    // The length comes from the lead byte and must cover the whole text, which is
                    // how 'ab' is refused.
                    size_t len = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
                    if (len == utf8.size()) {
                        // The shift builds the mask for the lead byte's own bits: 0x1F for two
                        // bytes, 0x0F for three, 0x07 for four. "é" is C3 A9: 0xC3 & 0x1F is 3,
                        // then 3 * 64 + 0x29 = 233.
                        cp = len == 1 ? u : u & (0x7F >> len);
                        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (utf8[k] & 0x3F);
                    }
                }
                if (cp < 0) Fail(t.pos, "malformed character constant: " + t.val);
                n->value = Value(Json(cp));
                return n;
            }
            case Item::Number: {
                auto v = NumberValue(t.val);
                if (!v) Fail(t.pos, "bad number syntax: " + Quote(t.val));
                // The node keeps the literal's text beside its value, so messages can show the
                // number as it was written.
                auto n = std::make_unique<NumberNode>(t.pos, t.val);
                n->value = *v;
                return n;
            }
            case Item::String:
            case Item::RawString: {
                auto s = Unquote(t.val);
                if (!s) Fail(t.pos, "bad string syntax: " + Quote(t.val));
                return std::make_unique<StringNode>(t.pos, t.val, *s);
            }
            case Item::LeftParen: {
                // Consumes the closing parenthesis and takes a nesting level of its own.
                auto pipe = Pipeline("parenthesized pipeline", Item::RightParen);
                return pipe;
            }
            default:
                Backup();
                return nullptr;
        }
    }

    std::string name_;
    // Shared with each tree, so positions can be turned into lines after the parser is gone.
    std::shared_ptr<const std::string> src_;
    bool (*isFunction_)(std::string_view);
    std::vector<Token> items_;
    // Index of the token that Next will return, from 0 up to the number of tokens.
    size_t at_ = 0;
    // Variables in scope, the innermost last.
    std::vector<std::string> vars_ = {"$"};
    int rangeDepth_ = 0;
    int nesting_ = 0;
    // Moved out by Run, so a Parser is good for one run.
    TreeSet set_;
};

}  // namespace

// ---- node texts --------------------------------------------------------------------

std::string ListNode::String() const {
    std::string s;
    for (const auto& n : nodes) s += n->String();
    return s;
}

std::string CommandNode::String() const {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) s += ' ';
        // The parentheses are added here and in ChainNode, not by PipeNode, because the pipeline
        // of an action or a branch stands without them.
        if (args[i]->kind == Kind::Pipe) {
            s += "(" + args[i]->String() + ")";
        } else {
            s += args[i]->String();
        }
    }
    return s;
}

std::string PipeNode::String() const {
    std::string s;
    for (size_t i = 0; i < decl.size(); ++i) {
        s += (i > 0 ? ", " : "") + decl[i];
    }
    if (!decl.empty()) s += isAssign ? " = " : " := ";
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (i > 0) s += " | ";
        s += cmds[i]->String();
    }
    return s;
}

std::string BranchNode::String() const {
    std::string name = kind == Kind::If ? "if" : kind == Kind::Range ? "range" : "with";
    std::string s = "{{" + name + " " + pipe->String() + "}}" + list->String();
    // An "else if" prints in its long form, with the inner if inside the else and two ends.
    if (elseList) s += "{{else}}" + elseList->String();
    return s + "{{end}}";
}

std::string TemplateNode::String() const {
    // A block prints as this call as well, since BlockControl keeps only a TemplateNode in its
    // place.
    if (!pipe) return "{{template " + Quote(name) + "}}";
    return "{{template " + Quote(name) + " " + pipe->String() + "}}";
}

std::string FieldNode::String() const {
    std::string s;
    for (const auto& i : ident) s += "." + i;
    return s;
}

std::string VariableNode::String() const {
    std::string s;
    // The first name has its "$" and so takes no dot: "$x" and "a" give "$x.a". In FieldNode each
    // name needs one.
    for (size_t i = 0; i < ident.size(); ++i) s += (i > 0 ? "." : "") + ident[i];
    return s;
}

std::string ChainNode::String() const {
    std::string s = node->kind == Kind::Pipe ? "(" + node->String() + ")" : node->String();
    for (const auto& f : field) s += "." + f;
    return s;
}

std::string Location(const Tree& t, size_t pos) {
    std::string_view text = std::string_view(*t.source).substr(0, pos);
    size_t line = 1 + std::count(text.begin(), text.end(), '\n');
    size_t nl = text.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos + 1 : pos - nl;
    return fmt::format("{}:{}:{}", t.name, line, col);
}

Result<TreeSet> Parse(const std::string& name, std::string_view text,
                      bool (*isFunction)(std::string_view)) {
    // The text is copied because the trees keep their source and may outlive the caller's buffer.
    auto src = std::make_shared<const std::string>(text);
    return Parser(name, std::move(src), isFunction).Run();
}

}  // namespace rowferry::tmpl::tree
