#include "base/modules/modules.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace rowferry::base::modules {
namespace {

std::string LoaderError() {
    const char* reason = dlerror();
    return reason != nullptr ? reason : "unknown loader failure";
}

}  // namespace

Result<void*> Symbol(const std::string& name, const char* symbol) {
    namespace fs = std::filesystem;
    const std::string file = "rowferry-" + name + ".so";
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"module " + file + ": cannot find the program: " + ec.message()};
    const fs::path dir = exe.parent_path();
    // dlerror is one state per process: the loading is serialised.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::string tried;
    for (const fs::path& at : {dir / file, (dir / ROWFERRY_MODULE_DIR / file).lexically_normal()}) {
        void* handle = dlopen(at.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            tried += (tried.empty() ? "" : "; ") + LoaderError();
            continue;
        }
        void* address = dlsym(handle, symbol);
        if (address == nullptr) return Error{"module " + file + ": " + LoaderError()};
        return address;
    }
    return Error{"module " + file + " cannot be loaded: " + tried};
}

}  // namespace rowferry::base::modules
