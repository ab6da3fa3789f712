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

// What the command line asks for besides the file: the normal run, a check
// of the configuration (with -connect, of its peers as well), or the version.
enum class Mode { Run, Check, Version };

// Outcome of the command line: run, or end the process with `exitCode` after
// `output` was written (usage text on -h to standard output, on a bad option
// to standard error).
struct ParsedArgs {
    Options options;
    std::optional<int> exitCode;
    std::string output;
    bool outputIsError = true;
    Mode mode = Mode::Run;
    bool connect = false;
    // Whether -config named the folder: then a missing file is a problem.
    bool configGiven = false;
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
    // a missing, unreadable or unparsable file, naming the file and, for a
    // parse error, its line; the store keeps its defaults.
    std::optional<std::string> LoadFile(const Options& options);
    // The file found by LoadFile; empty when none was.
    const std::string& FilePath() const { return filePath_; }
    // Keys of the file that no component reads, each with the nearest known
    // key, and values of the file or the environment that do not read as
    // their key's type; one text each, naming where the value came from.
    std::vector<std::string> Problems() const;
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
    std::string filePath_;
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
// The same, with nothing for a text that is not one of the accepted forms
// (those texts read as false or 0).
std::optional<bool> TryParseBool(const std::string& text);
std::optional<int64_t> TryParseInt(const std::string& text);
// The known key nearest to `key` in spelling.
std::string NearestKey(const std::string& key);
std::vector<std::string> SplitFields(const std::string& text);

// The process-wide store.
Store& Global();

// Where the peer of settings section `section` ("mqtt", "rabbit", ...) is
// reached and by which settings, for error lines: "host:port (mqtt.host,
// mqtt.port)".
std::string PeerContext(const std::string& section);

// Fills the process-wide store from the command line, the file and the
// environment. Ends the process on a bad command line (status 2) or -h (status
// 0). In the run mode a file that cannot be read is reported on standard
// error; in the others the caller reports `fileError`.
struct Loaded {
    ParsedArgs args;
    std::optional<std::string> fileError;
};
Loaded Load(int argc, char** argv);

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

// Writes one such line to standard error: the stamp, a blank, `text`, and the
// level as " level=<level>" at its end, so that every line there carries one.
void WriteStampedLine(const char* level, const std::string& text);

}  // namespace rowferry::base::config
