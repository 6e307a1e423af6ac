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
//
// With KELVO_BENCH_STAGES_FILE set, the process also appends one line of
// marks on one clock (CLOCK_MONOTONIC, which the timing driver reads around
// the spawn too): when its constructors ran (the program's main follows at
// once), the time spent in the request's signature and its check, in
// reading the CA's certificate and key, in the CA's signature, in flushes,
// before and after the end of the CA's signature, and when it began to
// exit. The driver turns them into each stage's share of the run.

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

int depth = 0;
int calls = 0;
double seconds = 0;

// The stages' marks: seconds since the clock's origin, and sums of seconds.
enum Stage { kRequest, kCaRead, kSigning, kFlush, kStageCount };
double started = 0;
double keygenStart = 0;
double signingEnd = 0;
double spent[kStageCount] = {};
double flushAfterSigning = 0;
int stageDepth[kStageCount] = {};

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
    const double start = ++depth == 1 ? now() : 0;
    if (depth == 1 && keygenStart == 0) keygenStart = start;
    const int result = call();
    if (--depth == 0) {
        seconds += now() - start;
        ++calls;
    }
    return result;
}

// Counted once where one stage's call reaches another of its own.
template <typename Result, typename Call>
Result inStage(Stage stage, Call call) {
    const double start = ++stageDepth[stage] == 1 ? now() : 0;
    const Result result = call();
    if (--stageDepth[stage] == 0) {
        const double end = now();
        spent[stage] += end - start;
        if (stage == kSigning) signingEnd = end;
        if (stage == kFlush && signingEnd != 0) flushAfterSigning += end - start;
    }
    return result;
}

__attribute__((constructor)) void start() { started = now(); }

__attribute__((destructor)) void report() {
    const char* path = std::getenv("KELVO_BENCH_KEYGEN_FILE");
    if (calls != 0 && path != nullptr) {
        if (std::FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%.6f\n", seconds);
            std::fclose(file);
        }
    }
    // Only the process that issued: GNU time, which starts it, inherits
    // the preload too.
    const char* stages = std::getenv("KELVO_BENCH_STAGES_FILE");
    if (stages == nullptr || (calls == 0 && spent[kSigning] == 0)) return;
    const double exiting = now();
    if (std::FILE* file = std::fopen(stages, "a")) {
        std::fprintf(file,
                     "main=%.6f keygen_start=%.6f keygen=%.6f request=%.6f ca_read=%.6f signing=%.6f "
                     "signing_end=%.6f flush=%.6f flush_after_signing=%.6f exit=%.6f\n",
                     started, keygenStart, seconds, spent[kRequest], spent[kCaRead], spent[kSigning], signingEnd,
                     spent[kFlush], flushAfterSigning, exiting);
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

int X509_REQ_sign(X509_REQ* request, EVP_PKEY* key, const EVP_MD* digest) {
    static const auto real = next<int (*)(X509_REQ*, EVP_PKEY*, const EVP_MD*)>("X509_REQ_sign");
    return inStage<int>(kRequest, [&] { return real(request, key, digest); });
}

int X509_REQ_verify(X509_REQ* request, EVP_PKEY* key) {
    static const auto real = next<int (*)(X509_REQ*, EVP_PKEY*)>("X509_REQ_verify");
    return inStage<int>(kRequest, [&] { return real(request, key); });
}

X509* PEM_read_bio_X509(BIO* in, X509** out, pem_password_cb* callback, void* data) {
    static const auto real = next<X509* (*)(BIO*, X509**, pem_password_cb*, void*)>("PEM_read_bio_X509");
    return inStage<X509*>(kCaRead, [&] { return real(in, out, callback, data); });
}

X509* PEM_read_bio_X509_AUX(BIO* in, X509** out, pem_password_cb* callback, void* data) {
    static const auto real = next<X509* (*)(BIO*, X509**, pem_password_cb*, void*)>("PEM_read_bio_X509_AUX");
    return inStage<X509*>(kCaRead, [&] { return real(in, out, callback, data); });
}

EVP_PKEY* PEM_read_bio_PrivateKey(BIO* in, EVP_PKEY** out, pem_password_cb* callback, void* data) {
    static const auto real =
        next<EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*)>("PEM_read_bio_PrivateKey");
    return inStage<EVP_PKEY*>(kCaRead, [&] { return real(in, out, callback, data); });
}

int X509_sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
    static const auto real = next<int (*)(X509*, EVP_PKEY*, const EVP_MD*)>("X509_sign");
    return inStage<int>(kSigning, [&] { return real(certificate, key, digest); });
}

int X509_sign_ctx(X509* certificate, EVP_MD_CTX* context) {
    static const auto real = next<int (*)(X509*, EVP_MD_CTX*)>("X509_sign_ctx");
    return inStage<int>(kSigning, [&] { return real(certificate, context); });
}

int fsync(int fd) {
    static const bool skip = std::getenv("KELVO_BENCH_SKIP_FSYNC") != nullptr;
    if (skip) return 0;
    static const auto real = next<int (*)(int)>("fsync");
    return inStage<int>(kFlush, [&] { return real(fd); });
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return inStage<int>(kFlush, [&] { return real(fd); });
}

}  // extern "C"
