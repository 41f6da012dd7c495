#pragma once
// An allocator whose containers leave new elements of trivial types uninitialised
// when no value is given. A buffer that is about to be written over in full (a
// message read from a socket) then costs no zeroing pass over its bytes.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ostrivo::util {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        std::construct_at(place, std::forward<Args>(args)...);
    }
};

}  // namespace ostrivo::util
