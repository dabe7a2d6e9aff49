// An owning pointer for a handle of a C library whose free function is part of the type, so
// that every file releases the same kind of handle the same way.
#pragma once

#include <memory>

namespace bexlor::platform {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Free(handle);
    }
};

template <class T, auto Free>
using UniqueCPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace bexlor::platform
