/*
 * Turns a configuration file in one of several formats into a flat map of lower-case dotted keys
 * and answers look-ups from the environment, that map and the built-in defaults, in this order.
 * JSON, TOML and YAML become a JSON tree that Flatten spreads out, while the line formats and HCL
 * write the map directly. Values stay text until Int, Bool or Strings converts them on each read.
 * Load ties it together: it parses the command line, keeps the options and fills the global Store.
 * Nothing here takes a lock, so loading and changes of defaults must be over before other threads
 * read.
 */
#include "service/config.h"

#include <uuid/uuid.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "service/model/parse_json.h"
#include "service/text.h"

namespace rowferry::service::config {
namespace {

// Bounds of a configuration file: its size, the nesting of the tree it gives
// (the limit of the JSON decoder) and the number of values that tree holds
// once YAML aliases are expanded.
constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxDepth = model::kMaxJsonDepth;
constexpr size_t kMaxValues = 100000;

const std::string kTooDeep = "nesting deeper than " + std::to_string(kMaxDepth);

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes beyond ASCII can be where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string NewUUID() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of UUID text and the closing NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Leaves the list unset, which tells Store::Strings to split the text at white space instead.
Value Text(std::string s) {
    return Value{std::move(s), std::nullopt};
}

// Removes one pair of matching quotes around a value.
std::string Unquote(const std::string& v) {
    // The length check keeps a lone quote character from counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'' || v.front() == '`') &&
        v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// Cuts a comment that starts with '#' or ';' after white space, outside quotes.
std::string CutInlineComment(const std::string& v, const char* marks) {
    if (!v.empty() && (v.front() == '"' || v.front() == '\'' || v.front() == '`')) {
        // A quoted value ends at its closing quote: `"a # b" # note` becomes `"a # b"`, with the
        // quotes left on for Unquote. Without a closing quote the value is returned unchanged.
        auto close = v.find(v.front(), 1);
        if (close != std::string::npos) return v.substr(0, close + 1);
        return v;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        // The mark must follow a blank, so `a#b ;c` with the marks "#;" gives `a#b`: the '#' comes
        // after a letter, the ';' after a space.
        if (std::strchr(marks, v[i]) && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
            return text::TrimSpace(v.substr(0, i));
        }
    }
    return v;
}

// Walks the tree and writes one entry per leaf: {"a":{"B":1}} gives "a.b" = "1". An empty object
// leaves no entry, and of two keys that differ only in case the one visited later wins. The
// recursion relies on the depth limit that the JSON decoder or TreeBudget has already applied.
void Flatten(const nlohmann::json& j, const std::string& prefix,
             std::map<std::string, Value>& out) {
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) Flatten(v, prefix.empty() ? k : prefix + "." + k, out);
        return;
    }
    // Strings are taken as they are because dump() would put quotes around them. Null becomes
    // empty text, and an object or array inside a list becomes its JSON text.
    auto text = [](const nlohmann::json& v) {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_null()) return std::string();
        return v.dump();
    };
    if (j.is_array()) {
        std::vector<std::string> items;
        std::string joined;
        for (auto& v : j) {
            items.push_back(text(v));
            // Both forms are kept: [1,2] gives the text "1 2" for String and the items "1" and "2"
            // for Strings.
            joined += (joined.empty() ? "" : " ") + items.back();
        }
        out[Lower(prefix)] = Value{joined, items};
        return;
    }
    out[Lower(prefix)] = Text(text(j));
}

// Every key gets its section as prefix, and keys ahead of the first header go under "default.".
// `[Redis]` followed by `port = 6379 ; x` gives redis.port = "6379". A repeated key overwrites the
// earlier one.
std::optional<std::string> ParseIni(const std::string& body, std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line, section = "default";
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        line = text::TrimSpace(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            if (close == std::string::npos) {
                return "ini: unclosed section header on line " + std::to_string(n);
            }
            section = Lower(text::TrimSpace(line.substr(1, close - 1)));
            continue;
        }
        // The first of either delimiter splits the line, so the value may itself contain '=' or
        // ':'.
        auto eq = line.find_first_of("=:");
        if (eq == std::string::npos) {
            return "ini: key-value delimiter not found on line " + std::to_string(n) + ": " + line;
        }
        auto key = Lower(text::TrimSpace(line.substr(0, eq)));
        // The comment has to go first: with a comment still behind it, a quoted value would not
        // end in its quote and Unquote would leave the quotes on.
        auto value = Unquote(CutInlineComment(text::TrimSpace(line.substr(eq + 1)), "#;"));
        out[section + "." + key] = Text(value);
    }
    return std::nullopt;
}

