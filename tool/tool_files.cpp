/*
 * Reads small, possibly secret inputs into wiped memory and replaces a group of output files in
 * two phases. In the first phase each output is created, written, flushed and closed under a
 * staged name; renaming starts only once all of them have got that far. The list of staged entries
 * carries state between the phases, and the failure paths hand it to one cleanup routine. Failures
 * become a problem that names the file and gives a reason, often the text for errno.
 */
#include "tool/tool_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "process/pending_files.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

Problem fileProblem(const Failure& failure, std::string_view what, const std::string& name, std::string_view reason) {
    return Problem(failure, FailureDetail::line(std::string(what) + " '" + name + "': " + std::string(reason)));
}

// The error is an errno value, either saved from a failed call or picked by the caller, such as
// EISDIR.
Problem writeProblem(const std::string& name, int error) {
    return fileProblem(failure::kWriteFile, "cannot write", name, std::strerror(error));
}

// The name is empty until the staged file exists and again once it has been renamed, so a
// non-empty name means there is a file to remove.
struct Staged {
    std::string target;
    std::string name;
    fs::File file;
};

// Removes the staged files that are still there, and forgets them.
void discard(std::vector<Staged>& staged) {
    fs::FileSystem& files = fs::systemFileSystem();
    InterruptionHold hold;
    for (Staged& entry : staged) {
        entry.file.close();
        if (!entry.name.empty()) {
            files.remove(entry.name);
            forgetPendingFile(entry.name);
        }
    }
    staged.clear();
}

}  // namespace

Outcome<SecureText> readInputFile(const std::string& name, const Failure& failure, std::string_view what) {
    fs::FileSystem& files = fs::systemFileSystem();
    fs::FileStatus status;
    constexpr const char* kNotRegular = "not a regular file";
    // Checked before opening because opening some special files, a FIFO for one, can block. If the
    // status call itself fails, the open below gives the reason.
    if (files.status(name, status) && status.kind == fs::FileKind::kOther)
        return fileProblem(failure, what, name, kNotRegular);
    std::string resolved;
    fs::File file;
    if (!files.absoluteName(name, resolved) || !files.openForReading(resolved, file) ||
        !files.statusOf(file, status))
        return fileProblem(failure, what, name, std::strerror(errno));
    // Asked of the open file, since the name may have come to mean something else after the first
    // check; this also turns away directories.
    if (status.kind != fs::FileKind::kRegular) return fileProblem(failure, what, name, kNotRegular);
    std::string content;
    // Room for the chunked read to pass its limit without moving the text.
    content.reserve(kInputLimit + 64 * 1024);
    const bool read = files.read(file, content, kInputLimit + 1);
    // Saved at once, as the calls below may change errno.
    const int readError = errno;
    SecureText text;
    if (read) text.assign(content.data(), content.size());
    // Runs on a failed read too. It reaches only the current buffer, so a reallocation while
    // reading would leave an unwiped copy behind.
    OPENSSL_cleanse(content.data(), content.size());
    if (!read) {
        if (readError == EFBIG) return fileProblem(failure, what, name, "larger than 1 MiB");
        return fileProblem(failure, what, name, std::strerror(readError));
    }
    return text;
}

// Target "out/ca.pem" with bits 0x1f gives "out/.ca.pem.000000000000001f.new".
std::string stagedName(const std::string& target, std::uint64_t bits) {
    const size_t slash = target.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.new", static_cast<unsigned long long>(bits));
    return target.substr(0, start) + "." + target.substr(start) + suffix;
}

Status writeOutputFiles(const OutputFile* outputs, size_t count) {
    fs::FileSystem& files = fs::systemFileSystem();
    std::vector<Staged> staged;
    staged.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const OutputFile& output = outputs[i];
        fs::FileStatus status;
        // Refused here because the rename would fail only after earlier outputs had been replaced.
        if (files.status(output.name, status) && status.kind == fs::FileKind::kDirectory) {
            discard(staged);
            return writeProblem(output.name, EISDIR);
        }
        Staged entry;
        entry.target = output.name;
        {
            InterruptionHold hold;
            const std::string name = stagedName(output.name, fs::randomNameBits());
            // Noted before it is created, so the file never exists without being noted.
            if (!notePendingFile(name)) {
                discard(staged);
                return writeProblem(output.name, ENAMETOOLONG);
            }
            if (!files.createNew(name, output.access, entry.file)) {
                const int error = errno;
                // The entry is not in the list yet, so discard would not forget this name.
                forgetPendingFile(name);
                discard(staged);
                return writeProblem(output.name, error);
            }
            entry.name = name;
        }
        // Listed before writing, so that discard also covers a half-written file.
        staged.push_back(std::move(entry));
        if (!files.write(staged.back().file, output.bytes.data(), output.bytes.size()) ||
            !files.flush(staged.back().file) || !staged.back().file.close()) {
            const int error = errno;
            discard(staged);
            return writeProblem(output.name, error);
        }
    }
    // Each rename replaces its name whole; the first one that fails leaves
    // the names after it as they were.
    for (Staged& entry : staged) {
        InterruptionHold hold;
        if (!files.rename(entry.name, entry.target)) {
            const int error = errno;
            discard(staged);
            return writeProblem(entry.target, error);
        }
        forgetPendingFile(entry.name);
        entry.name.clear();
    }
    return kSucceeded;
}

}  // namespace kelvo::tool
