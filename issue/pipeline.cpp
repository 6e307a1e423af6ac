#include "issue/pipeline.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/console.h"
#include "app/settings.h"
#include "ca/ca_certificate_check.h"
#include "ca/ca_material.h"
#include "ca/ca_settings.h"
#include "ca/ca_signing.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"
#include "cryptoenv/pass_phrase.h"
#include "hosts/discovery.h"
#include "hosts/host_list.h"
#include "issue/extension_config.h"
#include "issue/key_request.h"
#include "issue/result_codes.h"
#include "issue/staged_file.h"
#include "issue/validity.h"

namespace kelvo {

namespace {

constexpr const char* kCommonNamePrefix = "KELVO certificate CA";

// Everything one run creates. Leaving scope releases it all, on every path;
// the staged files remove their temporary files unless they were committed.
struct Run {
    KeyAndRequest keyAndRequest;
    StagedFile keyFile;
    BioPtr caCertificateText;
    BioPtr caKeyText;
    ConfPtr extensionConfig;
    X509Ptr certificate;
    X509Ptr caCertificate;
    StagedFile certificateFile;
    PkeyPtr caKey;
};

// A name formed from a host is cut to fit; an -issuer name is the user's
// choice and fails whole when it is too long.
std::string formCommonName() {
    if (!settings.issuerName.empty()) return std::string(kCommonNamePrefix) + " - " + settings.issuerName;
    std::string suffix;
    if (!hostNames.empty()) {
        suffix = hostNames.front();
    } else if (!hostAddresses.empty()) {
        suffix = hostAddresses.front();
    }
    return limitCommonName(std::string(kCommonNamePrefix) + " - " + suffix);
}

int writeKeyFile(Run& run) {
    if (int result = checkKeyPassPhrase(settings.passPhrase); result != kSuccess) return result;
    if (!run.keyFile.create(settings.keyFile, FileAccess::kOwnerOnly))
        return reportFailure(failure::kOpenKeyFile);
    // The stream does not own the file; finish() closes it.
    BioPtr stream(BIO_new_fp(run.keyFile.file(), BIO_NOCLOSE));
    if (!stream) return reportFailure(failure::kOpenKeyFile);

    const bool protect = !settings.passPhrase.empty();
    // Handed over with its length: the library's default callback would cut
    // it to its buffer without a word.
    auto* passPhrase = reinterpret_cast<const unsigned char*>(settings.passPhrase.data());
    if (PEM_write_bio_RSAPrivateKey(stream.get(), run.keyAndRequest.rsa(),
                                    protect ? EVP_des_ede3_cbc() : nullptr, protect ? passPhrase : nullptr,
                                    protect ? static_cast<int>(settings.passPhrase.size()) : 0, nullptr,
                                    nullptr) != 1 ||
        BIO_flush(stream.get()) != 1) {
        printErrorRecords();
        return reportFailure(failure::kSaveKey);
    }
    stream.reset();
    if (!run.keyFile.finish()) {
        reportSystemError(settings.keyFile.c_str());
        printErrorRecords();
        return reportFailure(failure::kSaveKey);
    }
    return kSuccess;
}

// Loads one CA setting into its memory stream; entryName names the setting
// in the line that reports it missing.
int loadCaSetting(const std::optional<std::string>& setting, const char* entryName,
                  const std::string& path, const Failure& getFailure, const Failure& writeFailure,
                  BioPtr& stream) {
    if (!setting) {
        BIO_printf(errorChannel, "CA settings file '%s' has no %s entry\n", path.c_str(), entryName);
        return reportFailure(getFailure);
    }
    switch (loadCaText(*setting, stream)) {
        case CaTextStatus::kLoaded: return kSuccess;
        case CaTextStatus::kNoStream: return reportFailure(getFailure);
        case CaTextStatus::kWriteFailed: break;
    }
    printErrorRecords();
    return reportFailure(writeFailure);
}

// Reads the CA settings file and loads both texts into memory streams.
int loadCaMaterial(Run& run) {
    const std::string path = caSettingsPath();
    const CaSettings caSettings = readCaSettingsFile(path);
    if (!caSettings.problem.empty()) {
        BIO_printf(errorChannel, "error reading CA settings file '%s': %s\n", path.c_str(),
                   caSettings.problem.c_str());
        return reportFailure(failure::kGetCaCertificate);
    }
    if (const int result = loadCaSetting(caSettings.caCertificateText, "ca_certificate", path,
                                         failure::kGetCaCertificate, failure::kWriteCaCertificate,
                                         run.caCertificateText);
        result != kSuccess)
        return result;
    return loadCaSetting(caSettings.caPrivateKeyText, "ca_private_key", path, failure::kGetCaKey,
                         failure::kWriteCaKey, run.caKeyText);
}

// The request was signed moments ago; a failure here means the library
// misbehaved.
int checkRequest(X509_REQ* request) {
    const X509_PUBKEY* publicKeyInfo = X509_REQ_get_X509_PUBKEY(request);
    const unsigned char* keyBits = nullptr;
    int keyLength = 0;
    if (publicKeyInfo == nullptr ||
        X509_PUBKEY_get0_param(nullptr, &keyBits, &keyLength, nullptr, publicKeyInfo) != 1 ||
        keyBits == nullptr)
        return reportFailure(failure::kRequestWithoutKey);

    PkeyPtr publicKey(X509_REQ_get_pubkey(request));
    if (!publicKey) return reportFailure(failure::kUnpackRequestKey);
    const int verified = X509_REQ_verify(request, publicKey.get());
    if (verified < 0) {
        printErrorRecords();
        return reportFailure(failure::kVerifyRequest);
    }
    if (verified == 0) return reportFailure(failure::kRequestMismatch);
    if (verified != 1) return reportFailure(failure::kVerifyRequestUnknown);
    return kSuccess;
}

int buildCertificate(Run& run) {
    X509_REQ* request = run.keyAndRequest.request.get();
    run.certificate.reset(X509_new());
    if (!run.certificate) return reportFailure(failure::kNewCertificate);
    if (X509_set_subject_name(run.certificate.get(), X509_REQ_get_subject_name(request)) != 1)
        return reportFailure(failure::kSetSubjectName);
    PkeyPtr publicKey(X509_REQ_get_pubkey(request));
    if (!publicKey) return reportFailure(failure::kLoadRequestKey);
    if (X509_set_pubkey(run.certificate.get(), publicKey.get()) != 1)
        return reportFailure(failure::kSetCertificateKey);
    return kSuccess;
}

int openCertificateFile(Run& run) {
    if (!run.certificateFile.create(settings.certificateFile, FileAccess::kShared)) {
        reportSystemError(settings.certificateFile.c_str());
        printErrorRecords();
        return reportFailure(failure::kOpenCertificateFile);
    }
    return kSuccess;
}

int writeCertificateFile(Run& run) {
    BioPtr stream(BIO_new_fp(run.certificateFile.file(), BIO_NOCLOSE));
    if (!stream) {
        printErrorRecords();
        return reportFailure(failure::kGetCertificateFile);
    }
    if (PEM_write_bio_X509(stream.get(), run.certificate.get()) != 1 || BIO_flush(stream.get()) != 1) {
        printErrorRecords();
        return reportFailure(failure::kWriteCertificate);
    }
    stream.reset();
    if (!run.certificateFile.finish()) {
        reportSystemError(settings.certificateFile.c_str());
        return reportFailure(failure::kWriteCertificate);
    }
    // Both files are complete: only now do they replace what was there.
    if (!run.certificateFile.commit()) {
        reportSystemError(settings.certificateFile.c_str());
        return reportFailure(failure::kWriteCertificate);
    }
    if (!run.keyFile.commit()) {
        const int error = errno;
        // A certificate without its key is of no use: the earlier one returns.
        run.certificateFile.undoCommit();
        errno = error;
        reportSystemError(settings.keyFile.c_str());
        return reportFailure(failure::kSaveKey);
    }
    return kSuccess;
}

int runStages(Run& run) {
    // 1-3: hosts, common name, banner.
    if (hostNames.empty() && hostAddresses.empty()) discoverLocalHosts();
    const std::string commonName = formCommonName();
    std::printf("%s - %s (%s: %s)\n\n", "KELVO", "certificate generator", "Version", "1.0");
    std::printf("%s: \"%s\"\n\n", "Generating certificate for", commonName.c_str());
    std::fflush(stdout);

    // 4-6: library, error channel, validity.
    initializeCryptoLibrary();
    if (!openErrorChannel()) {
        std::fprintf(stderr, "%s (%d)\n", failure::kErrorChannel.message, failure::kErrorChannel.code);
        return failure::kErrorChannel.code;
    }
    if (nameSameEntry(settings.certificateFile, settings.keyFile))
        return reportFailure(failure::kSameOutputFile);
    const int validityDays = computeValidityDays();
    if (int result = checkValidityEnd(validityDays); result != kSuccess) return result;

    // 7-8: key pair, request, key file.
    if (int result = makeKeyAndRequest(commonName, run.keyAndRequest); result != kSuccess) return result;
    if (int result = writeKeyFile(run); result != kSuccess) return result;

    // 9-11: CA texts, digest, extensions.
    if (int result = loadCaMaterial(run); result != kSuccess) return result;
    const EVP_MD* digest = EVP_get_digestbyname("sha256");  // library-owned
    if (digest == nullptr) return reportFailure(failure::kGetSha256);
    if (int result = prepareExtensionConfig(run.extensionConfig); result != kSuccess) return result;

    // 12-13: the request checks out; the certificate takes its subject and key.
    if (int result = checkRequest(run.keyAndRequest.request.get()); result != kSuccess) return result;
    if (int result = buildCertificate(run); result != kSuccess) return result;

    // 14-16: CA certificate, output file, CA key (which may prompt).
    run.caCertificate.reset(readCaCertificate(run.caCertificateText.get()));
    if (!run.caCertificate) return reportFailure(failure::kLoadCaCertificate);
    if (int result = checkCaCertificate(run.caCertificate.get(), timeOfRun()); result != kSuccess) return result;
    if (int result = openCertificateFile(run); result != kSuccess) return result;
    run.caKey.reset(readCaPrivateKey(run.caKeyText.get()));
    if (!run.caKey) return reportFailure(failure::kLoadCaKey);

    // 17-18: signing and the certificate file.
    if (signWithCa(digest, run.certificate.get(), run.caCertificate.get(), run.caKey.get(),
                   validityDays, run.extensionConfig.get(), kExtensionSection) != 1)
        return reportFailure(failure::kGenerateCertificate);
    if (int result = writeCertificateFile(run); result != kSuccess) return result;

    std::printf("\n--- %s ---\n%-14s: %s\n%-14s: %s\n\n", "Generated", "Certificate",
                settings.certificateFile.c_str(), "Key", settings.keyFile.c_str());
    return kSuccess;
}

}  // namespace

int issueCertificate() {
    Run run;
    const int result = runStages(run);
    std::fflush(stdout);
    return result;
}

}  // namespace kelvo
