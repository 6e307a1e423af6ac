/*
 * Sends failure messages and OpenSSL's queued errors to stderr through one shared BIO, which
 * openErrorChannel must create first.
 */
#include "app/console.h"

#include <cstdio>

#include <openssl/err.h>

namespace kelvo {

BIO* errorChannel = nullptr;

bool openErrorChannel() {
    if (errorChannel == nullptr) errorChannel = BIO_new_fp(stderr, BIO_NOCLOSE);
    return errorChannel != nullptr;
}

int reportFailure(const Failure& failure) {
    BIO_printf(errorChannel, "%s  (%d)\n", failure.message, failure.code);
    return failure.code;
}

void printErrorRecords() { ERR_print_errors(errorChannel); }

// perror reads errno, so call this before anything else can change it.
void reportSystemError(const char* fileName) { std::perror(fileName); }

}  // namespace kelvo
