/*
 * Splits template source into tokens, each with its kind, its offset and its text. The lexer
 * alternates between LexText, which takes literal text up to the next "{{", and LexInsideAction,
 * which takes everything up to the matching "}}"; both advance the shared position. Comments and
 * the white space removed by trim markers leave no token. The run ends when an Eof or an Error
 * token is added, so one of these is the last token and at most one error is reported.
 */
#include "template/lexer.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "template/escape.h"

namespace rowferry::tmpl::tree {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// Bytes from 0x80 up count as letters, so names in other scripts are taken whole without decoding
// UTF-8.
bool IsAlnum(char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c)) ||
           static_cast<unsigned char>(c) >= 0x80;
}

class Lexer {
  public:
    explicit Lexer(std::string_view in) : in_(in) {}

    // Moves the tokens out, so a Lexer is good for one run.
    std::vector<Token> Run() {
        while (!done_) LexText();
        return std::move(items_);
    }

  private:
    void Emit(Item t, size_t start, size_t end) {
        items_.push_back({t, start, std::string(in_.substr(start, end - start))});
    }
    // The token's text is the message rather than source text. Setting done_ stops Run, but a
    // caller inside an action must also return.
    void Error(size_t at, std::string msg) {
        items_.push_back({Item::Error, at, std::move(msg)});
        done_ = true;
    }
    // Tells whether an action closes at this offset, either with "}}" or with the trim form "
    // -}}". The trim form needs its space, and *trim is set on both outcomes.
    bool AtRightDelim(size_t at, bool* trim) const {
        if (at + 3 < in_.size() && IsSpace(in_[at]) && in_[at + 1] == '-' &&
            in_.substr(at + 2, 2) == kRight) {
            *trim = true;
            return true;
        }
        *trim = false;
        // The offset may equal the input's length, where substr gives an empty view; beyond that
        // it would throw.
        return in_.substr(at, 2) == kRight;
    }
    size_t SkipSpace(size_t at) const {
        while (at < in_.size() && IsSpace(in_[at])) ++at;
        return at;
    }

    void LexText() {
        size_t start = pos_;
        size_t at = in_.find(kLeft, pos_);
        if (at == std::string_view::npos) {
            if (start < in_.size()) Emit(Item::Text, start, in_.size());
            items_.push_back({Item::Eof, in_.size(), ""});
            done_ = true;
            return;
        }
        // The space after the dash is required, so {{-3}} is the number -3 and not a trim marker.
        bool trim = at + 3 < in_.size() && in_[at + 2] == '-' && IsSpace(in_[at + 3]);
        size_t end = at;
        if (trim) {
            while (end > start && IsSpace(in_[end - 1])) --end;
        }
        // Text that is empty, or was trimmed to nothing, gives no token.
        if (end > start) Emit(Item::Text, start, end);
        // Steps over "{{", and over the dash and one space when trimming.
        pos_ = at + 2 + (trim ? 2 : 0);
        if (in_.substr(pos_, 2) == "/*") {
            LexComment(at);
            return;
        }
        items_.push_back({Item::LeftDelim, at, "{{"});
        LexInsideAction(at);
    }

    void LexComment(size_t open) {
        size_t close = in_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return Error(open, "unclosed comment");
        pos_ = close + 2;
        bool trim = false;
        // Nothing but "}}" or " -}}" may follow the end of the comment.
        if (!AtRightDelim(pos_, &trim)) {
            return Error(open, "comment ends before closing delimiter");
        }
        // The trim form is four bytes long: space, dash and two braces.
        pos_ += trim ? 4 : 2;
        if (trim) pos_ = SkipSpace(pos_);
    }

