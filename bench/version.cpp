// The start-up yardstick: a program that links libcrypto and does nothing
// but print the library's version, as `kelvo_certificates -h` prints its
// usage. bench/compare.sh times the two side by side.
#include <cstdio>

#include <openssl/crypto.h>

int main() {
    std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
    return 0;
}
