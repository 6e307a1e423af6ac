#include "ca/serial.h"

#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

namespace {
constexpr int kSerialBits = 64;
}

int randomSerial(BIGNUM* serial) {
    return BN_rand(serial, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 ? 1 : 0;
}

ASN1_INTEGER* newCaSerial(const char*& problem) {
    BignumPtr serial(BN_new());
    if (!serial || randomSerial(serial.get()) != 1) {
        problem = "Out of memory";
        return nullptr;
    }
    if (BN_add_word(serial.get(), 1) != 1) {
        problem = "add_word failure";
        return nullptr;
    }
    ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(serial.get(), nullptr);
    if (asn1 == nullptr) problem = "error converting serial to ASN.1 format";
    return asn1;
}

}  // namespace kelvo
