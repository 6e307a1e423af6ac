#include "issue/pipeline.h"

#include <new>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "ca/ca_certificate_check.h"
#include "ca/ca_material.h"
#include "ca/ca_settings.h"
#include "ca/ca_signing.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/pass_phrase.h"
#include "hosts/discovery.h"
#include "issue/certificate.h"
#include "issue/extension_config.h"
#include "issue/key_request.h"
#include "issue/validity.h"
#include "process/interruptions.h"
#include "output/output_files.h"
#include "report/console.h"

namespace kelvo {

namespace {

constexpr const char* kCommonNamePrefix = "KELVO certificate CA";

// A name formed from a host is cut to fit; an -issuer name is the user's
// choice and fails whole when it is too long.
std::string formCommonName(const std::string& issuerName, const HostLists& hosts) {
    if (!issuerName.empty()) return std::string(kCommonNamePrefix) + " - " + issuerName;
    std::string suffix;
    if (!hosts.names.empty()) {
        suffix = hosts.names.front();
    } else if (!hosts.addresses.empty()) {
        suffix = hosts.addresses.front();
    }
    return limitCommonName(std::string(kCommonNamePrefix) + " - " + suffix);
}

// Runs one stage. Memory that runs out inside it is reported under
// outOfMemory, the code of the stage; outside every stage, under -72.
template <class Step, class... Arguments>
auto stage(const Failure& outOfMemory, Step step, Arguments&&... arguments) {
    using Result = decltype(step(std::forward<Arguments>(arguments)...));
    try {
        return step(std::forward<Arguments>(arguments)...);
    } catch (const std::bad_alloc&) {
        return Result(Problem::outOfMemory(outOfMemory));
    }
}

// The run, from the command line's request to the summary. Each stage
// gives its value or the problem that ends the run.
// The machine's own hosts, after their messages are shown.
HostLists discoverAndShow() {
    DiscoveredHosts discovered = discoverLocalHosts();
    for (const Message& message : discovered.messages) printMessage(message.channel, message.text);
    return std::move(discovered.lists);
}

Status showHostProgress(const HostLists& hosts) {
    printHostProgress(hosts.names, hosts.addresses);
    return kSucceeded;
}

Status runStages(const Request& request, OutputPair& outputs) {
    const HostLists discovered = request.hosts.empty() ? discoverAndShow() : HostLists{};
    const HostLists& hosts = request.hosts.empty() ? discovered : request.hosts;
    const std::string commonName = formCommonName(request.issuerName, hosts);
    printBanner(commonName);
    initializeCryptoLibrary();
    if (Status problem = openErrorChannel()) return problem;

    // What the command line alone decides is refused before anything is
    // generated, waited for or touched.
    if (Status problem = checkKeyPassPhrase(request.passPhrase)) return problem;
    if (Status problem = checkCommonName(commonName)) return problem;
    const auto dnsNames = convertHostNames(hosts.names);
    if (!dnsNames) return dnsNames.error();
    if (Status problem = resolveOutputTargets(outputs, request.certificateFile, request.keyFile)) return problem;
    const int32_t validityDays = computeValidityDays();
    if (Status problem = checkValidityEnd(validityDays)) return problem;

    pauseAt("keygen");
    const auto keyAndRequest = stage(failure::kGenerateRsa, makeKeyAndRequest, commonName);
    if (!keyAndRequest) return keyAndRequest.error();
    if (Status problem = lockOutputFiles(outputs)) return problem;
    const auto keyPem = stage(failure::kSaveKey, encodeKey, *keyAndRequest, request.passPhrase);
    if (!keyPem) return keyPem.error();
    if (Status problem = stage(failure::kSaveKey, writeKeyFile, outputs, memoryText(keyPem->get()))) return problem;
    if (!outputs.keyFolderWithoutAccessLists().empty()) printKeyReadableOnVolume(outputs.keyFolderWithoutAccessLists());
    pauseAt("temporaries");

    const auto caTexts = stage(failure::kGetCaCertificate, loadCaTexts, caSettingsPath());
    if (!caTexts) return caTexts.error();
    const EVP_MD* digest = EVP_get_digestbyname("sha256");  // library-owned
    if (digest == nullptr) return Problem(failure::kGetSha256);
    if (Status problem = stage(failure::kGetExtensionConfig, showHostProgress, hosts)) return problem;
    const auto extensions = stage(failure::kGetExtensionConfig, prepareExtensionConfig, hosts, *dnsNames);
    if (!extensions) return extensions.error();

    X509_REQ* selfSigned = keyAndRequest->request.get();
    if (Status problem = stage(failure::kNewCertificate, checkRequest, selfSigned)) return problem;
    const auto certificate = stage(failure::kNewCertificate, certificateFromRequest, selfSigned);
    if (!certificate) return certificate.error();

    const auto caCertificate = stage(failure::kLoadCaCertificate, loadCaCertificate, caTexts->certificate.get());
    if (!caCertificate) return caCertificate.error();
    const auto caWarning = stage(failure::kLoadCaCertificate, checkCaCertificate, caCertificate->get(), timeOfRun());
    if (!caWarning) return caWarning.error();
    if (*caWarning) printWarning(**caWarning);
    // Before the CA key's prompt: a name that cannot be written fails first.
    if (Status problem = stage(failure::kOpenCertificateFile, openCertificateFile, outputs)) return problem;
    const auto caKey = stage(failure::kLoadCaKey, loadCaKey, caTexts->privateKey.get());
    if (!caKey) return caKey.error();

    if (Status problem = stage(failure::kGenerateCertificate, signWithCa, digest, certificate->get(),
                               caCertificate->get(), caKey->get(), validityDays, extensions->get(), kExtensionSection))
        return std::move(*problem).reportedAs(failure::kGenerateCertificate);
    const auto certificatePem = stage(failure::kWriteCertificate, encodeCertificate, certificate->get());
    if (!certificatePem) return certificatePem.error();
    if (Status problem = stage(failure::kWriteCertificate, writeCertificateFile, outputs, *certificatePem))
        return problem;
    if (Status problem = stage(failure::kWriteCertificate, commitOutputFiles, outputs)) return problem;

    printSummary(request.certificateFile, request.keyFile);
    return kSucceeded;
}

}  // namespace

int issueCertificate(const Request& request) {
    watchInterruptions();
    // Whatever the run staged and did not commit goes when this leaves scope.
    OutputPair outputs;
    Status problem;
    try {
        problem = runStages(request, outputs);
    } catch (const std::bad_alloc&) {
        problem = Problem::outOfMemory(failure::kOutOfMemory);
    }
    const int result = problem ? report(*problem) : kSuccess;
    flushOutput();
    return result;
}

}  // namespace kelvo
