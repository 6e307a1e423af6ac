// Preloaded into the timed commands (LD_PRELOAD).
//
// Clocks libcrypto's RSA key generation inside them. Key generation is random
// and dominates a run, so the wall time outside it is the steady part that
// can be compared between programs. At exit the process appends the summed
// key generation time, in seconds, to the file named by
// KELVO_BENCH_KEYGEN_FILE (nothing when it generated no key). Every entry
// point a caller may use is wrapped; one call reaching another is counted
// once, at the outermost.
//
// With KELVO_BENCH_SKIP_FSYNC set, fsync returns at once without syncing: a
// diagnostic row shows what the program's durable writes cost in wall time.

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

int depth = 0;
int calls = 0;
double seconds = 0;

double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

template <typename Function>
Function next(const char* name) {
    // The library's own definition, behind this one.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "probe: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

template <typename Call>
int clocked(Call call) {
    const double started = ++depth == 1 ? now() : 0;
    const int result = call();
    if (--depth == 0) {
        seconds += now() - started;
        ++calls;
    }
    return result;
}

__attribute__((destructor)) void report() {
    const char* path = std::getenv("KELVO_BENCH_KEYGEN_FILE");
    if (calls == 0 || path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%.6f\n", seconds);
        std::fclose(file);
    }
}

}  // namespace

extern "C" {

int RSA_generate_key_ex(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback) {
    static const auto real = next<int (*)(RSA*, int, BIGNUM*, BN_GENCB*)>("RSA_generate_key_ex");
    return clocked([&] { return real(rsa, bits, exponent, callback); });
}

int RSA_generate_multi_prime_key(RSA* rsa, int bits, int primes, BIGNUM* exponent,
                                 BN_GENCB* callback) {
    static const auto real =
        next<int (*)(RSA*, int, int, BIGNUM*, BN_GENCB*)>("RSA_generate_multi_prime_key");
    return clocked([&] { return real(rsa, bits, primes, exponent, callback); });
}

int EVP_PKEY_keygen(EVP_PKEY_CTX* context, EVP_PKEY** key) {
    static const auto real = next<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_keygen");
    return clocked([&] { return real(context, key); });
}

int EVP_PKEY_generate(EVP_PKEY_CTX* context, EVP_PKEY** key) {
    static const auto real = next<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_generate");
    return clocked([&] { return real(context, key); });
}

int fsync(int fd) {
    static const bool skip = std::getenv("KELVO_BENCH_SKIP_FSYNC") != nullptr;
    if (skip) return 0;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

}  // extern "C"
