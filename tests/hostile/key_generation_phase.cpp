// Linked only into kelvo_certificates_allocfail, through the linker's
// --wrap: brackets the RSA key generation so that the allocation counter
// can tell its allocations, whose number varies with the random primes,
// from the stable ones before and after it.
#include <openssl/rsa.h>

#include "cryptoenv/crypto_library.h"

extern "C" int __real_RSA_generate_key_ex(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback);

extern "C" int __wrap_RSA_generate_key_ex(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback) {
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kKeyGeneration);
    const int result = __real_RSA_generate_key_ex(rsa, bits, exponent, callback);
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kRest);
    return result;
}
