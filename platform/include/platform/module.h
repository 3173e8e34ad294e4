// Where a loaded module lives, and loading other modules by name.
#pragma once

#include <string>

namespace platform {

// Full path of the module (shared library or program) that contains `address`,
// or an empty string when it cannot be told.
std::string ModulePathOf(const void* address);

// Folder part of a path, ending with the separator ("" when there is none).
std::string FolderOf(const std::string& path);

// A library loaded by name: "name" is tried as lib<name>.so in `folder` first,
// then through the default search path. Unloaded when the handle goes away.
class LoadedLibrary {
public:
    LoadedLibrary() = default;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() { Unload(); }

    bool Load(const std::string& name, const std::string& folder);
    void Unload();
    bool IsLoaded() const { return handle_ != nullptr; }
    void* Symbol(const char* entry) const;
    // The loader's explanation of the last failed Load (until Unload).
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform
