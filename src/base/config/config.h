#pragma once
// The process-wide configuration store: built-in defaults, an optional file and
// the environment, read by dotted, case-insensitive keys.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rowferry::base::config {

// The three command-line options.
struct Options {
    std::string configPath = "./etc/";
    std::string configName = "config";
    std::string configSuffix = "ini";
};

// Outcome of the command line: run, or end the process with `exitCode` after
// `output` was written (usage text on -h or on a bad option).
struct ParsedArgs {
    Options options;
    std::optional<int> exitCode;
    std::string output;
};

ParsedArgs ParseArgs(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// One configuration value as the file gave it: a text, or a list for formats
// that write lists natively.
struct Value {
    std::string text;
    std::optional<std::vector<std::string>> list;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

class Store {
  public:
    // The built-in defaults of every key.
    Store();

    // Finds and parses the file the options name. Returns the error text of
    // a missing, unreadable or unparsable file; the store keeps its defaults.
    std::optional<std::string> LoadFile(const Options& options);
    void SetEnv(EnvLookup env) { env_ = std::move(env); }
    void SetDefault(const std::string& key, Value value);

    std::string String(const std::string& key) const;
    int64_t Int(const std::string& key) const;
    bool Bool(const std::string& key) const;
    std::vector<std::string> Strings(const std::string& key) const;
    // Whether the file or the environment sets `key` (a built-in default does not).
    bool Configured(const std::string& key) const;

  private:
    std::optional<Value> find(const std::string& key) const;
    // The environment's non-empty value of `key`.
    std::optional<std::string> fromEnv(const std::string& key) const;

    std::map<std::string, Value> defaults_;
    std::map<std::string, Value> file_;
    EnvLookup env_;
};

enum class KeyType { Text, Int, Bool, List };

// One key of the configuration: its name, the type it is read as, and its
// built-in default (none: reads as empty, 0 or false).
struct KeyInfo {
    std::string name;
    KeyType type;
    std::optional<std::string> def;
};

// Every key the service reads.
const std::vector<KeyInfo>& KnownKeys();

// Parses one file body in one of the eleven formats into flat lower-case keys.
// Returns the error text on failure.
std::optional<std::string> ParseFormat(const std::string& format, const std::string& body,
                                       std::map<std::string, Value>& out);

// Conversions of texts as the store reads them.
bool ParseBool(const std::string& text);
int64_t ParseInt(const std::string& text);
std::vector<std::string> SplitFields(const std::string& text);

// The process-wide store.
Store& Global();

// Fills the process-wide store from the command line, the file and the
// environment. Ends the process on a bad command line (status 2) or -h (status 0).
void Load(int argc, char** argv);

inline std::string GetString(const std::string& key) {
    return Global().String(key);
}
inline int64_t GetInt(const std::string& key) {
    return Global().Int(key);
}
inline bool GetBool(const std::string& key) {
    return Global().Bool(key);
}
inline std::vector<std::string> GetStrings(const std::string& key) {
    return Global().Strings(key);
}

// Local date and time as "2006/01/02 15:04:05", the prefix of the lines that
// the process writes to standard error before logging is set up.
std::string StampNow();

}  // namespace rowferry::base::config
