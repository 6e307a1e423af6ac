#include "report/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "report/error_channel.h"

namespace kelvo {

namespace {

// Created once and kept for the whole process. It does not own standard
// error, and it switches the stream to untranslated line ends.
BIO* errorChannel = nullptr;

// Every byte for standard error goes through here: the error channel once
// it is open, the C runtime's stream before (discovery's messages, a
// failure to open the channel), so nothing needs flushing to keep order.
// Allocates nothing: memory may have run out.
void writeError(std::string_view text) {
    if (text.empty()) return;
    if (errorChannel != nullptr) {
        BIO_write(errorChannel, text.data(), static_cast<int>(text.size()));
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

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

// "message  (code)", or with the one blank of the -10 line; formatted
// without allocating.
void printFailureLine(const Failure& failure, const char* blanks = "  ") {
    char line[512];
    const int length = std::snprintf(line, sizeof line, "%s%s(%d)\n", failure.message, blanks, failure.code);
    if (length > 0) writeError(std::string_view(line, std::min(static_cast<size_t>(length), sizeof line - 1)));
}

void printDetail(const FailureDetail& detail) {
    if (detail.outOfMemory) writeError("Out of memory\n");
    writeError(detail.lines);
    if (detail.systemError != 0) {
        // As the runtime's perror words it: no "name: " for an empty name.
        if (!detail.fileName.empty()) {
            writeError(detail.fileName);
            writeError(": ");
        }
        writeError(std::strerror(detail.systemError));
        writeError("\n");
    }
    if (detail.printLibraryErrors && errorChannel != nullptr) ERR_print_errors(errorChannel);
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
    writeError(line);
}

void printSummary(std::string_view certificateFile, std::string_view keyFile) {
    writeOutput("\n--- Generated ---\nCertificate   : ");
    writeOutput(certificateFile);
    writeOutput("\nKey           : ");
    writeOutput(keyFile);
    writeOutput("\n\n");
}

void flushOutput() { std::fflush(stdout); }

void printMessage(Channel channel, std::string_view text) {
    if (channel == Channel::kOutput) {
        writeOutput(text);
    } else {
        writeError(text);
    }
}

Status openErrorChannel() {
    if (errorChannel == nullptr) errorChannel = BIO_new_fp(stderr, BIO_NOCLOSE);
    if (errorChannel == nullptr) return Problem(failure::kErrorChannel);
    return kSucceeded;
}

void printWarning(std::string_view line) {
    writeError(line);
    writeError("\n");
}

void printKeyReadableOnVolume(std::string_view folder) {
    printWarning("warning: the volume of " + std::string(folder) +
                 " keeps no access lists: anyone who can read that volume can read the key file");
}

void printPromptAborted() { writeError("aborted!\n"); }

void printPromptFailed() {
    writeError("User interface error\n");
    if (errorChannel != nullptr) ERR_print_errors(errorChannel);
}

void printPromptOutOfMemory() { writeError("Out of memory\n"); }

int report(const Problem& problem) {
    // The channel's own failure has a line of its own; before the channel
    // exists only memory can have run out, and no step's lines were made.
    if (&problem.failure() == &failure::kErrorChannel) {
        printFailureLine(problem.failure(), " ");
        return problem.code();
    }
    if (errorChannel == nullptr) {
        if (problem.detail().outOfMemory) writeError("Out of memory\n");
    } else {
        printDetail(problem.detail());
    }
    printFailureLine(problem.failure());
    if (problem.reportedAs() != nullptr) printFailureLine(*problem.reportedAs());
    return problem.code();
}

BIO* replaceErrorChannel(BIO* stream) {
    BIO* replaced = errorChannel;
    errorChannel = stream;
    return replaced;
}

}  // namespace kelvo
