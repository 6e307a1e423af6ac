#include "ca/ca_material.h"

#include <climits>
#include <string>

#include <openssl/pem.h>

#include "ca/base64.h"
#include "ca/ca_settings.h"
#include "cryptoenv/pass_phrase.h"

namespace kelvo {

CaTextStatus loadCaText(std::string_view setting, BioPtr& stream) {
    const SecureText pemText = decodeBase64<SecureText>(setting);
    // A secure memory stream wipes its buffer when released: it may hold the
    // CA private key.
    stream.reset(BIO_new(BIO_s_secmem()));
    CaTextStatus status = CaTextStatus::kLoaded;
    if (!stream) {
        status = CaTextStatus::kNoStream;
    } else if (pemText.size() > INT_MAX ||
               (!pemText.empty() &&
                BIO_write(stream.get(), pemText.data(), static_cast<int>(pemText.size())) !=
                    static_cast<int>(pemText.size()))) {
        // BIO_write reports 0 for an empty write, which is not a failure.
        status = CaTextStatus::kWriteFailed;
    }
    return status;
}

X509* readCaCertificate(BIO* stream) {
    return PEM_read_bio_X509_AUX(stream, nullptr, passPhraseCallback, nullptr);
}

EVP_PKEY* readCaPrivateKey(BIO* stream) {
    return PEM_read_bio_PrivateKey(stream, nullptr, passPhraseCallback, nullptr);
}

}  // namespace kelvo