    // Reads tokens until the action closes. The offset of its "{{" is kept to report an action
    // that is still open at the end of the input.
    void LexInsideAction(size_t open) {
        int parens = 0;
        while (true) {
            bool trim = false;
            // Tested before white space, or the space that begins " -}}" would become a Space
            // token. This also means the run below holds at least one character.
            if (AtRightDelim(pos_, &trim)) {
                if (parens > 0) return Error(pos_, "unclosed left paren");
                // With a trim marker, the token's offset is that of the braces, past the space and
                // dash.
                size_t at = pos_ + (trim ? 2 : 0);
                items_.push_back({Item::RightDelim, at, "}}"});
                pos_ = at + 2;
                if (trim) pos_ = SkipSpace(pos_);
                return;
            }
            if (pos_ >= in_.size()) return Error(open, "unclosed action");
            size_t start = pos_;
            char c = in_[pos_];
            if (IsSpace(c)) {
                // A space run stops before the space of a trim marker " -}}".
                size_t end = pos_;
                // In "x  -}}" the first space forms the token and the second is left for the
                // marker. The dash is tested first, which keeps the second substr within the
                // input.
                while (end < in_.size() && IsSpace(in_[end]) &&
                       !(in_.substr(end + 1, 1) == "-" && in_.substr(end + 2, 2) == kRight)) {
                    ++end;
                }
                pos_ = end;
                Emit(Item::Space, start, pos_);
                continue;
            }
            switch (c) {
                case '=':
                    ++pos_;
                    Emit(Item::Assign, start, pos_);
                    continue;
                case ':':
                    if (in_.substr(pos_, 2) != ":=") return Error(pos_, "expected :=");
                    pos_ += 2;
                    Emit(Item::Declare, start, pos_);
                    continue;
                case '|':
                    ++pos_;
                    Emit(Item::Pipe, start, pos_);
                    continue;
                case '"':
                    // LexQuote moves the position past the closing quote. The token keeps its
                    // quotes and escapes as written.
                    if (!LexQuote('"')) return Error(start, "unterminated quoted string");
                    Emit(Item::String, start, pos_);
                    continue;
                case '`': {
                    // A raw string has no escapes and may run over several lines.
                    size_t end = in_.find('`', pos_ + 1);
                    if (end == std::string_view::npos) {
                        return Error(start, "unterminated raw quoted string");
                    }
                    pos_ = end + 1;
                    Emit(Item::RawString, start, pos_);
                    continue;
                }
                case '\'':
                    if (!LexQuote('\'')) return Error(start, "unterminated character constant");
                    Emit(Item::CharConstant, start, pos_);
                    continue;
                case '$':
                    LexFieldOrVariable(Item::Variable);
                    // The helpers report failure through done_, so it must be checked before going
                    // on.
                    if (done_) return;
                    continue;
                case '(':
                    ++pos_;
                    ++parens;
                    Emit(Item::LeftParen, start, pos_);
                    continue;
                case ')':
                    ++pos_;
                    // Refuses a ")" with no open partner at once; the opposite case shows up at
                    // the closing delimiter.
                    if (--parens < 0) return Error(start, "unexpected right paren");
                    Emit(Item::RightParen, start, pos_);
                    continue;
                case '.':
                    // ".5" is a number, ".Name" a field, and a dot alone is the Dot token.
                    if (pos_ + 1 < in_.size() &&
                        std::isdigit(static_cast<unsigned char>(in_[pos_ + 1]))) {
                        LexNumber();
                    } else {
                        LexFieldOrVariable(Item::Field);
                    }
                    if (done_) return;
                    continue;
                default:
                    break;
            }
            // Must come before the IsAlnum test, which accepts digits too. A sign here starts a
            // number.
            if (c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
                LexNumber();
                if (done_) return;
                continue;
            }
            if (IsAlnum(c)) {
                LexIdentifier();
                if (done_) return;
                continue;
            }
            // Takes single characters such as a comma. Bytes from 0x80 up were already taken by
            // IsAlnum, so what fails here is an ASCII control character.
            if (static_cast<unsigned char>(c) < 0x80 &&
                std::isprint(static_cast<unsigned char>(c))) {
                ++pos_;
                Emit(Item::Char, start, pos_);
                continue;
            }
            return Error(start, fmt::format("unrecognized character in action: U+{:04X}",
                                            static_cast<unsigned char>(c)));
        }
    }

