#include "tests/support/run_checks.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/result_codes.h"
#include "tests/support/pem.h"

namespace kelvo::test {

namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string judgeIssued(const OutputNames& names, const CaMaterial& ca) {
    std::error_code error;
    if (!fs::is_regular_file(names.certificate, error) || !fs::is_regular_file(names.key, error))
        return "success without both files";
    X509Ptr certificate = certificateFromPem(readFile(names.certificate));
    if (!certificate) return "the certificate file holds no certificate";
    const std::string keyText = readFile(names.key);
    if (keyText.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) != 0 ||
        !endsWith(keyText, "-----END RSA PRIVATE KEY-----\n"))
        return "the key file is no complete RSA PRIVATE KEY block";
    PkeyPtr key = privateKeyFromPem(keyText, names.keyPassPhrase);
    if (!key) return "the key file cannot be read";
    if (X509_check_private_key(certificate.get(), key.get()) != 1) return "key and certificate do not match";
    // Owner-only, or, where it replaced a key its group could read, that
    // group's read access kept; never anything for others.
    const fs::perms keyAccess = fs::status(names.key).permissions() & fs::perms::all;
    if (names.keyModeBits && (keyAccess & ~fs::perms::group_read) != (fs::perms::owner_read | fs::perms::owner_write))
        return "the key file is not owner-only";
    X509Ptr caCertificate = certificateFromPem(ca.certificatePem);
    PkeyPtr caKey(X509_get_pubkey(caCertificate.get()));
    if (X509_verify(certificate.get(), caKey.get()) != 1) return "the CA did not sign the certificate";
    if (X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(caCertificate.get())) != 0)
        return "the issuer is not the CA";
    return {};
}

std::string judgeKept(const fs::path& path, const std::optional<std::string>& before) {
    std::error_code error;
    const bool exists = fs::exists(fs::symlink_status(path, error));
    if (!before) return exists && !fs::is_directory(path, error) ? path.string() + " appeared" : std::string{};
    if (!exists) return path.string() + " vanished";
    if (readFile(path) != *before) return path.string() + " changed";
    return {};
}

// Pieces of secret that must never appear outside their files: aligned
// windows, so that any copy of 36 characters or more contains one.
void addWindows(std::vector<std::string>& pieces, const std::string& secret) {
    constexpr size_t kWindow = 24;
    constexpr size_t kStride = 12;
    for (size_t at = 0; at + kWindow <= secret.size(); at += kStride) pieces.push_back(secret.substr(at, kWindow));
}

// The private numbers of an RSA key, the private exponent first, each in
// binary, hexadecimal and decimal.
std::vector<std::string> privateNumbers(const EVP_PKEY* key) {
    std::vector<std::string> numbers;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* value = nullptr;
        require(EVP_PKEY_get_bn_param(key, name, &value) == 1, name);
        BignumPtr owned(value);
        std::string binary(static_cast<size_t>(BN_num_bytes(value)), '\0');
        BN_bn2bin(value, reinterpret_cast<unsigned char*>(binary.data()));
        OpensslStringPtr hex(BN_bn2hex(value));
        OpensslStringPtr decimal(BN_bn2dec(value));
        numbers.insert(numbers.end(), {binary, hex.get(), decimal.get()});
    }
    return numbers;
}

size_t roundUpToThree(size_t offset) { return (offset + 2) / 3 * 3; }

// The pieces of a private key: its numbers, and its encodings from the
// private exponent on: before it stand the structure and the public
// modulus, which a certificate shows as well. pem is the key's
// unencrypted PEM text, also base64-encoded again as a settings file holds
// it. Offsets that are multiples of three keep base64 groups aligned with
// the encoded text.
std::vector<std::string> keyPieces(const EVP_PKEY* key, const std::string& pem) {
    std::vector<std::string> pieces;
    const std::vector<std::string> numbers = privateNumbers(key);
    for (const std::string& number : numbers) addWindows(pieces, number);
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der);
    require(length > 0, "key DER");
    const std::string keyDer(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    const size_t exponentAt = keyDer.find(numbers.front());
    require(exponentAt != std::string::npos, "private exponent in the key");
    const size_t derAt = roundUpToThree(exponentAt);
    addWindows(pieces, keyDer.substr(derAt));
    const size_t characterAt = derAt / 3 * 4;
    const size_t pemAt = pem.find('\n') + 1 + characterAt + characterAt / 64;
    const size_t pemEnd = pem.find("-----END");
    addWindows(pieces, pem.substr(pemAt, pemEnd - pemAt));
    const size_t settingsAt = roundUpToThree(pemAt);
    addWindows(pieces, base64(pem.substr(settingsAt, pemEnd - settingsAt)));
    return pieces;
}

