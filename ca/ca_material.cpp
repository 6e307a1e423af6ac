#include "ca/ca_material.h"

#include <climits>
#include <string>

#include <openssl/pem.h>

#include "ca/base64.h"
#include "ca/ca_settings.h"
#include "cryptoenv/pass_phrase.h"
#include "report/console.h"

namespace kelvo {

int loadCaText(std::string_view setting, BioPtr& stream, const Failure& getFailure, const Failure& writeFailure) {
    const SecureText pemText = decodeBase64<SecureText>(setting);
    // A secure memory stream wipes its buffer when released: it may hold the
    // CA private key.
    stream.reset(BIO_new(BIO_s_secmem()));
    if (!stream) return reportFailure(getFailure);
    // BIO_write reports 0 for an empty write, which is not a failure.
    if (pemText.size() > INT_MAX ||
        (!pemText.empty() && BIO_write(stream.get(), pemText.data(), static_cast<int>(pemText.size())) !=
                                 static_cast<int>(pemText.size())))
        return reportFailure(writeFailure, FailureDetail::records());
    return kSuccess;
}

X509* readCaCertificate(BIO* stream) {
    return PEM_read_bio_X509_AUX(stream, nullptr, passPhraseCallback, nullptr);
}

EVP_PKEY* readCaPrivateKey(BIO* stream) {
    return PEM_read_bio_PrivateKey(stream, nullptr, passPhraseCallback, nullptr);
}

}  // namespace kelvo