    // Finds the closing quote, leaving the position unchanged on failure. A backslash hides the
    // next character, so \" does not close the string, but it does not hide a newline, which makes
    // the literal unterminated.
    bool LexQuote(char q) {
        for (size_t i = pos_ + 1; i < in_.size(); ++i) {
            if (in_[i] == '\\' && i + 1 < in_.size() && in_[i + 1] != '\n') {
                ++i;
            } else if (in_[i] == '\n') {
                return false;
            } else if (in_[i] == q) {
                pos_ = i + 1;
                return true;
            }
        }
        return false;
    }

    // Tells whether a word may end here. A dot counts, so $x.A.B becomes a Variable and two Field
    // tokens with no Space between them.
    bool AtTerminator() const {
        if (pos_ >= in_.size()) return true;
        char c = in_[pos_];
        bool trim = false;
        return IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' ||
               c == '=' || AtRightDelim(pos_, &trim);
    }

    void LexFieldOrVariable(Item t) {
        // Steps past the leading "." or "$", which stays part of the token's text.
        size_t start = pos_++;
        if (AtTerminator()) {
            Emit(t == Item::Variable ? Item::Variable : Item::Dot, start, pos_);
            return;
        }
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        // The name stopped at a character that cannot follow it, as in .a"b".
        if (!AtTerminator())
            return Error(pos_, fmt::format("bad character {}", Quote(in_.substr(pos_, 1))));
        Emit(t, start, pos_);
    }

    void LexIdentifier() {
        size_t start = pos_;
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!AtTerminator())
            return Error(pos_, fmt::format("bad character {}", Quote(in_.substr(pos_, 1))));
        std::string_view w = in_.substr(start, pos_ - start);
        static const std::map<std::string_view, Item> kKeywords = {{"block", Item::Block},
                                                                   {"break", Item::Break},
                                                                   {"continue", Item::Continue},
                                                                   {"define", Item::Define},
                                                                   {"else", Item::Else},
                                                                   {"end", Item::End},
                                                                   {"if", Item::If},
                                                                   {"range", Item::Range},
                                                                   {"nil", Item::Nil},
                                                                   {"template", Item::Template},
                                                                   {"with", Item::With},
                                                                   {"true", Item::Bool},
                                                                   {"false", Item::Bool}};
        // The whole word must match: "end" is a keyword, "ending" an identifier.
        auto k = kKeywords.find(w);
        Emit(k == kKeywords.end() ? Item::Identifier : k->second, start, pos_);
    }

    // Takes the longest run that looks like a number without checking its value, so "1x2" also
    // becomes a Number token.
    void LexNumber() {
        size_t start = pos_;
        if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            // A sign goes on with the number after an exponent letter: 1e+5 is one token. In
            // 0x1e+5 the e is a hex digit, so the token ends at 0x1e.
            bool exp = (c == '+' || c == '-') && pos_ > start &&
                       (in_[pos_ - 1] == 'e' || in_[pos_ - 1] == 'E' || in_[pos_ - 1] == 'p' ||
                        in_[pos_ - 1] == 'P') &&
                       in_.substr(start, 2) != "0x" && in_.substr(start, 2) != "0X";
            if (IsAlnum(c) || c == '.' || exp) {
                ++pos_;
            } else {
                break;
            }
        }
        // A sign with nothing after it that belongs to a number.
        if (pos_ == start + 1 && (in_[start] == '+' || in_[start] == '-')) {
            return Error(start, fmt::format("bad number syntax: {}", Quote(in_.substr(start, 1))));
        }
        Emit(Item::Number, start, pos_);
    }

    // A view, so the source text must stay alive while the lexer runs; the tokens hold copies.
    std::string_view in_;
    // Offset of the next unread byte.
    size_t pos_ = 0;
    bool done_ = false;
    std::vector<Token> items_;
};

}  // namespace

std::vector<Token> Lex(std::string_view in) {
    return Lexer(in).Run();
}

}  // namespace rowferry::tmpl::tree
