/*
 * Draws a random number, adds one and converts it to an ASN.1 integer; a failing step returns a
 * Problem instead.
 */
#include "ca/serial.h"

namespace kelvo {

namespace {
constexpr int kSerialBits = 64;
}

bool randomSerial(BIGNUM* serial) {
    return BN_rand(serial, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1;
}

Outcome<Asn1IntegerPtr> newCaSerial() {
    BignumPtr serial(BN_new());
    if (!serial || !randomSerial(serial.get())) return Problem(failure::kGetSerial, FailureDetail::line("Out of memory"));
    // Moves the range from 2^63..2^64-1 to 2^63+1..2^64: never zero, and nine content bytes in
    // DER.
    if (BN_add_word(serial.get(), 1) != 1) return Problem(failure::kGetSerial, FailureDetail::line("add_word failure"));
    Asn1IntegerPtr asn1(BN_to_ASN1_INTEGER(serial.get(), nullptr));
    if (!asn1) return Problem(failure::kGetSerial, FailureDetail::line("error converting serial to ASN.1 format"));
    return asn1;
}

}  // namespace kelvo
