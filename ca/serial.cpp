#include "ca/serial.h"

#include "report/console.h"
#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

namespace {
constexpr int kSerialBits = 64;
}

int randomSerial(BIGNUM* serial) {
    return BN_rand(serial, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 ? 1 : 0;
}

ASN1_INTEGER* newCaSerial() {
    BignumPtr serial(BN_new());
    if (!serial || randomSerial(serial.get()) != 1) {
        BIO_printf(errorChannel, "Out of memory\n");
        return nullptr;
    }
    if (BN_add_word(serial.get(), 1) != 1) {
        BIO_printf(errorChannel, "add_word failure\n");
        return nullptr;
    }
    ASN1_INTEGER* asn1 = BN_to_ASN1_INTEGER(serial.get(), nullptr);
    if (asn1 == nullptr) BIO_printf(errorChannel, "error converting serial to ASN.1 format\n");
    return asn1;
}

}  // namespace kelvo