// There are no sections here; the name, lower-cased, is the whole key, so `REDIS.PORT=1` sets
// redis.port. An `export ` prefix is dropped.
std::optional<std::string> ParseEnv(const std::string& body, std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        line = text::TrimSpace(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("export ", 0) == 0) line = text::TrimSpace(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            return "env: line " + std::to_string(n) + " has no '=': " + line;
        }
        auto key = Lower(text::TrimSpace(line.substr(0, eq)));
        auto value = text::TrimSpace(line.substr(eq + 1));
        // Only single and double quotes are removed in this format; a value in backquotes keeps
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

// Never reports an error: a line without a delimiter is a key with an empty value.
std::optional<std::string> ParseProperties(const std::string& body,
                                           std::map<std::string, Value>& out) {
    std::istringstream in(body);
    std::string line, pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto t = text::TrimSpace(line);
        // Blank lines and comment marks count only at the start of an entry. Within a continued
        // one, a line that begins with '#' is part of the value.
        if (pending.empty() && (t.empty() || t[0] == '#' || t[0] == '!')) continue;
        // The line was trimmed before, so the indentation of a continued line disappears: `a =
        // 1,\` followed by `   2` gives "1,2".
        if (!t.empty() && t.back() == '\\') {  // continuation line
            pending += t.substr(0, t.size() - 1);
            continue;
        }
        t = pending + t;
        pending.clear();
        auto sep = t.find_first_of("=:");
        std::string key = sep == std::string::npos ? t : t.substr(0, sep);
        std::string value = sep == std::string::npos ? "" : t.substr(sep + 1);
        out[Lower(text::TrimSpace(key))] = Text(text::TrimSpace(value));
    }
    return std::nullopt;
}

