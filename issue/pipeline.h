#pragma once

#include "issue/request.h"

namespace kelvo {

// Issues the certificate for the request's hosts (discovering the local
// machine's when there are none) and writes the key and certificate files.
// Gives 0, or the code of the stage that failed, after its lines.
int issueCertificate(const Request& request);

}  // namespace kelvo
