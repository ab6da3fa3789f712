// The readers of the configuration file formats: ini, dotenv, properties and
// HCL by hand (small, exact rules), JSON with the bounded decoder, YAML and TOML
// with their libraries; each gives the flat map of lower-case dotted keys.
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "base/config/internal.h"
#include "base/json/parse_json.h"
#include "base/text.h"

namespace rowferry::base::config {

// Each extension here has its branch in ParseFormat. One added only here would be refused there as
// an unsupported type.
extern const std::vector<std::string> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

namespace {

// Bounds of a configuration file besides its size (internal.h): the nesting of the tree it gives
// (the limit of the JSON decoder) and the number of values that tree holds
// once YAML aliases are expanded.
constexpr size_t kMaxDepth = base::json::kMaxJsonDepth;
// Maps and lists count as well as their leaves: `a: [1, 2]` is four values, the root map, the list
// and its two items.
constexpr size_t kMaxValues = 100000;

// One text for the HCL reader, the TOML pre-check and TreeBudget, so that the same limit reads the
// same whichever of them meets it.
const std::string kTooDeep = "nesting deeper than " + std::to_string(kMaxDepth);

// Removes one pair of matching quotes around a value.
std::string Unquote(const std::string& v) {
    // The size check keeps a lone quote character from counting as its own partner. A value whose
    // ends do not match keeps its quotes.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'' || v.front() == '`') &&
        v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// Cuts a comment that starts with '#' or ';' after white space, outside quotes.
std::string CutInlineComment(const std::string& v, const char* marks) {
    // A quoted value ends at its closing quote and whatever follows is dropped, so `"a # b" # c`
    // gives `"a # b"` with the quotes still on; callers remove them afterwards. Without a closing
    // quote the text is kept whole, marks included.
    if (!v.empty() && (v.front() == '"' || v.front() == '\'' || v.front() == '`')) {
        auto close = v.find(v.front(), 1);
        if (close != std::string::npos) return v.substr(0, close + 1);
        return v;
    }
    // Starts at 1 because a mark needs a blank before it: `a#b` stays whole, `a #b` becomes `a`,
    // and a mark in the first position belongs to the value.
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::strchr(marks, v[i]) && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
            return base::text::TrimSpace(v.substr(0, i));
        }
    }
    return v;
}

// Turns the tree of a JSON, TOML or YAML file into dotted keys by carrying the path down in
// `prefix`: {"Mqtt": {"Port": 1883}} gives "mqtt.port" = "1883". An empty object leaves no key.
// Keys that differ only in letter case fall together, and the one visited last stays.
void Flatten(const nlohmann::json& j, const std::string& prefix,
             std::map<std::string, Value>& out) {
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) Flatten(v, prefix.empty() ? k : prefix + "." + k, out);
        return;
    }
    // Strings are taken without their JSON quotes and null reads as empty. Anything else,
    // including an object or array inside a list, is written as JSON text.
    auto text = [](const nlohmann::json& v) {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_null()) return std::string();
        return v.dump();
    };
    // A list is stored in both forms, so it can be read as one text too: ["a", "b"] gives the text
    // "a b" and the items a and b.
    if (j.is_array()) {
        std::vector<std::string> items;
        std::string joined;
        for (auto& v : j) {
            items.push_back(text(v));
            joined += (joined.empty() ? "" : " ") + items.back();
        }
        out[base::text::ToLower(prefix)] = Value{joined, items};
        return;
    }
    out[base::text::ToLower(prefix)] = Text(text(j));
}

