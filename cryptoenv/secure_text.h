// Text that holds a secret (the CA key's settings value and PEM text): kept
// in the library's secure heap, which is locked in memory and left out of
// core dumps, and wiped whenever it is freed. When that heap is not set up
// or is full, the ordinary heap serves, still wiped on release.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

namespace kelvo {

template <class T>
struct SecureAllocator {
    using value_type = T;
    SecureAllocator() = default;
    template <class U>
    SecureAllocator(const SecureAllocator<U>&) {}

    T* allocate(std::size_t count) {
        const std::size_t size = count * sizeof(T);
        void* memory = OPENSSL_secure_malloc(size);
        if (memory == nullptr) memory = OPENSSL_malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t count) {
        if (CRYPTO_secure_allocated(memory)) {
            OPENSSL_secure_clear_free(memory, count * sizeof(T));
        } else {
            OPENSSL_clear_free(memory, count * sizeof(T));
        }
    }
    template <class U>
    bool operator==(const SecureAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const SecureAllocator<U>&) const { return false; }
};

using SecureText = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

inline bool operator==(const SecureText& secure, const std::string& plain) {
    return std::string_view(secure) == std::string_view(plain);
}
inline bool operator==(const std::string& plain, const SecureText& secure) { return secure == plain; }

}  // namespace kelvo
