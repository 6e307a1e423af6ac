/*
 * Each step of writing the certificate and key is forwarded to the caller's OutputPair, which
 * alone carries state from one call to the next.
 */
#include "output/output_files.h"

namespace kelvo {

Status resolveOutputTargets(OutputPair& outputs, const std::string& certificateFile, const std::string& keyFile) {
    return outputs.resolve(certificateFile, keyFile);
}

Status lockOutputFiles(OutputPair& outputs) { return outputs.lock(folderLockWait()); }

Status writeKeyFile(OutputPair& outputs, std::string_view pem) {
    // A Status that tests true is a problem, so a failed prepare returns before any key text is
    // handed over.
    if (Status problem = outputs.prepare(Role::kKey)) return problem;
    return outputs.fill(Role::kKey, pem);
}

Status openCertificateFile(OutputPair& outputs) { return outputs.prepare(Role::kCertificate); }

Status writeCertificateFile(OutputPair& outputs, std::string_view pem) {
    return outputs.fill(Role::kCertificate, pem);
}

Status commitOutputFiles(OutputPair& outputs) { return outputs.commit(); }

}  // namespace kelvo
