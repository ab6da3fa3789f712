// The command line: the three options that name the configuration file, and
// the switches -check, -connect and -version.
#include <filesystem>

#include "base/config/config.h"

namespace rowferry::base::config {
namespace {

// Expects at least two characters, the first a dash. "-config" and "--config" both give "config";
// "---x" gives "-x", which ParseArgs rejects.
std::string StripDashes(const std::string& a) {
    if (a.rfind("--", 0) == 0) return a.substr(2);
    return a.substr(1);
}

}  // namespace

std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -config string\n"
           "    \t配置文件所属文件夹路径,默认:./etc/ (default \"./etc/\")\n"
           "  -configName string\n"
           "    \t配置文件名称,默认:config (default \"config\")\n"
           "  -configSuffix string\n"
           "    \t配置文件后缀类型,默认:ini (default \"ini\")\n"
           "  -check\n"
           "    \tcheck the configuration (file, keys, values) and exit: 0 when all is well, 1 "
           "otherwise\n"
           "  -connect\n"
           "    \twith -check: also try the platform, the broker and each \"dbClient\" record's "
           "database\n"
           "  -version\n"
           "    \tprint the version and exit\n";
}

// Neither prints nor exits: a set exitCode tells Load to print `output` and end the process. When
// an option is repeated, the last one wins.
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
        // A lone "-" also stops the loop, and whatever follows is ignored.
        if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
        if (a == "--") break;
        std::string body = StripDashes(a);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
        std::string name = body;
        std::optional<std::string> value;
        // Only the first '=' splits, so "-config=a=b" has the value "a=b". "-config=" has an empty
        // value, which still counts as given and does not take the next argument.
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        if (name == "h" || name == "help") {
            out.exitCode = 0;
            out.output = Usage(program);
            out.outputIsError = false;
            return out;
        }
        if (name == "check" || name == "connect" || name == "version") {
            // Switches, written alone or as -switch=true / -switch=false.
            bool on = true;
            // A switch does not take the next argument: "-check false" turns the check on and then
            // stops at the word "false".
            if (value) {
                if (*value != "true" && *value != "false") {
                    return fail("invalid boolean value \"" + *value + "\" for -" + name);
                }
                on = *value == "true";
            }
            if (name == "connect") {
                out.connect = on;
            } else if (on) {
                out.mode = name == "check" ? Mode::Check : Mode::Version;
            }
            continue;
        }
        std::string* target = nullptr;
        if (name == "config") target = &out.options.configPath;
        if (name == "configName") target = &out.options.configName;
        if (name == "configSuffix") target = &out.options.configSuffix;
        if (target == nullptr) return fail("flag provided but not defined: -" + name);
        if (!value) {
            // The next argument is taken whatever it looks like: "-config -check" names a folder
            // "-check". The increment keeps the loop from reading it again as an option.
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[++i];
        }
        *target = *value;
        // Lets RunCheck tell a missing file in a folder the user named, an error, from one missing
        // in the default folder.
        if (name == "config") out.configGiven = true;
    }
    return out;
}

}  // namespace rowferry::base::config