// Each key is stored under the section last seen, and keys before the first header go under
// "default". In section [MQTT], `Port = 1883 ; plain` becomes "mqtt.port" = "1883". A repeated key
// overwrites the earlier one.
std::optional<std::string> ParseIni(const std::string& body, std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line, section = "default";
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        line = base::text::TrimSpace(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            if (close == std::string::npos) {
                return "ini: unclosed section header on line " + std::to_string(n);
            }
            section = base::text::ToLower(base::text::TrimSpace(line.substr(1, close - 1)));
            continue;
        }
        auto eq = line.find_first_of("=:");
        if (eq == std::string::npos) {
            return "ini: key-value delimiter not found on line " + std::to_string(n) + ": " + line;
        }
        auto key = base::text::ToLower(base::text::TrimSpace(line.substr(0, eq)));
        // The comment has to go before the quotes: in `"a ; b" ; c` the closing quote shows where
        // the value ends, and Unquote needs it as the last character.
        auto value = Unquote(CutInlineComment(base::text::TrimSpace(line.substr(eq + 1)), "#;"));
        out[section + "." + key] = Text(value);
    }
    return std::nullopt;
}

// There are no sections here: the name itself, lower-cased, is the whole key, so a dotted key has
// to be written with its dots.
std::optional<std::string> ParseEnv(const std::string& body, std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        line = base::text::TrimSpace(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = base::text::TrimSpace(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            return "env: line " + std::to_string(n) + " has no '=': " + line;
        }
        auto key = base::text::ToLower(base::text::TrimSpace(line.substr(0, eq)));
        auto value = base::text::TrimSpace(line.substr(eq + 1));
        // Only double and single quotes are removed in this format; a value in backticks keeps
        // them.
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            value = Unquote(CutInlineComment(value, "#"));
        } else {
            value = CutInlineComment(value, "#");
        }
        out[key] = Text(value);
    }
    return std::nullopt;
}

// Joins continued lines in `pending` until one ends without a backslash, then splits the whole. `a
// = 1,\` followed by `  2` gives "a" = "1,2", since the indent of the second line is trimmed. No
// line is an error: one without a delimiter is a key with an empty value.
std::optional<std::string> ParseProperties(const std::string& body,
                                           std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line, pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto t = base::text::TrimSpace(line);
        // Blank lines and comments are skipped only outside a continuation. Within one, a line
        // starting with '#' is part of the value, and a blank line ends it.
        if (pending.empty() && (t.empty() || t[0] == '#' || t[0] == '!')) continue;
        if (!t.empty() && t.back() == '\\') {  // continuation line
            pending += t.substr(0, t.size() - 1);
            continue;
        }
        t = pending + t;
        pending.clear();
        auto sep = t.find_first_of("=:");
        std::string key = sep == std::string::npos ? t : t.substr(0, sep);
        std::string value = sep == std::string::npos ? "" : t.substr(sep + 1);
        out[base::text::ToLower(base::text::TrimSpace(key))] = Text(base::text::TrimSpace(value));
    }
    return std::nullopt;
}

