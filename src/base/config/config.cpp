// The configuration store: built-in defaults, the file, the environment, and
// the typed readings of a key.
#include "base/config/config.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/config/internal.h"
#include "base/text.h"

namespace rowferry::base::config {

// Dots stay, so "mqtt.clientId" is looked up in the environment as "MQTT.CLIENTID". The lambda
// takes an unsigned char because toupper is undefined for negative values.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

Value Text(std::string s) {
    return Value{std::move(s), std::nullopt};
}

namespace {

std::string NewUUID() {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text has 36 characters, and one more holds the terminating null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

// Other spellings, such as "yes" or "tRUE", give nothing rather than false, so that the check can
// report them while ParseBool reads them as false.
std::optional<bool> TryParseBool(const std::string& text) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto* y : yes) {
        if (text == y) return true;
    }
    for (auto* n : no) {
        if (text == n) return false;
    }
    return std::nullopt;
}

bool ParseBool(const std::string& text) {
    return TryParseBool(text).value_or(false);
}

int64_t ParseInt(const std::string& text) {
    return TryParseInt(text).value_or(0);
}

// Takes off the sign, lets the prefix choose the base, then adds up the digits in 128 bits. "0x1F"
// gives 31, "-0b101" gives -5 and "010" gives 8.
std::optional<int64_t> TryParseInt(const std::string& text) {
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
        // A bare leading zero means octal, so "08" is refused for its digit 8. A single "0" stays
        // decimal.
        s = s.substr(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s = s.substr(1);
    }
    // Underscores may separate digits when a base prefix is written.
    if (base != 10 || text.find('_') == std::string::npos) {
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    }
    if (s.empty()) return std::nullopt;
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
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // Tested after each digit, so `v` is at most 2^63 before the next multiplication and
        // cannot overflow 128 bits. The extra 1 lets the magnitude of INT64_MIN through.
        if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    }
    // 9223372036854775808 is accepted only with a minus sign. The negation is done in 128 bits
    // because that magnitude does not fit an int64_t.
    if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
    return negative ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Runs of white space count as one separator, so no entry is empty and blank text gives an empty
// list.
std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

Store::Store() {
    for (auto& k : KnownKeys()) {
        if (k.def) defaults_[base::text::ToLower(k.name)] = Text(*k.def);
    }
    // Set after the loop, so it replaces any default the key table may give. Each store gets a new
    // id, which applies only while neither the file nor the environment sets one.
    defaults_["mqtt.clientid"] = Text(NewUUID());
    env_ = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

// Changes only the lowest layer: a value from the file or the environment still wins.
void Store::SetDefault(const std::string& key, Value value) {
    defaults_[base::text::ToLower(key)] = value;
}

// Returns the error text, or nothing on success. The format comes from configSuffix alone, not
// from the extension of the file that is found, and an empty suffix means "env".
std::optional<std::string> Store::LoadFile(const Options& options) {
    std::string format = options.configSuffix.empty() ? "env" : options.configSuffix;
    std::string name = options.configName;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(options.configPath, ec);
    if (ec) return ec.message();
    std::optional<fs::path> found;
    // The first extension in the list that has a file wins; the bare name is tried only after all
    // of them.
    for (auto& ext : kExtensions) {
        auto candidate = folder / (name + "." + ext);
        if (fs::is_regular_file(candidate, ec)) {
            found = candidate;
            break;
        }
    }
    if (!found && fs::is_regular_file(folder / name, ec)) found = folder / name;
    if (!found) {
        auto shown = folder.lexically_normal().string();
        // The shown folder loses its trailing slash, "/srv/etc/" becoming "/srv/etc", but the root
        // stays "/".
        if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        return "Config File \"" + name + "\" Not Found in \"[" + shown + "]\"";
    }
    // Set before the steps that can still fail, because RunCheck takes an empty path to mean that
    // no file was found.
    filePath_ = found->lexically_normal().string();
    if (std::find(kExtensions.begin(), kExtensions.end(), format) == kExtensions.end()) {
        return "Unsupported Config Type \"" + format + "\"";
    }
    std::ifstream in(*found, std::ios::binary);
    if (!in) return "open " + filePath_ + ": " + std::strerror(errno);
    // Asks for one byte more than the limit, so a file that is too long shows itself without being
    // read whole, and one of exactly the limit passes.
    std::string body(kMaxFileBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<size_t>(in.gcount()));
    if (body.size() > kMaxFileBytes) {
        return filePath_ + ": file longer than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    // Parsed into a map of its own, so that a file that fails to parse leaves the values in file_
    // as they were.
    std::map<std::string, Value> parsed;
    if (auto err = ParseFormat(format, body, parsed)) return *err + " (" + filePath_ + ")";
    file_ = std::move(parsed);
    return std::nullopt;
}

std::optional<std::string> Store::fromEnv(const std::string& key) const {
    if (!env_) return std::nullopt;
    auto v = env_(Upper(key));
    // A variable that is set but empty counts as unset, so it cannot blank out a value from the
    // file.
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The environment wins over the file, and the file over the defaults. Both maps are searched by
// the lower-cased key, which makes lookups ignore letter case.
std::optional<Value> Store::find(const std::string& key) const {
    auto k = base::text::ToLower(key);
    if (auto v = fromEnv(key)) return Text(*v);
    if (auto it = file_.find(k); it != file_.end()) return it->second;
    if (auto it = defaults_.find(k); it != defaults_.end()) return it->second;
    return std::nullopt;
}

// Defaults do not count, so this tells a chosen value from a built-in one.
bool Store::Configured(const std::string& key) const {
    return fromEnv(key) || file_.contains(base::text::ToLower(key));
}

std::string Store::String(const std::string& key) const {
    auto v = find(key);
    return v ? v->text : "";
}

// A key found nowhere reads as empty text and so gives 0, the same as text that is no number.
int64_t Store::Int(const std::string& key) const {
    return ParseInt(String(key));
}

bool Store::Bool(const std::string& key) const {
    return ParseBool(String(key));
}

// A list is returned as it stands; plain text, which is all the environment can give, is split at
// white space, so "a b" becomes two entries.
std::vector<std::string> Store::Strings(const std::string& key) const {
    auto v = find(key);
    if (!v) return {};
    if (v->list) return *v->list;
    return SplitFields(v->text);
}

Store& Global() {
    static Store store;
    return store;
}

// For "mqtt" the text is the address followed by "(mqtt.host, mqtt.port)", so that a reported
// failure names the keys to correct.
std::string PeerContext(const std::string& section) {
    return base::text::JoinHostPort(Global().String(section + ".host"),
                                    Global().Int(section + ".port")) +
           " (" + section + ".host, " + section + ".port)";
}

std::string StampNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own struct, where localtime would share one between threads.
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return buf;
}

// Needs no logger, so Load can use it before logging is set up. The line is built first and
// written with one call, which keeps its parts together.
void WriteStampedLine(const char* level, const std::string& text) {
    const std::string line = StampNow() + " " + text + " level=" + level + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Ends the process itself for help and for a bad command line. Version returns before any file is
// read. A file error does not stop a normal run, which goes on with defaults and the environment.
Loaded Load(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Loaded out{ParseArgs(args), std::nullopt};
    const auto& parsed = out.args;
    if (parsed.exitCode) {
        std::fputs(parsed.output.c_str(), parsed.outputIsError ? stderr : stdout);
        std::exit(*parsed.exitCode);
    }
    if (parsed.mode == Mode::Version) return out;
    out.fileError = Global().LoadFile(parsed.options);
    // In check mode the error is only returned, since RunCheck prints it and would otherwise
    // repeat it.
    if (out.fileError && parsed.mode == Mode::Run) {
        WriteStampedLine("error", "读取配置错误, " + *out.fileError);
    }
    return out;
}

}  // namespace rowferry::base::config
