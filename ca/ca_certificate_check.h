// What the CA certificate must be before it signs anything: not expired at
// the time of the run and accepted by the library as a CA. A certificate
// signed by a CA that fails either test is rejected by every client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <openssl/x509.h>

#include "report/problem.h"

namespace kelvo {

// A line the run shows and goes on after; none when all is well.
using Warning = std::optional<std::string>;

// Whether caCertificate may sign at time now (seconds since 1970-01-01
// UTC): a warning naming its start when that lies after now; the failure,
// with a line naming the reason, when it may not.
Outcome<Warning> checkCaCertificate(X509* caCertificate, int64_t now);

}  // namespace kelvo
