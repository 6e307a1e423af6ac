// The machine's certificate before and after the CA signs it: built from
// the self-signed request, and its PEM text.
#pragma once

#include <string>

#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/problem.h"

namespace kelvo {

// The request carries a public key and its own signature verifies under
// it. It was signed moments ago: a failure means the library misbehaved.
Status checkRequest(X509_REQ* request);

// A new certificate with the request's subject and public key; the CA
// completes and signs it (signWithCa).
Outcome<X509Ptr> certificateFromRequest(X509_REQ* request);

// The signed certificate as a PEM block.
Outcome<std::string> encodeCertificate(X509* certificate);

}  // namespace kelvo
