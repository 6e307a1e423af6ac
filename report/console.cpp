#include "report/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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

FailureDetail FailureDetail::line(std::string text) {
    FailureDetail detail;
    detail.lines = std::move(text) + "\n";
    return detail;
}

FailureDetail FailureDetail::records() {
    FailureDetail detail;
    detail.errorRecords = true;
    return detail;
}

FailureDetail FailureDetail::systemErrorFor(const std::string& name) {
    FailureDetail detail;
    detail.fileName = name;
    detail.systemError = errno;
    return detail;
}

FailureDetail FailureDetail::andRecords() && {
    errorRecords = true;
    return std::move(*this);
}

int reportFailure(const Failure& failure, const FailureDetail& detail) {
    printProgress(detail.lines);
    if (detail.systemError != 0) {
        // Through the C runtime's stream, after errorChannel's own buffer, so
        // that the lines keep their order where standard error is buffered.
        BIO_flush(errorChannel);
        // As the runtime's perror words it: no "name: " for an empty name.
        if (!detail.fileName.empty()) std::fprintf(stderr, "%s: ", detail.fileName.c_str());
        std::fprintf(stderr, "%s\n", std::strerror(detail.systemError));
        std::fflush(stderr);
    }
    if (detail.errorRecords) printErrorRecords();
    BIO_printf(errorChannel, "%s  (%d)\n", failure.message, failure.code);
    return failure.code;
}

int reportOutOfMemory(const Failure& failure) {
    if (errorChannel == nullptr) {
        std::fprintf(stderr, "Out of memory\n%s  (%d)\n", failure.message, failure.code);
        return failure.code;
    }
    return reportFailure(failure, FailureDetail::line("Out of memory"));
}

void printProgress(std::string_view text) {
    if (!text.empty()) BIO_write(errorChannel, text.data(), static_cast<int>(text.size()));
}

void printErrorRecords() { ERR_print_errors(errorChannel); }

}  // namespace kelvo