// HCL: no Debian C++ library reads it; we accept its flat form, which is all a
// configuration of this service needs: `section { key = value }` blocks (also
// `section = { ... }`), top-level `key = value`, quoted or bare values, lists in
// brackets, and #, // and /* */ comments.
std::optional<std::string> ParseHcl(const std::string& body, std::map<std::string, Value>& out) {
    size_t i = 0;
    const size_t n = body.size();
    int line = 1;
    // Reads the line counter when called, so the message names the line the scan has reached;
    // skip() keeps that counter up to date.
    auto error = [&](const std::string& what) {
        return "hcl: line " + std::to_string(line) + ": " + what;
    };
    // Moves to the next significant character. A comma counts as white space, which makes commas
    // between list items and between entries optional.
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
                // An unclosed block comment runs to the end of the input; std::min bounds the line
                // count because npos is larger than n.
                auto end = body.find("*/", i + 2);
                for (size_t k = i; k < std::min(end, n); ++k) line += body[k] == '\n';
                i = end == std::string::npos ? n : end + 2;
            } else {
                break;
            }
        }
    };
    // Reads a quoted string or a bare word. No result means a malformed one: a raw line break or
    // the end of input inside quotes, or no word character at all. The quoted "" is a valid empty
    // string.
    auto word = [&]() -> std::optional<std::string> {
        if (i < n && body[i] == '"') {
            std::string s;
            for (++i; i < n && body[i] != '"'; ++i) {
                if (body[i] == '\\' && i + 1 < n) {
                    ++i;
                    // \n and \t are translated; for any other escape the character after the
                    // backslash stands for itself, which covers \" and \\.
                    s += body[i] == 'n' ? '\n' : body[i] == 't' ? '\t' : body[i];
                } else {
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
    // Names of the blocks open at this point, outermost first; they form the prefix of each key.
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
        // The '=' is optional before every kind of value, which lets `section {` and `section = {`
        // take the same path.
        if (i < n && body[i] == '=') {
            ++i;
            skip();
        }
        if (i >= n) return error("expected a value after " + *key);
        std::string full;
        // Inside `redis { port = 6379 }` the stack holds "redis" and the key is "port", giving
        // redis.port.
        for (auto& s : sections) full += s + ".";
        full += *key;
        if (body[i] == '{') {
            // Bounds the stack before the push, and with it the work of building each prefix.
            if (sections.size() == kMaxDepth) return error(kTooDeep);
            ++i;
            sections.push_back(*key);
        } else if (body[i] == '[') {
            ++i;
            std::vector<std::string> items;
            std::string joined;
            // Items are plain words, so a nested list or block is an error. The end of input also
            // ends the loop, because word() then has no result.
            while (true) {
                skip();
                if (i < n && body[i] == ']') {
                    ++i;
                    break;
                }
                auto item = word();
                if (!item) return error("bad list item of " + full);
                items.push_back(*item);
                joined += (joined.empty() ? "" : " ") + *item;
            }
            out[Lower(full)] = Value{joined, items};
        } else {
            auto value = word();
            if (!value) return error("bad value of " + full);
            out[Lower(full)] = Text(*value);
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
    // Held for as long as one value is being converted, so the depth drops again on every way out
    // of the scope. The count of values never drops, since it covers the whole tree.
    class Level {
      public:
        explicit Level(TreeBudget& budget) : budget_(budget) {
            // When the constructor throws, the destructor does not run and the depth stays raised.
            // That is harmless only because a budget serves a single conversion and is dropped
            // after a failure.
            if (++budget_.depth_ > kMaxDepth) throw std::runtime_error(kTooDeep);
            if (++budget_.values_ > kMaxValues) {
                throw std::runtime_error("more than " + std::to_string(kMaxValues) + " values");
            }
        }
        ~Level() { --budget_.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

      private:
        TreeBudget& budget_;
    };

  private:
    size_t depth_ = 0;
    size_t values_ = 0;
};

// The Level comes before any look at the children, so a cyclic alias is stopped by the depth limit
// rather than by the end of the stack.
nlohmann::json YamlToJson(const YAML::Node& node, TreeBudget& budget) {
    TreeBudget::Level level(budget);
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            auto obj = nlohmann::json::object();
            // A key that is itself a map or a list cannot be converted and throws; ParseFormat
            // turns that into an error text.
            for (auto it : node) obj[it.first.as<std::string>()] = YamlToJson(it.second, budget);
            return obj;
        }
        case YAML::NodeType::Sequence: {
            auto arr = nlohmann::json::array();
            for (auto it : node) arr.push_back(YamlToJson(it, budget));
            return arr;
        }
        case YAML::NodeType::Scalar:
            // Scalars stay as written, without YAML's own typing: 0x10 arrives as that text and is
            // interpreted by ParseInt on reading.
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
    // The 3 stands for the root, the last part of the header and the last part of the key, none of
    // which has a dot of its own. For `[x.y]` and then `a.b = 1` the sum is 1 + 1 + 0 + 3 = 5:
    // root, x, y, a, b.
    auto deep = [&] { return header + dots + open.size() + 3 > limit; };
    // Returns the position behind the end mark, or n if there is none. With lineEnds it stops on
    // the line break without consuming it, so the main loop still sees the statement end.
    auto skipPast = [&](size_t from, std::string_view end, bool escapes, bool lineEnds) {
        for (size_t i = from; i < n; ++i) {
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
            // Within open brackets a line break does not end the statement, as arrays may span
            // lines. Outside them, the dots of a finished header are saved and remain in force for
            // the statements below it.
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
        // Only a bracket at the start of a statement opens a table header; any other one opens an
        // array.
        if (statementStart && c == '[') {
            statementStart = false;
            inHeader = true;
            header = 0;
            i += body.compare(i, 2, "[[") == 0 ? 2 : 1;
            continue;
        }
        statementStart = false;
        // Triple quotes are tested first; otherwise """ would be taken for an empty string and the
        // start of another.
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
            // Remembers the dots in front of the bracket. In `a = {b.c = 1, d = 2}` the count is 0
            // at the brace, 1 after b.c, and back to 0 at the comma. Dots in numbers are counted
            // as well, which can only raise the estimate.
            if (!inHeader && (c == '[' || c == '{')) open.push_back(dots);
            if (!inHeader && (c == ']' || c == '}') && !open.empty()) {
                dots = open.back();
                open.pop_back();
            }
            if (c == ',' && !open.empty()) dots = open.back();
            ++i;
        }
        if (deep()) return true;
    }
    return false;
}

// Gives the same text-only leaves as YamlToJson, so that Flatten and the later conversions treat
// both formats alike.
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
    // Written out in decimal whatever the notation in the file: 0o17 becomes "15", which ParseInt
    // reads back as 15.
    if (auto* i = node.as_integer()) return std::to_string(i->get());
    std::ostringstream text;
    // Floats, dates and times take the text form that toml++ prints.
    node.visit([&](auto&& v) { text << v; });
    return text.str();
}

// Serves both as the list of accepted formats and as the search order of LoadFile: with the same
// base name, a .json file is found before an .ini file.
const std::vector<std::string> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Every key the service reads, with its type and built-in default. Defaults of
// the service hosts are the names under which a deployment of the platform
// reaches its services; `mqtt.clientId` gets a fresh UUID at every start.
const std::vector<KeyInfo> kKeys = {
    {"log.level", KeyType::Text, "ERROR"},
    {"log.file", KeyType::Text, std::nullopt},
    {"service.host", KeyType::Text, std::nullopt},
    {"service.port", KeyType::Int, "9000"},
    {"service.enable", KeyType::Bool, "false"},
    {"service.rpcEnable", KeyType::Bool, "false"},
    {"service.rpcPort", KeyType::Int, "9010"},
    {"service.pprofEnable", KeyType::Bool, "false"},
    {"service.pprofPort", KeyType::Int, "19000"},
    {"http.maxBodyBytes", KeyType::Int, "4194304"},
    {"http.maxHeaderCount", KeyType::Int, "100"},
    {"http.maxHeaderBytes", KeyType::Int, "65536"},
    {"http.keepAliveTimeout", KeyType::Int, "5"},
    {"http.keepAliveRequests", KeyType::Int, "100"},
    {"http.readTimeout", KeyType::Int, "10"},
    {"http.slowCalls", KeyType::Int, "4"},
    {"auth.middleware", KeyType::Bool, "false"},
    {"auth.jwtKey", KeyType::Text, std::nullopt},
    {"auth.serviceNetworks", KeyType::List, "127.0.0.0/8 ::1/128"},
    {"cache.enable", KeyType::Bool, "true"},
    {"data.action", KeyType::Text, "mqtt"},
    {"data.mqApiEnable", KeyType::Bool, "false"},
    {"data.save", KeyType::Text, "influx"},
    {"influx.enable", KeyType::Bool, "false"},
    {"influx.host", KeyType::Text, "influxdb"},
    {"influx.port", KeyType::Int, "8086"},
    {"influx.udpPort", KeyType::Int, "8089"},
    {"influx.username", KeyType::Text, ""},
    {"influx.password", KeyType::Text, ""},
    {"influx.mode", KeyType::Text, "http"},
    {"influx.db", KeyType::Text, "tsdb"},
    {"mongo.enable", KeyType::Bool, "false"},
    {"mongo.username", KeyType::Text, "root"},
    {"mongo.password", KeyType::Text, std::nullopt},
    {"mongo.host", KeyType::Text, "mongo"},
    {"mongo.port", KeyType::Int, "27017"},
    {"mongo.db", KeyType::Text, "iot"},
    {"mongo.adminDb", KeyType::Text, "admin"},
    {"mongo.poolSize", KeyType::Int, "10"},
    {"redis.enable", KeyType::Bool, "false"},
    {"redis.host", KeyType::Text, "redis"},
    {"redis.port", KeyType::Int, "6379"},
    {"redis.username", KeyType::Text, ""},
    {"redis.password", KeyType::Text, ""},
    {"redis.db", KeyType::Int, "0"},
    {"redis.poolSize", KeyType::Int, "100"},
    {"redis.cluster", KeyType::Bool, "false"},
    {"redis.clusterNode", KeyType::List, std::nullopt},
    {"db.enable", KeyType::Bool, "false"},
    {"db.dialect", KeyType::Text, ""},
    {"db.url", KeyType::Text, ""},
    {"db.maxIdleConn", KeyType::Int, "10"},
    {"db.maxOpenConn", KeyType::Int, "20"},
    {"database.connectTimeout", KeyType::Int, "10"},
    {"database.statementTimeout", KeyType::Int, "30"},
    {"database.maxIdle", KeyType::Int, "100"},
    {"database.statementLog", KeyType::Bool, "true"},
    {"taos.enable", KeyType::Bool, "false"},
    {"taos.host", KeyType::Text, "taos"},
    {"taos.port", KeyType::Int, "0"},
    {"taos.username", KeyType::Text, "root"},
    {"taos.password", KeyType::Text, std::nullopt},
    {"taos.db", KeyType::Text, "tsdb"},
    {"taos.initialCap", KeyType::Int, "8"},
    {"taos.maxIdleConn", KeyType::Int, "10"},
    {"taos.maxOpenConn", KeyType::Int, "20"},
    {"taos.idleTimeout", KeyType::Int, "15"},
    {"taos.token", KeyType::Text, std::nullopt},
    {"taos.httpPort", KeyType::Int, "6041"},
    {"taos.httpProto", KeyType::Text, "http"},
    {"mqtt.enable", KeyType::Bool, "false"},
    {"mqtt.host", KeyType::Text, "mqtt"},
    {"mqtt.port", KeyType::Int, "1883"},
    {"mqtt.apiPort", KeyType::Int, "15672"},
    {"mqtt.username", KeyType::Text, "admin"},
    {"mqtt.password", KeyType::Text, std::nullopt},
    {"mqtt.topic", KeyType::Text, "data/"},
    {"mqtt.clientId", KeyType::Text, std::nullopt},
    {"mqtt.deliveryBuffer", KeyType::Int, "10000"},
    {"rabbit.enable", KeyType::Bool, "false"},
    {"rabbit.host", KeyType::Text, "rabbitmq"},
    {"rabbit.port", KeyType::Int, "5672"},
    {"rabbit.apiPort", KeyType::Int, "15672"},
    {"rabbit.username", KeyType::Text, "admin"},
    {"rabbit.password", KeyType::Text, std::nullopt},
    {"rabbit.vhost", KeyType::Text, ""},
    {"rabbit.routingKey", KeyType::Text, "data."},
    {"rabbit.queue", KeyType::Text, ""},
    {"rabbit.consumerBuffer", KeyType::Int, "10000"},
    {"traefik.host", KeyType::Text, "traefik"},
    {"traefik.port", KeyType::Int, "80"},
    {"traefik.enable", KeyType::Bool, "false"},
    {"traefik.schema", KeyType::Text, "http"},
    {"traefik.appKey", KeyType::Text, std::nullopt},
    {"traefik.appSecret", KeyType::Text, std::nullopt},
    {"platform.coreHost", KeyType::Text, "core"},
    {"platform.driverHost", KeyType::Text, "driver"},
    {"platform.eventHost", KeyType::Text, "event"},
    {"platform.gatewayHost", KeyType::Text, "gateway"},
    {"platform.warningHost", KeyType::Text, "warning"},
    {"template.maxSteps", KeyType::Int, "1000000"},
    {"template.maxBytes", KeyType::Int, "1048576"},
    {"template.timeout", KeyType::Int, "1000"},
    {"forward.outageRows", KeyType::Int, "10000"},
    {"forward.outageBytes", KeyType::Int, "16777216"},
    {"forward.groupRows", KeyType::Int, "500"},
};

// Needs an argument that starts with a dash. One dash and two mean the same; of three, one is left
// over, and ParseArgs refuses it.
std::string StripDashes(const std::string& a) {
    if (a.rfind("--", 0) == 0) return a.substr(2);
    return a.substr(1);
}

}  // namespace

// Anything outside this list is false, including "yes", "on" and empty text.
bool ParseBool(const std::string& text) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    for (auto* y : yes) {
        if (text == y) return true;
    }
    return false;
}

// Returns 0 for empty, malformed or out-of-range text, so callers cannot tell such input from a
// real zero. The base follows the prefix: "0x1F" is 31, "0b101" is 5, and a bare leading zero
// means octal, so "010" is 8.
int64_t ParseInt(const std::string& text) {
    std::string s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s = s.substr(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s = s.substr(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s = s.substr(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s = s.substr(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s = s.substr(1);
    }
    // Underscores may separate digits when a base prefix is written.
    if (base != 10 || text.find('_') == std::string::npos) {
        // Underscores are left in a decimal number, where the digit loop then rejects them:
        // "1_000" gives 0, while "0x1_0" gives 16.
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    }
    if (s.empty()) return 0;
    // The wider type holds v * base + d without overflow, because v is checked against the limit
    // after every digit.
    unsigned __int128 v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            d = c - 'A' + 10;
        } else {
            return 0;
        }
        if (d >= base) return 0;
        v = v * base + d;
        // One more than INT64_MAX is let through here for the sake of the lowest negative number;
        // the check after the loop refuses it for positive ones.
        if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return 0;
    }
    if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return 0;
    // Negated in 128 bits, since 2^63 does not fit in int64_t before the sign is applied.
    return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Returns an error text, or nothing on success. Some parsers fill `out` as they go, so after an
// error it may hold part of the entries and has to be discarded.
std::optional<std::string> ParseFormat(const std::string& format, const std::string& body,
                                       std::map<std::string, Value>& out) {
    // The scanners depend on this: strchr in ParseHcl and CutInlineComment also matches the
    // terminator of its set, so a NUL byte would pass for one of the listed characters.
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
            auto parsed = model::ParseJson(body);
            if (!parsed) return parsed.error().message;
            Flatten(*parsed, "", out);
            return std::nullopt;
        }
        TreeBudget budget;
        if (format == "toml") {
            if (TomlDeeperThan(body, kMaxDepth)) return "toml: " + kTooDeep;
            Flatten(TomlToJson(toml::parse(body), budget), "", out);
            return std::nullopt;
        }
        if (format == "yaml" || format == "yml") {
            auto node = YAML::Load(body);
            // An empty document is valid and sets nothing; flattening its null would store an
            // entry under the empty key.
            if (node.IsNull()) return std::nullopt;
            Flatten(YamlToJson(node, budget), "", out);
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        return format + ": " + e.what();
    }
    return "Unsupported Config Type \"" + format + "\"";
}

// Keys without a default are left out, so find() reports them as absent, whereas a default of ""
// counts as present.
Store::Store() {
    for (auto& k : kKeys) {
        if (k.def) defaults_[Lower(k.name)] = Text(*k.def);
    }
    defaults_["mqtt.clientid"] = Text(NewUUID());
    // The result is copied into a string because a later change of the environment may invalidate
    // the pointer from getenv.
    env_ = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

// Replaces a built-in default, but the environment and the file still take precedence over it.
void Store::SetDefault(const std::string& key, Value value) {
    defaults_[Lower(key)] = value;
}

// Returns an error text, or nothing on success. The parser is chosen by configSuffix, not by the
// extension of the file that is found; an empty suffix means env.
std::optional<std::string> Store::LoadFile(const Options& options) {
    std::string format = options.configSuffix.empty() ? "env" : options.configSuffix;
    std::string name = options.configName;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(options.configPath, ec);
    if (ec) return ec.message();
    std::optional<fs::path> found;
    for (auto& ext : kExtensions) {
        auto candidate = folder / (name + "." + ext);
        if (fs::is_regular_file(candidate, ec)) {
            found = candidate;
            break;
        }
    }
    // The name without an extension is tried last, after every listed one.
    if (!found && fs::is_regular_file(folder / name, ec)) found = folder / name;
    if (!found) {
        auto shown = folder.lexically_normal().string();
        // A path such as ./etc/ keeps its final slash through normalisation; the size check leaves
        // the root directory "/" intact.
        if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        return "Config File \"" + name + "\" Not Found in \"[" + shown + "]\"";
    }
    if (std::find(kExtensions.begin(), kExtensions.end(), format) == kExtensions.end()) {
        return "Unsupported Config Type \"" + format + "\"";
    }
    std::ifstream in(*found, std::ios::binary);
    if (!in) return "open " + found->string() + ": " + std::strerror(errno);
    // One byte more than the limit is requested, so an oversized file is recognised without
    // reading all of it.
    std::string body(kMaxFileBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<size_t>(in.gcount()));
    if (body.size() > kMaxFileBytes) {
        return found->string() + ": file longer than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    std::map<std::string, Value> parsed;
    if (auto err = ParseFormat(format, body, parsed)) return err;
    // Replaces the previous entries in one step, and only after a full parse, so a failed load
    // leaves the store as it was.
    file_ = std::move(parsed);
    return std::nullopt;
}

std::optional<Value> Store::find(const std::string& key) const {
    auto k = Lower(key);
    if (env_) {
        // The variable name is the key in upper case with its dots kept: redis.host is looked up
        // as REDIS.HOST. An empty variable counts as unset, while an empty value in the file does
        // override the default.
        if (auto v = env_(Upper(key)); v && !v->empty()) return Text(*v);
    }
    if (auto it = file_.find(k); it != file_.end()) return it->second;
    if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
    return std::nullopt;
}

std::string Store::String(const std::string& key) const {
    auto v = find(key);
    return v ? v->text : "";
}

int64_t Store::Int(const std::string& key) const {
    return ParseInt(String(key));
}

bool Store::Bool(const std::string& key) const {
    return ParseBool(String(key));
}

// A list from the file keeps items that contain blanks whole. Values from the environment and the
// defaults have only text and are split, so "a:1 b:2" gives two items.
std::vector<std::string> Store::Strings(const std::string& key) const {
    auto v = find(key);
    if (!v) return {};
    if (v->list) return *v->list;
    return SplitFields(v->text);
}

const std::vector<KeyInfo>& KnownKeys() {
    return kKeys;
}

std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -config string\n"
           "    \t配置文件所属文件夹路径,默认:./etc/ (default \"./etc/\")\n"
           "  -configName string\n"
           "    \t配置文件名称,默认:config (default \"config\")\n"
           "  -configSuffix string\n"
           "    \t配置文件后缀类型,默认:ini (default \"ini\")\n";
}

// A set exitCode tells the caller to print the output and end the process with that code; 0 is
// used for help, 2 for a bad command line. If an option is repeated, the last one wins.
ParsedArgs ParseArgs(const std::vector<std::string>& args) {
    ParsedArgs out;
    const std::string program =
        args.empty() ? "rowferry" : std::filesystem::path(args[0]).filename().string();
    auto fail = [&](const std::string& why) {
        out.exitCode = 2;
        out.output = why + "\n" + Usage(program);
        return out;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
        if (a == "--") break;
        std::string body = StripDashes(a);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
        std::string name = body;
        std::optional<std::string> value;
        // Only the first '=' separates, so the value may contain more. `-config=` passes an empty
        // value, which is not the same as a missing one.
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        if (name == "h" || name == "help") {
            out.exitCode = 0;
            out.output = Usage(program);
            return out;
        }
        std::string* target = nullptr;
        if (name == "config") target = &out.options.configPath;
        if (name == "configName") target = &out.options.configName;
        if (name == "configSuffix") target = &out.options.configSuffix;
        if (target == nullptr) return fail("flag provided but not defined: -" + name);
        if (!value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            // The next argument is taken as the value even if it starts with a dash, and the index
            // moves past it.
            value = args[++i];
        }
        *target = *value;
    }
    return out;
}

// Built on first use, and its constructor reads kKeys. Static initialisers in other source files
// must not call it, as kKeys might not exist yet.
Store& Global() {
    static Store store;
    return store;
}

namespace {
Options& MutableOptions() {
    static Options options;
    return options;
}
}  // namespace

// Until Load has run, this shows the defaults of Options.
const Options& CurrentOptions() {
    return MutableOptions();
}

std::string StampNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, unlike localtime with its shared buffer, so
    // threads may call this at the same time.
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

void Load(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = ParseArgs(args);
    // Tests whether a code is present, not its value, so a request for help, with code 0, ends the
    // process as well.
    if (parsed.exitCode) {
        std::fputs(parsed.output.c_str(), stderr);
        std::exit(*parsed.exitCode);
    }
    MutableOptions() = parsed.options;
    // A missing or broken file is reported but does not stop the start: the service goes on with
    // the environment and the defaults.
    if (auto err = Global().LoadFile(parsed.options)) {
        std::fprintf(stderr, "%s 读取配置错误, %s\n", StampNow().c_str(), err->c_str());
    }
}

}  // namespace rowferry::service::config
