#include "ca/ca_material.h"

#include <climits>
#include <optional>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ca/base64.h"
#include "ca/ca_settings.h"
#include "cryptoenv/pass_phrase.h"

namespace kelvo {

namespace {

// Decodes one base64 setting into a new secure memory stream, which wipes
// its buffer when released. entryName names the setting in the line that
// reports it missing.
template <class Text>
Outcome<BioPtr> loadCaText(const std::optional<Text>& setting, const char* entryName, const std::string& path,
                           const Failure& getFailure, const Failure& writeFailure) {
    if (!setting) {
        return Problem(getFailure,
                       FailureDetail::line("CA settings file '" + path + "' has no " + entryName + " entry"));
    }
    const SecureText pemText = decodeBase64<SecureText>(*setting);
    BioPtr stream(BIO_new(BIO_s_secmem()));
    if (!stream) return Problem(getFailure);
    // BIO_write reports 0 for an empty write, which is not a failure.
    if (pemText.size() > INT_MAX ||
        (!pemText.empty() && BIO_write(stream.get(), pemText.data(), static_cast<int>(pemText.size())) !=
                                 static_cast<int>(pemText.size())))
        return Problem(writeFailure, FailureDetail::libraryErrors());
    return stream;
}

}  // namespace

Outcome<CaTexts> loadCaTexts(const std::string& settingsPath) {
    const Outcome<CaSettings> settings = readCaSettingsFile(settingsPath);
    if (!settings) return settings.error();
    Outcome<BioPtr> certificate = loadCaText(settings->caCertificateText, "ca_certificate", settingsPath,
                                             failure::kGetCaCertificate, failure::kWriteCaCertificate);
    if (!certificate) return std::move(certificate.error());
    Outcome<BioPtr> privateKey = loadCaText(settings->caPrivateKeyText, "ca_private_key", settingsPath,
                                            failure::kGetCaKey, failure::kWriteCaKey);
    if (!privateKey) return std::move(privateKey.error());
    return CaTexts{std::move(*certificate), std::move(*privateKey)};
}

Outcome<X509Ptr> loadCaCertificate(BIO* text) {
    X509Ptr certificate(PEM_read_bio_X509_AUX(text, nullptr, passPhraseCallback, nullptr));
    if (!certificate) return Problem(failure::kLoadCaCertificate);
    return certificate;
}

Outcome<PkeyPtr> loadCaKey(BIO* text) {
    // A reset puts the read back at the start, so that the key can be read
    // again, instead of emptying the stream.
    BIO_set_flags(text, BIO_FLAGS_NONCLEAR_RST);
    TypedPassPhrase typed;
    PkeyPtr key(PEM_read_bio_PrivateKey(text, nullptr, passPhraseCallback, &typed));
    // Typed at a console in its code page, the text may have protected the
    // key in UTF-8 (as -passwd gives it, or a console of another machine):
    // that form once more, without asking again. A wrong pass phrase fails
    // with the records of that second read.
    if (!key && typed.useOtherForm() && BIO_reset(text) > 0) {
        ERR_clear_error();
        key.reset(PEM_read_bio_PrivateKey(text, nullptr, passPhraseCallback, &typed));
    }
    if (!key) return Problem(failure::kLoadCaKey);
    return key;
}

}  // namespace kelvo