// HCL: no Debian C++ library reads it; we accept its flat form, which is all a
// configuration of this service needs: `section { key = value }` blocks (also
// `section = { ... }`), top-level `key = value`, quoted or bare values, lists in
// brackets, and #, // and /* */ comments.
std::optional<std::string> ParseHcl(const std::string& body, std::map<std::string, Value>& out) {
    // One cursor `i` over the body is shared by the lambdas: `skip` moves it to the next
    // meaningful character and counts lines for the error texts, `word` reads one token and gives
    // nothing when there is none.
    size_t i = 0;
    const size_t n = body.size();
    int line = 1;
    auto error = [&](const std::string& what) {
        return "hcl: line " + std::to_string(line) + ": " + what;
    };
    auto skip = [&]() {
        while (i < n) {
            char c = body[i];
            if (c == '\n') {
                ++line;
                ++i;
            } else if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
                ++i;
            } else if (c == '#' || (c == '/' && i + 1 < n && body[i + 1] == '/')) {
                while (i < n && body[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < n && body[i + 1] == '*') {
                auto end = body.find("*/", i + 2);
                // Line breaks inside the comment are counted so that later errors name the right
                // line. An unclosed comment runs to the end of the body.
                for (size_t k = i; k < std::min(end, n); ++k) line += body[k] == '\n';
                i = end == std::string::npos ? n : end + 2;
            } else {
                break;
            }
        }
    };
    auto word = [&]() -> std::optional<std::string> {
        if (i < n && body[i] == '"') {
            std::string s;
            for (++i; i < n && body[i] != '"'; ++i) {
                if (body[i] == '\\' && i + 1 < n) {
                    ++i;
                    // `\n` and `\t` are translated; after any other backslash the character stands
                    // for itself, which is how a quote or a backslash gets into the text.
                    s += body[i] == 'n' ? '\n' : body[i] == 't' ? '\t' : body[i];
                } else {
                    // A quoted text must close on its own line, so a forgotten quote is reported
                    // near its place instead of swallowing the following lines.
                    if (body[i] == '\n') return std::nullopt;
                    s += body[i];
                }
            }
            if (i >= n) return std::nullopt;
            ++i;
            return s;
        }
        size_t b = i;
        while (i < n && (std::isalnum(static_cast<unsigned char>(body[i])) ||
                         std::strchr("_-.+:/@", body[i]) != nullptr)) {
            ++i;
        }
        if (b == i) return std::nullopt;
        return body.substr(b, i - b);
    };
    // The names of the open blocks, outermost first; joined with dots they form the prefix of each
    // key.
    std::vector<std::string> sections;
    while (true) {
        skip();
        if (i >= n) break;
        if (body[i] == '}') {
            if (sections.empty()) return error("unexpected '}'");
            sections.pop_back();
            ++i;
            continue;
        }
        auto key = word();
        if (!key) return error("expected a key");
        skip();
        // The '=' is optional for blocks and values alike. A block with a label, `a "b" {`, is
        // refused: "b" is taken as the value of a, and the '{' after it is no key.
        if (i < n && body[i] == '=') {
            ++i;
            skip();
        }
        if (i >= n) return error("expected a value after " + *key);
        std::string full;
        for (auto& s : sections) full += s + ".";
        full += *key;
        if (body[i] == '{') {
            // This reader fills the flat map directly and never passes through TreeBudget, so it
            // checks the nesting itself.
            if (sections.size() == kMaxDepth) return error(kTooDeep);
            ++i;
            sections.push_back(*key);
        } else if (body[i] == '[') {
            ++i;
            std::vector<std::string> items;
            std::string joined;
            while (true) {
                skip();
                if (i < n && body[i] == ']') {
                    ++i;
                    break;
                }
                // At the end of the input `word` gives nothing, so an unclosed list ends here with
                // an error rather than looping.
                auto item = word();
                if (!item) return error("bad list item of " + full);
                items.push_back(*item);
                joined += (joined.empty() ? "" : " ") + *item;
            }
            out[base::text::ToLower(full)] = Value{joined, items};
        } else {
            auto value = word();
            if (!value) return error("bad value of " + full);
            out[base::text::ToLower(full)] = Text(*value);
        }
    }
    if (!sections.empty()) return error("missing '}'");
    return std::nullopt;
}

// Counts the values of a tree being converted and the depth of the one being
// converted now; throws past the bounds. A YAML alias refers to a node rather
// than copying it, so an alias inside its own anchor is a cycle and a few
// aliases of aliases stand for a tree of any size: both end here.
class TreeBudget {
  public:
    // Held for the duration of one conversion call: the constructor enters a level and the
    // destructor leaves it, on every return path.
    class Level {
      public:
        explicit Level(TreeBudget& budget) : budget_(budget) {
            // When this throws, the destructor does not run and depth_ stays raised. That does no
            // harm as long as a budget serves one ParseFormat call and is dropped with the
            // exception.
            if (++budget_.depth_ > kMaxDepth) throw std::runtime_error(kTooDeep);
            // Never lowered again, unlike the depth: it is the total over the whole tree, so an
            // alias expanded ten times is paid for ten times.
            if (++budget_.values_ > kMaxValues) {
                throw std::runtime_error("more than " + std::to_string(kMaxValues) + " values");
            }
        }
        ~Level() { --budget_.depth_; }
        // A copy would lower the depth a second time when destroyed.
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

      private:
        TreeBudget& budget_;
    };

  private:
    size_t depth_ = 0;
    size_t values_ = 0;
};

// Scalars stay the text the file wrote, so `yes` or `007` reach the store unchanged and are
// interpreted only when read as a type. An empty value becomes null, which Flatten stores as empty
// text.
nlohmann::json YamlToJson(const YAML::Node& node, TreeBudget& budget) {
    TreeBudget::Level level(budget);
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            auto obj = nlohmann::json::object();
            // A key that is itself a map or a list cannot be converted to a string; yaml-cpp
            // throws, and ParseFormat turns that into the error text.
            for (auto it : node) obj[it.first.as<std::string>()] = YamlToJson(it.second, budget);
            return obj;
        }
        case YAML::NodeType::Sequence: {
            auto arr = nlohmann::json::array();
            for (auto it : node) arr.push_back(YamlToJson(it, budget));
            return arr;
        }
        case YAML::NodeType::Scalar:
            return node.Scalar();
        default:
            return nullptr;
    }
}

