#include "output/output_files.h"

namespace kelvo {

namespace {

// What went wrong with an output file, as the detail of its failure line.
FailureDetail problemDetail(const OutputPair& outputs) {
    const OutputProblem& problem = outputs.problem();
    const std::string& name = outputs.nameOf(problem.role);
    if (!problem.reason.empty()) return FailureDetail::line("'" + name + "': " + problem.reason);
    return FailureDetail::systemErrorFor(name, problem.error);
}

const Failure& openFailureOf(Role role) {
    return role == Role::kKey ? failure::kOpenKeyFile : failure::kOpenCertificateFile;
}

}  // namespace

Status resolveOutputTargets(OutputPair& outputs, const std::string& certificateFile, const std::string& keyFile) {
    if (outputs.resolve(certificateFile, keyFile)) return kSucceeded;
    const OutputProblem& problem = outputs.problem();
    if (problem.kind == OutputProblem::Kind::kReservedName)
        return Problem(openFailureOf(problem.role), problemDetail(outputs));
    return Problem(failure::kSameOutputFile);
}

Status lockOutputFiles(OutputPair& outputs) {
    if (outputs.lock(folderLockWait())) return kSucceeded;
    const OutputProblem& problem = outputs.problem();
    switch (problem.kind) {
        case OutputProblem::Kind::kSameFile:
            return Problem(failure::kSameOutputFile);
        case OutputProblem::Kind::kBusy:
            return Problem(failure::kOutputFilesBusy,
                           FailureDetail::line("another run of the program is using '" + problem.subject + "'"));
        case OutputProblem::Kind::kLockOrJournal:
            if (problem.reason.empty())
                return Problem(failure::kOutputFilesBusy, FailureDetail::systemErrorFor(problem.subject, problem.error));
            return Problem(failure::kOutputFilesBusy, FailureDetail::line("'" + problem.subject + "': " + problem.reason));
        default:
            return Problem(failure::kOutputFilesBusy, problemDetail(outputs));
    }
}

Status writeKeyFile(OutputPair& outputs, std::string_view pem) {
    if (!outputs.prepare(Role::kKey)) return Problem(failure::kOpenKeyFile, problemDetail(outputs));
    if (!outputs.fill(Role::kKey, pem)) return Problem(failure::kSaveKey, problemDetail(outputs));
    return kSucceeded;
}

Status openCertificateFile(OutputPair& outputs) {
    if (outputs.prepare(Role::kCertificate)) return kSucceeded;
    return Problem(failure::kOpenCertificateFile, problemDetail(outputs).withLibraryErrors());
}

Status writeCertificateFile(OutputPair& outputs, std::string_view pem) {
    if (outputs.fill(Role::kCertificate, pem)) return kSucceeded;
    return Problem(failure::kWriteCertificate, problemDetail(outputs));
}

Status commitOutputFiles(OutputPair& outputs) {
    if (outputs.commit()) return kSucceeded;
    if (outputs.problem().kind == OutputProblem::Kind::kSameFile) return Problem(failure::kSameOutputFile);
    const Failure& reported = outputs.problem().role == Role::kKey ? failure::kSaveKey : failure::kWriteCertificate;
    return Problem(reported, problemDetail(outputs));
}

}  // namespace kelvo
