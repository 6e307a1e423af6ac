#include "report/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>

namespace kelvo {

BIO* errorChannel = nullptr;

void printMessage(Channel channel, std::string_view text) {
    std::FILE* stream = channel == Channel::kOutput ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool openErrorChannel() {
    if (errorChannel == nullptr) errorChannel = BIO_new_fp(stderr, BIO_NOCLOSE);
    return errorChannel != nullptr;
}

int reportFailure(const Failure& failure) {
    BIO_printf(errorChannel, "%s  (%d)\n", failure.message, failure.code);
    return failure.code;
}

int reportOutOfMemory(const Failure& failure) {
    if (errorChannel == nullptr) {
        std::fprintf(stderr, "Out of memory\n%s  (%d)\n", failure.message, failure.code);
        return failure.code;
    }
    BIO_printf(errorChannel, "Out of memory\n");
    return reportFailure(failure);
}

void printErrorRecords() { ERR_print_errors(errorChannel); }

void reportSystemError(const char* fileName) {
#ifdef _WIN32
    // The runtime's perror writes to the handle directly, ahead of what
    // errorChannel still holds in the buffer that a redirected standard error
    // has on Windows; through the stream the lines keep their order.
    const int error = errno;
    std::fprintf(stderr, "%s: %s\n", fileName, std::strerror(error));
#else
    std::perror(fileName);
#endif
}

}  // namespace kelvo
