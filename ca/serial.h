#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/problem.h"

namespace kelvo {

// Fills serial with 64 random bits, the top one set.
bool randomSerial(BIGNUM* serial);

// A fresh serial, randomSerial + 1; refused with a line naming the step
// that failed (a line before the signature's -104).
Outcome<Asn1IntegerPtr> newCaSerial();

}  // namespace kelvo
