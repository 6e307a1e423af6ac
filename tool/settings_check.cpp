/*
 * Checks a settings file from end to end and prints a line for each step that passes, so the
 * output stops where the trouble is. The order goes from cheap to dependent: both entries present,
 * then the CA certificate and its fitness to sign, then the private key, and last whether the two
 * belong together. The first problem ends the check and is returned. Reading the certificate and
 * the key is left to the shared loaders, while the base64 steps for the key are done here so that
 * their messages name ca_private_key.
 */
#include "tool/settings_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca/base64.h"
#include "ca/ca_certificate_check.h"
#include "ca/ca_settings.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

Problem lineProblem(const Failure& failure, std::string line) {
    return Problem(failure, FailureDetail::line(std::move(line)));
}

}  // namespace

// Prints the name in RFC 2253 order, last component first. Clearing ASN1_STRFLGS_ESC_MSB keeps
// letters beyond ASCII as UTF-8: "ü" stays as it is instead of becoming \C3\BC.
std::string nameText(const X509_NAME* name) {
    BioPtr text(BIO_new(BIO_s_mem()));
    if (!text || X509_NAME_print_ex(text.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return "(unreadable)";
    return std::string(memoryText(text.get()));
}

// Gives, for example, "RSA 3072-bit". The type name can be null, which std::string must not be
// given.
std::string keyDescription(const EVP_PKEY* key) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::string(type != nullptr ? type : "unknown") + " " + std::to_string(EVP_PKEY_get_bits(key)) + "-bit";
}

Status checkSettingsFile(const std::string& settingsPath, const PassPhraseSource& source, int64_t now,
                         void (*print)(const std::string& line)) {
    print("settings file   : " + settingsPath);
    const Outcome<CaSettings> settings = readCaSettingsFile(settingsPath);
    if (!settings) return retold(settings.error(), failure::kSettingsFile);
    // The certificate is looked at first, so a file lacking both entries is reported for
    // ca_certificate.
    for (const auto& [present, entry] : {std::pair{settings->caCertificateText.has_value(), "ca_certificate"},
                                         std::pair{settings->caPrivateKeyText.has_value(), "ca_private_key"}}) {
        if (!present)
            return lineProblem(failure::kSettingsFile,
                               "settings file '" + settingsPath + "' has no " + entry +
                                   " entry (the main program stops with -37 or -39)");
    }
    print("entries         : ca_certificate and ca_private_key, one line each");

    // Reads the settings file a second time; the key's value below comes from the first read.
    Outcome<X509Ptr> ca = caCertificateFromSettings(settingsPath);
    if (!ca) return std::move(ca.error());
    print("ca_certificate  : " + nameText(X509_get_subject_name(ca->get())));
    // An error ends the check, while a warning comes back inside a successful result and is only
    // printed further down.
    const Outcome<Warning> usable = checkCaCertificate(ca->get(), now);
    if (!usable) return retold(usable.error(), failure::kCaCertificateUse);
    // X509_check_ca gives 3 for a self-signed version 1 certificate, which has no extensions to
    // mark it as a CA. The "yes" rests on checkCaCertificate having passed.
    print(std::string("  may sign      : yes (") + (X509_check_ca(ca->get()) == 3 ? "version 1 self-signed root" : "a CA") +
          ")");
    print("  valid         : from " + timeText(X509_get0_notBefore(ca->get())) + " until " +
          timeText(X509_get0_notAfter(ca->get())));
    if (*usable) print("  " + **usable);

    // The key's value, decoded as the main program decodes it.
    const SecureText& value = *settings->caPrivateKeyText;
    // Counts the trailing '=' signs: "QUI=" has its last other character at index 2, so padded is
    // 4 - 2 - 1 = 1 and the loop checks three characters.
    const size_t padding = value.find_last_not_of('=');
    const size_t padded = padding == SecureText::npos ? value.size() : value.size() - padding - 1;
    for (size_t i = 0; i + padded < value.size(); ++i)
        if (base64Alphabet.find(value[i]) == std::string::npos)
            return lineProblem(failure::kCaKeyText, "the ca_private_key value is not base64 text: character " +
                                                        std::to_string(i + 1) + " is outside its alphabet");
    // Follows the character check, so a stray character is reported by position even when the
    // padding is wrong too. "QQ===" passes the loop and is refused here with padded at 3.
    if (value.empty() || padded > 2) return lineProblem(failure::kCaKeyText, "the ca_private_key value is not base64 text");
    const SecureText text = decodeBase64<SecureText>(value);
    if (text.find("-----BEGIN ") == SecureText::npos)
        return lineProblem(failure::kCaKeyText,
                           "the ca_private_key value is base64, but not of a PEM block (encode the PEM file, "
                           "the one with -----BEGIN lines)");
    // The decoded text may be an unencrypted key, so it stays in secure memory up to the parse.
    BioPtr stream(BIO_new(BIO_s_secmem()));
    if (!stream || BIO_write(stream.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return Problem(failure::kCaKeyText, FailureDetail::libraryErrors());
    KeyRead key = readPrivateKey(stream.get(), source, "ca_private_key");
    if (!key.key) {
        switch (key.fault) {
            case KeyTextFault::kNoKey:
                // A certificate in the key's place suggests exchanged entries, the mirror of the
                // hint caCertificateFromSettings gives.
                return lineProblem(failure::kCaKeyText,
                                   "the ca_private_key value holds " +
                                       (key.detail.empty() ? std::string("no PEM block") : "a '" + key.detail + "' block") +
                                       ", not a private key" +
                                       (key.detail == PEM_STRING_X509 ? " (are the two values swapped?)" : ""));
            case KeyTextFault::kWrongPassPhrase:
                return lineProblem(failure::kPassPhrase,
                                   "wrong pass phrase for ca_private_key: the key did not decrypt with it");
            case KeyTextFault::kNoPassPhrase:
                // A pass-phrase file that could not be used is reported with its own problem; the
                // line below is for a phrase that was not entered.
                if (key.passPhraseFile) return std::move(*key.passPhraseFile);
                return lineProblem(failure::kPassPhrase, "no pass phrase entered for ca_private_key");
            case KeyTextFault::kCipherNotOffered:
                return lineProblem(failure::kCaKeyText,
                                   "ca_private_key is encrypted with a cipher the library does not offer" +
                                       (key.detail.empty() ? std::string() : " (" + key.detail + ")") +
                                       "; encrypt it again, e.g. openssl pkcs8 -topk8 -v2 aes-256-cbc");
            case KeyTextFault::kUnreadable: break;
        }
        return Problem(failure::kCaKeyText,
                       FailureDetail::line("the ca_private_key value holds no key the library can read")
                           .withLibraryErrors());
    }
    print("ca_private_key  : " + keyDescription(key.key.get()));
    // Status tests true when it holds a problem, so this branch is the failure. Each half has been
    // read by now, and only here is it shown that they match.
    if (Status notPair = checkPair(ca->get(), key.key.get(),
                                   "the CA key is not the key of the CA certificate (the main program stops with "
                                   "-106, then -69)"))
        return notPair;
    print("pair            : the key belongs to the certificate");
    print("ready           : the main program can issue certificates with this file");
    return kSucceeded;
}

}  // namespace kelvo::tool
