/*
 * Finds a symbol in a shared module, looking beside the program first and then in the configured
 * module folder. Each candidate's owner and mode are checked before it is loaded. A missing or
 * unloadable file moves the search on, while a refused file or a missing symbol ends it.
 */
#include "base/modules/modules.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace rowferry::base::modules {
namespace {

// dlerror clears its message when read, so this is called once per failure, with the loader lock
// held.
std::string LoaderError() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown loader failure";
}

// Why a module file of owner and mode `st` must not be loaded: one that
// another user could have changed would run that user's code in this process.
Status Untrusted(const struct stat& st, const std::string& path) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error{path + " is writable by its group or by others"};
    }
    // The effective user counts, as it decides the process's file rights.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return Error{path + " is owned by user " + std::to_string(st.st_uid) +
                     ", neither root nor the user of this process"};
    }
    return std::nullopt;
}

}  // namespace

Result<void*> Symbol(const std::string& name, const char* symbol) {
    namespace fs = std::filesystem;
    const std::string file = "rowferry-" + name + ".so";
    std::error_code ec;
    // Resolves the running program itself, so the search does not depend on the working directory.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"module " + file + ": cannot find the program: " + ec.message()};
    const fs::path dir = exe.parent_path();
    // dlerror is one state per process: the loading is serialised.
    static std::mutex lock;
    std::lock_guard guard(lock);
    // Collects the reason for each failed candidate, so the final error explains both.
    std::string tried;
    for (const fs::path& at : {dir / file, (dir / ROWFERRY_MODULE_DIR / file).lexically_normal()}) {
        struct stat st {};
        if (stat(at.c_str(), &st) != 0) {
            tried += (tried.empty() ? "" : "; ") + at.string() +
                     ": cannot open shared object file: " +
                     std::error_code(errno, std::generic_category()).message();
            continue;
        }
        if (auto refused = Untrusted(st, at.string())) {
            return Error{"module " + file + " refused: " + refused->message};
        }
        // RTLD_NOW makes unresolved functions fail here rather than at their first call;
        // RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded later.
        void* handle = dlopen(at.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            tried += (tried.empty() ? "" : "; ") + LoaderError();
            continue;
        }
        void* address = dlsym(handle, symbol);
        if (address == nullptr) return Error{"module " + file + ": " + LoaderError()};
        // The handle is not closed, so the address stays valid after the return.
        return address;
    }
    return Error{"module " + file + " cannot be loaded: " + tried};
}

}  // namespace rowferry::base::modules
