#include "issue/pipeline.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "report/console.h"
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
#include "output/interruptions.h"
#include "output/output_pair.h"
#include "report/result_codes.h"
#include "issue/validity.h"

namespace kelvo {

namespace {

constexpr const char* kCommonNamePrefix = "KELVO certificate CA";

// How long a run waits for another one that writes the same folder: a run
// takes well under a second, unless a prompt waits for its user.
constexpr std::chrono::seconds kFolderLockWait{30};

// Everything one run creates. Leaving scope releases it all, on every path;
// the output files remove their temporary files unless they were committed.
struct Run {
    Request request;
    // The code reported when memory runs out in the program's own code.
    const Failure* stage = &failure::kOutOfMemory;
    OutputPair outputs;
    KeyAndRequest keyAndRequest;
    BioPtr caCertificateText;
    BioPtr caKeyText;
    std::vector<std::string> dnsNames;  // the host names as subjectAltName carries them
    ConfPtr extensionConfig;
    X509Ptr certificate;
    X509Ptr caCertificate;
    PkeyPtr caKey;
};

// A name formed from a host is cut to fit; an -issuer name is the user's
// choice and fails whole when it is too long.
std::string formCommonName(const Request& request) {
    if (!request.issuerName.empty()) return std::string(kCommonNamePrefix) + " - " + request.issuerName;
    std::string suffix;
    if (!request.hosts.names.empty()) {
        suffix = request.hosts.names.front();
    } else if (!request.hosts.addresses.empty()) {
        suffix = request.hosts.addresses.front();
    }
    return limitCommonName(std::string(kCommonNamePrefix) + " - " + suffix);
}

// What a memory stream holds, for as long as the stream lives.
std::string_view memoryText(BIO* stream) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(stream, &data);
    return {data, static_cast<size_t>(size)};
}

// Follows both names to the files they lead to; a name that cannot be
// followed is reported by its file's stage.
int resolveOutputTargets(Run& run) {
    if (run.outputs.resolve(run.request.certificateFile, run.request.keyFile)) return kSuccess;
    return reportFailure(failure::kSameOutputFile);
}

std::chrono::milliseconds folderLockWait() {
#ifdef KELVO_TEST_SEAMS
    // Test build only: a test of the lock need not wait the whole time.
    if (const char* wait = std::getenv("KELVO_TEST_LOCK_WAIT_MS")) return std::chrono::milliseconds(std::atol(wait));
#endif
    return kFolderLockWait;
}

// What went wrong with an output file, as the detail of its failure line.
FailureDetail outputProblemDetail(const OutputPair& outputs) {
    const OutputProblem& problem = outputs.problem();
    const std::string& name = outputs.nameOf(problem.role);
    if (!problem.reason.empty()) return FailureDetail::line("'" + name + "': " + problem.reason);
    errno = problem.error;
    return FailureDetail::systemErrorFor(name);
}

int lockOutputFiles(Run& run) {
    if (run.outputs.lock(folderLockWait())) return kSuccess;
    if (!run.outputs.problem().busyName.empty()) {
        return reportFailure(failure::kOutputFilesBusy, FailureDetail::line("another run of the program is using '" +
                                                                            run.outputs.problem().busyName + "'"));
    }
    return reportFailure(failure::kOutputFilesBusy, outputProblemDetail(run.outputs));
}

int writeKeyFile(Run& run) {
    if (!run.outputs.prepare(Role::kKey)) return reportFailure(failure::kOpenKeyFile, outputProblemDetail(run.outputs));
    // Secure memory: the unprotected key never sits in the ordinary heap.
    BioPtr keyPem(BIO_new(BIO_s_secmem()));
    if (!keyPem) return reportFailure(failure::kSaveKey, FailureDetail::records());
    const bool protect = !run.request.passPhrase.empty();
    // Handed over with its length: the library's default callback would cut
    // it to its buffer without a word.
    auto* passPhrase = reinterpret_cast<const unsigned char*>(run.request.passPhrase.data());
    if (PEM_write_bio_RSAPrivateKey(keyPem.get(), run.keyAndRequest.rsa(), protect ? EVP_des_ede3_cbc() : nullptr,
                                    protect ? passPhrase : nullptr,
                                    protect ? static_cast<int>(run.request.passPhrase.size()) : 0, nullptr,
                                    nullptr) != 1)
        return reportFailure(failure::kSaveKey, FailureDetail::records());
    if (!run.outputs.fill(Role::kKey, memoryText(keyPem.get())))
        return reportFailure(failure::kSaveKey, outputProblemDetail(run.outputs));
    return kSuccess;
}

// Loads one CA setting into its memory stream; entryName names the setting
// in the line that reports it missing.
int loadCaSetting(const std::optional<std::string_view>& setting, const char* entryName,
                  const std::string& path, const Failure& getFailure, const Failure& writeFailure,
                  BioPtr& stream) {
    if (!setting) {
        return reportFailure(getFailure, FailureDetail::line("CA settings file '" + path + "' has no " +
                                                             entryName + " entry"));
    }
    return loadCaText(*setting, stream, getFailure, writeFailure);
}

// Reads the CA settings file and loads both texts into memory streams.
int loadCaMaterial(Run& run) {
    const std::string path = caSettingsPath();
    const CaSettings caSettings = readCaSettingsFile(path);
    if (!caSettings.problem.empty()) {
        return reportFailure(failure::kGetCaCertificate, FailureDetail::line("error reading CA settings file '" +
                                                                             path + "': " + caSettings.problem));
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
    if (verified < 0) return reportFailure(failure::kVerifyRequest, FailureDetail::records());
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
    if (!run.outputs.prepare(Role::kCertificate))
        return reportFailure(failure::kOpenCertificateFile, outputProblemDetail(run.outputs).andRecords());
    return kSuccess;
}

int writeCertificateFile(Run& run) {
    BioPtr certificatePem(BIO_new(BIO_s_mem()));
    if (!certificatePem) return reportFailure(failure::kGetCertificateFile, FailureDetail::records());
    if (PEM_write_bio_X509(certificatePem.get(), run.certificate.get()) != 1)
        return reportFailure(failure::kWriteCertificate, FailureDetail::records());
    if (!run.outputs.fill(Role::kCertificate, memoryText(certificatePem.get())))
        return reportFailure(failure::kWriteCertificate, outputProblemDetail(run.outputs));
    return kSuccess;
}

// Both files are complete: only now do they replace what was there.
int commitOutputFiles(Run& run) {
    if (run.outputs.commit()) return kSuccess;
    return reportFailure(run.outputs.problem().role == Role::kKey ? failure::kSaveKey : failure::kWriteCertificate,
                         outputProblemDetail(run.outputs));
}

int runStages(Run& run) {
    // 1-3: hosts, common name, banner.
    if (run.request.hosts.empty()) run.request.hosts = discoverLocalHosts();
    const std::string commonName = formCommonName(run.request);
    std::printf("%s - %s (%s: %s)\n\n", "KELVO", "certificate generator", "Version", "1.0");
    std::printf("%s: \"%s\"\n\n", "Generating certificate for", commonName.c_str());
    std::fflush(stdout);

    // 4-6: library, error channel, validity.
    initializeCryptoLibrary();
    if (!openErrorChannel()) {
        std::fprintf(stderr, "%s (%d)\n", failure::kErrorChannel.message, failure::kErrorChannel.code);
        return failure::kErrorChannel.code;
    }
    // What the command line alone decides is refused before anything is
    // generated or waited for.
    if (int result = checkKeyPassPhrase(run.request.passPhrase); result != kSuccess) return result;
    if (int result = checkCommonName(commonName); result != kSuccess) return result;
    // A name that cannot be certified stops the run before any file is touched.
    if (int result = convertHostNames(run.request.hosts.names, run.dnsNames); result != kSuccess) return result;
    if (int result = resolveOutputTargets(run); result != kSuccess) return result;
    const int validityDays = computeValidityDays();
    if (int result = checkValidityEnd(validityDays); result != kSuccess) return result;

    // 7-8: key pair, request, key file.
    pauseAt("keygen");
    run.stage = &failure::kGenerateRsa;
    if (int result = makeKeyAndRequest(commonName, run.keyAndRequest); result != kSuccess) return result;
    if (int result = lockOutputFiles(run); result != kSuccess) return result;
    run.stage = &failure::kSaveKey;
    if (int result = writeKeyFile(run); result != kSuccess) return result;
    pauseAt("temporaries");

    // 9-11: CA texts, digest, extensions.
    run.stage = &failure::kGetCaCertificate;
    if (int result = loadCaMaterial(run); result != kSuccess) return result;
    const EVP_MD* digest = EVP_get_digestbyname("sha256");  // library-owned
    if (digest == nullptr) return reportFailure(failure::kGetSha256);
    run.stage = &failure::kGetExtensionConfig;
    if (int result = prepareExtensionConfig(run.request.hosts, run.dnsNames, run.extensionConfig); result != kSuccess) return result;

    // 12-13: the request checks out; the certificate takes its subject and key.
    run.stage = &failure::kNewCertificate;
    if (int result = checkRequest(run.keyAndRequest.request.get()); result != kSuccess) return result;
    if (int result = buildCertificate(run); result != kSuccess) return result;

    // 14-16: CA certificate, output file, CA key (which may prompt).
    run.stage = &failure::kLoadCaCertificate;
    run.caCertificate.reset(readCaCertificate(run.caCertificateText.get()));
    if (!run.caCertificate) return reportFailure(failure::kLoadCaCertificate);
    if (int result = checkCaCertificate(run.caCertificate.get(), timeOfRun()); result != kSuccess) return result;
    run.stage = &failure::kOpenCertificateFile;
    if (int result = openCertificateFile(run); result != kSuccess) return result;
    run.stage = &failure::kLoadCaKey;
    run.caKey.reset(readCaPrivateKey(run.caKeyText.get()));
    if (!run.caKey) return reportFailure(failure::kLoadCaKey);

    // 17-18: signing and the certificate file.
    run.stage = &failure::kGenerateCertificate;
    if (signWithCa(digest, run.certificate.get(), run.caCertificate.get(), run.caKey.get(),
                   validityDays, run.extensionConfig.get(), kExtensionSection) != kSuccess)
        return reportFailure(failure::kGenerateCertificate);
    run.stage = &failure::kWriteCertificate;
    if (int result = writeCertificateFile(run); result != kSuccess) return result;
    if (int result = commitOutputFiles(run); result != kSuccess) return result;

    std::printf("\n--- %s ---\n%-14s: %s\n%-14s: %s\n\n", "Generated", "Certificate",
                run.request.certificateFile.c_str(), "Key", run.request.keyFile.c_str());
    return kSuccess;
}

}  // namespace

int issueCertificate(Request request) {
    Run run;
    run.request = std::move(request);
    int result;
    try {
        result = runStages(run);
    } catch (const std::bad_alloc&) {
        // The run's objects and temporary files go as the scope ends.
        result = reportOutOfMemory(*run.stage);
    }
    std::fflush(stdout);
    return result;
}

}  // namespace kelvo