std::vector<std::string> keyPieces(const CaMaterial& ca) {
    const PkeyPtr key = privateKeyFromPem(ca.keyPem);
    require(key != nullptr, "CA key");
    std::vector<std::string> pieces = keyPieces(key.get(), ca.keyPem);

    // Encrypted forms: everything after the first line of the body.
    for (const std::string* pem : {&ca.encryptedKeyPem, &ca.encryptedTraditionalKeyPem}) {
        const std::string body = pemBody(*pem);
        addWindows(pieces, body);
        const size_t bodyAt = roundUpToThree(pem->find(body.substr(0, 64)));
        addWindows(pieces, base64(pem->substr(bodyAt, pem->find("-----END") - bodyAt)));
    }
    return pieces;
}

// The pieces of each CA, made once per process.
const std::vector<std::string>& cachedKeyPieces(const CaMaterial& ca) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> made;
    const std::lock_guard<std::mutex> held(lock);
    auto found = made.find(ca.keyPem);
    if (found == made.end()) found = made.emplace(ca.keyPem, keyPieces(ca)).first;
    return found->second;
}

}  // namespace

std::vector<int> returnedFailureCodes() {
    std::vector<int> codes;
    for (const Failure& result : kResults)
        if (result.kind == ResultKind::kReturned) codes.push_back(result.code);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

bool endsWithFailureLine(const ProcessResult& run) {
    // A rejected argument is reported with the usage text on standard output.
    if (run.exitStatus == exitStatusOf(failure::kRejectedArgument.code))
        return run.out.rfind(std::string(failure::kRejectedArgument.message) + ": \"", 0) == 0 && run.err.empty();
    for (const Failure& result : kResults) {
        if (result.kind != ResultKind::kReturned || exitStatusOf(result.code) != run.exitStatus) continue;
        if (endsWith(run.err, failureLine(result) + "\n")) return true;
    }
    return false;
}

std::string judgeFiles(const ProcessResult& run, const OutputNames& names, const CaMaterial& ca) {
    if (run.timedOut) return "timed out";
    if (run.signal != names.interruptedBy) {
        return run.signal != 0 ? "ended by signal " + std::to_string(run.signal)
                               : "not ended by signal " + std::to_string(names.interruptedBy);
    }
    if (hasSanitizerReport(run)) return "sanitizer report";
    for (const fs::path& directory : {names.certificate.parent_path(), names.key.parent_path()}) {
        if (!leftoverTemporaries(directory).empty()) return "temporary file left in " + directory.string();
    }
    if (run.exitStatus == 0) return judgeIssued(names, ca);
    if (run.signal == 0 && !endsWithFailureLine(run))
        return "exit status " + std::to_string(run.exitStatus) + " without its failure line at the end";
    std::string verdict = judgeKept(names.certificate, names.certificateBefore);
    if (verdict.empty()) verdict = judgeKept(names.key, names.keyBefore);
    // An interruption held back while the pair is moved into place ends the
    // run once both are new: a complete new pair is as good as both old.
    if (!verdict.empty() && run.signal != 0 && judgeIssued(names, ca).empty()) return {};
    return verdict;
}

std::vector<fs::path> leftoverTemporaries(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory.empty() ? "." : directory, error))
        // The lock file too: a run that ends by a signal it catches removes it.
        if (entry.path().filename().string().rfind(".kelvo_certificates", 0) == 0 ||
            entry.path().filename().string().find(".tmp") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

bool hasSanitizerReport(const ProcessResult& run) {
    return run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos;
}

std::vector<std::string> secretWindows(const std::string& secret) {
    std::vector<std::string> pieces;
    addWindows(pieces, secret);
    return pieces;
}

std::vector<std::string> secretPieces(const CaMaterial& ca, const std::vector<std::string>& passPhrases) {
    std::vector<std::string> pieces = cachedKeyPieces(ca);
    pieces.insert(pieces.end(), passPhrases.begin(), passPhrases.end());
    pieces.push_back(kCaPassPhrase);
    return pieces;
}

std::vector<std::string> privateKeyPieces(const std::string& keyPem, const std::string& passPhrase) {
    const PkeyPtr key = privateKeyFromPem(keyPem, passPhrase);
    require(key != nullptr, "key");
    return keyPieces(key.get(), traditionalKeyPem(key.get()));
}

std::vector<std::string> leakedSecrets(const ProcessResult& run, const fs::path& directory,
                                       const std::vector<fs::path>& allowed, const CaMaterial& ca,
                                       const std::vector<std::string>& passPhrases) {
    std::vector<std::pair<std::string, std::string>> places = {
        {"standard output", run.out}, {"standard error", run.err}, {"terminal", run.terminal}};
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        if (!entry.is_regular_file(error)) continue;
        if (std::find(allowed.begin(), allowed.end(), entry.path()) != allowed.end()) continue;
        places.emplace_back(entry.path().string(), readFile(entry.path()));
    }
    const std::vector<std::string> pieces = secretPieces(ca, passPhrases);
    std::vector<std::string> leaks;
    for (const auto& [place, text] : places) {
        for (const std::string& piece : pieces) {
            if (!piece.empty() && text.find(piece) != std::string::npos) {
                leaks.push_back(place);
                break;
            }
        }
    }
    return leaks;
}

}  // namespace kelvo::test
