#pragma once

namespace kelvo {

// Issues the certificate for hostNames and hostAddresses (discovering the
// local machine's when both are empty) and writes the key and certificate
// files. Gives 0, or the code of the stage that failed after its lines.
int issueCertificate();

}  // namespace kelvo
