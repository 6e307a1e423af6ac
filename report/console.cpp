#include "report/console.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace kelvo {

namespace {

// Created once and kept for the whole process. It does not own standard
// error, and it switches the stream to untranslated line ends.
BIO* errorChannel = nullptr;

constexpr std::string_view kUsageHead = "Usage:\n";
constexpr std::string_view kUsageBody =
    R"( [-cert file] [-key file] [-passwd password] [-issuer name] [[-host HostName] ...] [-h|-help]

  -cert       : Certificate file name
  -key        : Key file name
  -passwd     : Certificate password
  -issuer     : Issuer name
  -host       : Register 'N' host name in the certificate
    HostName  : Host name ou IP address
  -h|-help    : Show this help information

Obs. If Issuer aren't defined, first host name will be used in the Issuer name, 
if there aren't hosts names, first IP address will be used.
)";

void writeOutput(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void writeErrorChannel(std::string_view text) {
    if (!text.empty()) BIO_write(errorChannel, text.data(), static_cast<int>(text.size()));
}

// "message  (code)", formatted without allocating: memory may have run out.
void printFailureLine(const Failure& failure) { BIO_printf(errorChannel, "%s  (%d)\n", failure.message, failure.code); }

void printDetail(const FailureDetail& detail) {
    if (detail.outOfMemory) writeErrorChannel("Out of memory\n");
    writeErrorChannel(detail.lines);
    if (detail.systemError != 0) {
        // Through the C runtime's stream, after the channel's own buffer, so
        // that the lines keep their order where standard error is buffered.
        BIO_flush(errorChannel);
        // As the runtime's perror words it: no "name: " for an empty name.
        if (!detail.fileName.empty()) std::fprintf(stderr, "%s: ", detail.fileName.c_str());
        std::fprintf(stderr, "%s\n", std::strerror(detail.systemError));
        std::fflush(stderr);
    }
    if (detail.printLibraryErrors) ERR_print_errors(errorChannel);
}

// Before the error channel exists only memory can run out (or the channel
// itself fail): plain standard error, without allocating.
int reportWithoutChannel(const Problem& problem) {
    const Failure& failure = problem.failure();
    if (&failure == &failure::kErrorChannel) {
        std::fprintf(stderr, "%s (%d)\n", failure.message, failure.code);
    } else {
        if (problem.detail().outOfMemory) std::fputs("Out of memory\n", stderr);
        std::fprintf(stderr, "%s  (%d)\n", failure.message, failure.code);
    }
    return problem.code();
}

}  // namespace

void printUsage(std::string_view programName) {
    writeOutput(kUsageHead);
    writeOutput(programName);
    writeOutput(kUsageBody);
}

void printRejectedArgument(std::string_view argument, std::string_view programName) {
    writeOutput(failure::kRejectedArgument.message);
    writeOutput(": \"");
    writeOutput(argument);
    writeOutput("\". (check parameter arguments)\n\n");
    printUsage(programName);
}

void printBanner(std::string_view commonName) {
    writeOutput("KELVO - certificate generator (Version: 1.0)\n\nGenerating certificate for: \"");
    writeOutput(commonName);
    writeOutput("\"\n\n");
    std::fflush(stdout);
}

void printHostProgress(const std::vector<std::string>& names, const std::vector<std::string>& addresses) {
    std::string line = "\nAdding hosts:";
    for (const auto* list : {&names, &addresses}) {
        for (const std::string& host : *list) {
            line += ' ';
            line += host;
        }
    }
    line += '\n';
    writeErrorChannel(line);
}

void printSummary(std::string_view certificateFile, std::string_view keyFile) {
    writeOutput("\n--- Generated ---\nCertificate   : ");
    writeOutput(certificateFile);
    writeOutput("\nKey           : ");
    writeOutput(keyFile);
    writeOutput("\n\n");
}

void printMessage(Channel channel, std::string_view text) {
    std::FILE* stream = channel == Channel::kOutput ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), stream);
}

Status openErrorChannel() {
    if (errorChannel == nullptr) errorChannel = BIO_new_fp(stderr, BIO_NOCLOSE);
    if (errorChannel == nullptr) return Problem(failure::kErrorChannel);
    return kSucceeded;
}

void printWarning(std::string_view line) {
    writeErrorChannel(line);
    writeErrorChannel("\n");
}

void printKeyReadableOnVolume(std::string_view folder) {
    printWarning("warning: the volume of " + std::string(folder) +
                 " keeps no access lists: anyone who can read that volume can read the key file");
}

void printPromptAborted() { writeErrorChannel("aborted!\n"); }

void printPromptFailed() {
    writeErrorChannel("User interface error\n");
    ERR_print_errors(errorChannel);
}

void printPromptOutOfMemory() { writeErrorChannel("Out of memory\n"); }

int report(const Problem& problem) {
    if (errorChannel == nullptr) return reportWithoutChannel(problem);
    printDetail(problem.detail());
    printFailureLine(problem.failure());
    if (problem.reportedAs() != nullptr) printFailureLine(*problem.reportedAs());
    return problem.code();
}

CapturedErrorChannel::CapturedErrorChannel() : saved_(errorChannel), memory_(BIO_new(BIO_s_mem())) {
    errorChannel = memory_;
}

CapturedErrorChannel::~CapturedErrorChannel() {
    errorChannel = saved_;
    BIO_free(memory_);
}

std::string CapturedErrorChannel::text() const {
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory_, &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace kelvo
