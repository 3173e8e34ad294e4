// Loads a shared library in a fresh process, reports what the loader says, and
// unloads it:
//   load_probe LIBRARY [SYMBOL]   exit 0 loaded (and SYMBOL, a bool(), returned true),
//                                 1 not loaded, 2 SYMBOL returned false.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 3;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("%s\n", dlerror());
        return 1;
    }
    int status = 0;
    if (argc > 2) {
        auto check = reinterpret_cast<bool (*)()>(dlsym(library, argv[2]));
        if (check == nullptr || !check()) status = 2;
    }
    // Unloaded again, so that what the unload leaves behind shows (the leak checker).
    dlclose(library);
    return status;
}