// toml++ walks the tables of a document recursively as it parses, so a key of
// very many dotted parts must be refused before parsing. Bounds from above the
// depth of every value: the parts of the last table header, plus the dots and
// open brackets of the key/value statement at each point (a comma goes back to
// the dots at its bracket: items are siblings). Skips strings and comments.
bool TomlDeeperThan(const std::string& body, size_t limit) {
    const size_t n = body.size();
    size_t header = 0, dots = 0;
    std::vector<size_t> open;  // dots at each open bracket
    bool statementStart = true, inHeader = false;
    // The 3 stands for the root table, the last part of the header and the last part of the key,
    // as n dots separate n + 1 parts. Under [a.b], the 1 in `c.d = [[1]]` gives 1 + 1 + 2 + 3 = 7:
    // root, a, b, c, d, inner list, number.
    auto deep = [&] { return header + dots + open.size() + 3 > limit; };
    auto skipPast = [&](size_t from, std::string_view end, bool escapes, bool lineEnds) {
        for (size_t i = from; i < n; ++i) {
            // Steps over the escaped character too, so that `\"` does not end the string.
            if (escapes && body[i] == '\\') {
                ++i;
            } else if (lineEnds && body[i] == '\n') {
                return i;
            } else if (body.compare(i, end.size(), end) == 0) {
                return i + end.size();
            }
        }
        return n;
    };
    for (size_t i = 0; i < n;) {
        const char c = body[i];
        if (c == '\n') {
            // Inside an open bracket a line break does not end the statement, as arrays may span
            // lines; the counts then carry on.
            if (open.empty()) {
                if (inHeader) header = dots;
                dots = 0;
                statementStart = true;
                inHeader = false;
            }
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            i = skipPast(i, "\n", false, true);
            continue;
        }
        if (statementStart && c == '[') {
            statementStart = false;
            inHeader = true;
            // While a header is being read its dots are counted in `dots`, so the old header's
            // share is dropped first. The line end moves the count into `header`.
            header = 0;
            i += body.compare(i, 2, "[[") == 0 ? 2 : 1;
            continue;
        }
        statementStart = false;
        // Triple quotes are tested before single ones; otherwise the first two would pass for an
        // empty string and the text after them would be scanned as code.
        if (body.compare(i, 3, "\"\"\"") == 0) {
            i = skipPast(i + 3, "\"\"\"", true, false);
        } else if (body.compare(i, 3, "'''") == 0) {
            i = skipPast(i + 3, "'''", false, false);
        } else if (c == '"') {
            i = skipPast(i + 1, "\"", true, true);
        } else if (c == '\'') {
            i = skipPast(i + 1, "'", false, true);
        } else {
            if (c == '.') ++dots;
            if (!inHeader && (c == '[' || c == '{')) open.push_back(dots);
            if (!inHeader && (c == ']' || c == '}') && !open.empty()) {
                dots = open.back();
                open.pop_back();
            }
            // The next item starts from the dots at its bracket: in `[1.5, 2.5]` each item adds
            // one dot, not two.
            if (c == ',' && !open.empty()) dots = open.back();
            ++i;
        }
        if (deep()) return true;
    }
    return false;
}

