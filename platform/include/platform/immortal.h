// Process-wide state that a shared library's load and unload steps rely on.
#pragma once

#include <new>
#include <utility>

namespace platform {

// An object built in place on first use and never destroyed. The unload steps
// of a library may still use it whatever order static objects are torn down
// in, and it takes no heap block of its own: once the unload steps have
// released what its members hold, a library that is really unmapped leaves
// nothing behind. Declare it as a function-local static.
template <typename T>
class Immortal {
public:
    template <typename... Args>
    explicit Immortal(Args&&... args) {
        new (storage_) T{std::forward<Args>(args)...};
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
