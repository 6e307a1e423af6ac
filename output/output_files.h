// The run's steps on its two output files, in the pipeline's words: each
// is the output pair's step (output_pair.h), which names its own failure.
#pragma once

#include <string>
#include <string_view>

#include "output/output_pair.h"
#include "report/problem.h"

namespace kelvo {

// Follows both names to the files they lead to; a name that cannot be
// followed is reported by its file's step.
Status resolveOutputTargets(OutputPair& outputs, const std::string& certificateFile, const std::string& keyFile);

// Takes the output folders' locks, waiting for another run that writes
// them, and settles what a dead run left there.
Status lockOutputFiles(OutputPair& outputs);

// Stages the key file (owner-only) and writes pem into it.
Status writeKeyFile(OutputPair& outputs, std::string_view pem);

// Stages the certificate file, before the CA key's prompt, so that a name
// that cannot be written fails before the user is asked anything.
Status openCertificateFile(OutputPair& outputs);
Status writeCertificateFile(OutputPair& outputs, std::string_view pem);

// Puts both files in place as one step: only now do they replace what was
// there.
Status commitOutputFiles(OutputPair& outputs);

}  // namespace kelvo
