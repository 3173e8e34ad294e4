#include "platform/module.h"

#include <dlfcn.h>

namespace platform {

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool LoadedLibrary::Load(const std::string& name, const std::string& folder) {
    Unload();
    const std::string file = "lib" + name + ".so";
    if (!folder.empty()) handle_ = dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        error_ = why != nullptr ? why : "cannot load " + file;
        return false;
    }
    error_.clear();
    return true;
}

void LoadedLibrary::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    // The explanation of a failed load goes too, block and all: the holders of
    // loaded libraries are never destroyed, and a library unloaded for good must
    // leave nothing behind.
    std::string().swap(error_);
}

void* LoadedLibrary::Symbol(const char* entry) const {
    return handle_ != nullptr ? dlsym(handle_, entry) : nullptr;
}

}  // namespace platform
