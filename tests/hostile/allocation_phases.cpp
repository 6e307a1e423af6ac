// Linked only into kelvo_certificates_allocfail, through the linker's
// --wrap: brackets the RSA key generation, whose number of allocations
// varies with the random primes, so that the counts before and after it
// stay comparable from run to run; and the CA's signature, whose few
// allocations the bounded sweep can then try one by one.
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tests/seams/failing_heap.h"

extern "C" int __real_RSA_generate_key_ex(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback);
extern "C" int __real_X509_sign_ctx(X509* certificate, EVP_MD_CTX* context);

extern "C" int __wrap_RSA_generate_key_ex(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback) {
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kKeyGeneration);
    const int result = __real_RSA_generate_key_ex(rsa, bits, exponent, callback);
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kRest);
    return result;
}

extern "C" int __wrap_X509_sign_ctx(X509* certificate, EVP_MD_CTX* context) {
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kCaSignature);
    const int result = __real_X509_sign_ctx(certificate, context);
    kelvo::enterAllocationPhase(kelvo::AllocationPhase::kRest);
    return result;
}
