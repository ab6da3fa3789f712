#pragma once
// The lexer of the template language: text and {{actions}} with trim markers and
// comments, cut into the tokens of Go's text/template.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rowferry::tmpl::tree {

enum class Item {
    Error,
    Eof,
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Identifier,
    Field,
    Variable,
    Dot,
    Nil,
    Bool,
    Number,
    String,
    RawString,
    CharConstant,
    Pipe,
    LeftParen,
    RightParen,
    Declare,
    Assign,
    Char,
    // keywords
    Block,
    Break,
    Continue,
    Define,
    Else,
    End,
    If,
    Range,
    Template,
    With
};

struct Token {
    Item type;
    size_t pos;
    std::string val;
};

// The tokens of `in`; the last is Eof, or Error with its message as the value.
std::vector<Token> Lex(std::string_view in);

// The white space of actions and trim markers.
bool IsSpace(char c);

}  // namespace rowferry::tmpl::tree
