#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>

namespace kelvo {

// Fills serial with 64 random bits, the top one set; 1 on success, else 0.
int randomSerial(BIGNUM* serial);

// A fresh serial, randomSerial + 1, owned by the caller; null with problem
// naming the step that failed.
ASN1_INTEGER* newCaSerial(const char*& problem);

}  // namespace kelvo