// Every leaf becomes a string, so Flatten copies it as it stands. Integers are written in decimal,
// whatever their notation: 0x10 gives "16". Floats, dates and times take the form toml++ prints.
nlohmann::json TomlToJson(const toml::node& node, TreeBudget& budget) {
    TreeBudget::Level level(budget);
    if (auto* t = node.as_table()) {
        auto obj = nlohmann::json::object();
        for (auto& [k, v] : *t) obj[std::string(k.str())] = TomlToJson(v, budget);
        return obj;
    }
    if (auto* a = node.as_array()) {
        auto arr = nlohmann::json::array();
        for (auto& v : *a) arr.push_back(TomlToJson(v, budget));
        return arr;
    }
    if (auto* s = node.as_string()) return s->get();
    if (auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (auto* i = node.as_integer()) return std::to_string(i->get());
    std::ostringstream text;
    node.visit([&](auto&& v) { text << v; });
    return text.str();
}

}  // namespace

// The line-based formats and HCL write to `out` as they read; the tree formats are converted to
// JSON first and then flattened. After an error `out` may therefore already hold the keys before
// the bad line and must not be used.
std::optional<std::string> ParseFormat(const std::string& format, const std::string& body,
                                       std::map<std::string, Value>& out) {
    // Also needed by the readers below: strchr finds the terminator of its own list for a NUL,
    // which would make that byte pass as a comment mark or a word character.
    if (auto nul = body.find('\0'); nul != std::string::npos) {
        return format + ": NUL byte at offset " + std::to_string(nul);
    }
    try {
        if (format == "ini") return ParseIni(body, out);
        if (format == "env" || format == "dotenv") return ParseEnv(body, out);
        if (format == "properties" || format == "props" || format == "prop") {
            return ParseProperties(body, out);
        }
        if (format == "hcl") return ParseHcl(body, out);
        if (format == "json") {
            auto parsed = base::json::ParseJson(body);
            if (!parsed) return parsed.error().message;
            Flatten(*parsed, "", out);
            return std::nullopt;
        }
        TreeBudget budget;
        if (format == "toml") {
            // Has to come before toml::parse, whose own recursion TreeBudget cannot limit: the
            // budget only sees the finished tree.
            if (TomlDeeperThan(body, kMaxDepth)) return "toml: " + kTooDeep;
            Flatten(TomlToJson(toml::parse(body), budget), "", out);
            return std::nullopt;
        }
        if (format == "yaml" || format == "yml") {
            auto node = YAML::Load(body);
            // An empty document is valid and sets nothing. Without this return, Flatten would
            // store an empty text under the empty key.
            if (node.IsNull()) return std::nullopt;
            Flatten(YamlToJson(node, budget), "", out);
            return std::nullopt;
        }
    } catch (const toml::parse_error& e) {
        // This handler stands before the general one because toml::parse_error is itself a
        // std::exception, and its position would be lost there.
        return format + ": " + std::string(e.description()) + " at line " +
               std::to_string(e.source().begin.line) + ", column " +
               std::to_string(e.source().begin.column);
    } catch (const std::exception& e) {
        // Takes the errors of yaml-cpp and the bounds thrown by TreeBudget.
        return format + ": " + e.what();
    }
    return "Unsupported Config Type \"" + format + "\"";
}

}  // namespace rowferry::base::config
