/*
 * Turns files and settings values into certificate and key objects, or into a problem that says in
 * one line what was wrong. For PEM text, firstBlock looks at the first block without consuming it,
 * so a wrong kind of block can be named before the library parses the same text from its start.
 * Keys go through readPrivateKey, which reports a fault and leaves the wording to its caller,
 * since a key may come from a file or from a settings value. Probing calls such as firstBlock sit
 * between ERR_set_mark and ERR_pop_to_mark, which keeps their error records out of later reports.
 */
#include "tool/material.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca/base64.h"
#include "ca/ca_settings.h"
#include "cryptoenv/pass_phrase.h"
#include "tool/tool_files.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

Problem lineProblem(const Failure& failure, std::string line) {
    return Problem(failure, FailureDetail::line(std::move(line)));
}

// Carries the pass-phrase source into keyPassPhrase and brings back what happened there. The
// library reports only that the read failed; asked and answered let readPrivateKey tell a missing
// phrase from a wrong one.
struct CallbackState {
    const SecureText* fromFile = nullptr;
    const char* description = nullptr;
    bool asked = false;
    bool answered = false;
};

// The library calls this only when the key text needs a pass phrase. It writes into the library's
// buffer and returns the byte count; 0 means no phrase.
int keyPassPhrase(char* buffer, int size, int verify, void* data) {
    auto* state = static_cast<CallbackState*>(data);
    state->asked = true;
    int length = 0;
    if (state->fromFile != nullptr) {
        // A phrase that does not fit leaves length at 0. Cutting it short would try a different
        // phrase and look like a wrong one.
        if (state->fromFile->size() < static_cast<size_t>(size)) {
            length = static_cast<int>(state->fromFile->size());
            std::memcpy(buffer, state->fromFile->data(), state->fromFile->size());
        }
    } else {
        TypedPassPhrase typed(state->description);
        length = passPhraseCallback(buffer, size, verify, &typed);
    }
    // passPhraseCallback's result may also be zero or less, so only a positive length counts as an
    // answer.
    state->answered = length > 0;
    return length;
}

// The private-key block names accepted here, encrypted or not. A public key block is not among
// them, so it ends as kNoKey in readPrivateKey and gets no swap hint in certificateFromText.
bool isKeyBlock(std::string_view name) {
    return name == PEM_STRING_PKCS8INF || name == PEM_STRING_PKCS8 || name == PEM_STRING_RSA ||
           name == PEM_STRING_ECPRIVATEKEY || name == PEM_STRING_DSA;
}

// The first PEM block of text: its name and header, without moving text.
struct BlockInfo {
    bool found = false;
    std::string name;
    std::string header;
};
BlockInfo firstBlock(std::string_view text) {
    BlockInfo info;
    // A read-only BIO over the caller's bytes with a read position of its own: the caller's BIO
    // stays at its start for the real parse. The bytes must stay in place until this function
    // returns.
    BioPtr copy(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Text without a PEM block is an ordinary answer here, so the record of a failed read is
    // dropped.
    ERR_set_mark();
    if (copy && PEM_read_bio(copy.get(), &name, &header, &data, &length) == 1) {
        info.found = true;
        info.name = name;
        info.header = header;
    }
    ERR_pop_to_mark();
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The decoded block can be an unencrypted private key, so it is wiped before it is freed.
    // After a failed read the pointers are still null and the length 0, which these calls accept.
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    return info;
}

// The cipher a traditional encrypted PEM block names in its DEK-Info line.
std::string dekInfoCipher(const std::string& header) {
    const size_t at = header.find("DEK-Info:");
    if (at == std::string::npos) return {};
    // The 9 is the length of "DEK-Info:". For "DEK-Info: AES-256-CBC,00" at is 0, start 10 and end
    // 21, which gives the 11 characters "AES-256-CBC"; the comma ends the cipher name and the IV
    // follows it.
    size_t start = header.find_first_not_of(' ', at + 9);
    if (start == std::string::npos) return {};
    const size_t end = header.find_first_of(",\r\n", start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool recordsSay(int library, int reason) {
    ERR_set_mark();
    bool found = false;
    for (unsigned long code; (code = ERR_get_error()) != 0;)
        if (ERR_GET_LIB(code) == library && ERR_GET_REASON(code) == reason) found = true;
    ERR_pop_to_mark();
    return found;
}

bool anyRecord(std::initializer_list<std::pair<int, int>> reasons) {
    for (const auto& [library, reason] : reasons)
        if (recordsSay(library, reason)) return true;
    return false;
}

// Checks that value is one line of base64 text of a PEM block, and gives
// that text in a secure memory stream.
Outcome<BioPtr> decodeSettingValue(std::string_view value, const char* entry, const Failure& failure) {
    // Counts the '=' signs at the end. "QQ==" has its last other character at index 1, so padded
    // is 4 - 1 - 1 = 2. A value of nothing but '=' gives npos, and its whole length counts as
    // padding.
    const size_t padding = value.find_last_not_of('=');
    const size_t padded = padding == std::string_view::npos ? value.size() : value.size() - padding - 1;
    if (value.empty() || padded > 2)
        return lineProblem(failure, std::string("the ") + entry + " value is not base64 text");
    // Only the part before the padding is checked, and positions are told from 1: in "QU*=" the
    // '*' at index 2 is reported as character 3.
    for (size_t i = 0; i + padded < value.size(); ++i) {
        if (base64Alphabet.find(value[i]) == std::string::npos)
            return lineProblem(failure, std::string("the ") + entry + " value is not base64 text: character " +
                                            std::to_string(i + 1) + " is outside its alphabet");
    }
    // Decoded into SecureText and then into a secure memory BIO, so the decoded text does not pass
    // through an ordinary string on the way.
    const SecureText text = decodeBase64<SecureText>(value);
    if (text.find("-----BEGIN ") == SecureText::npos)
        return lineProblem(failure, std::string("the ") + entry +
                                        " value is base64, but not of a PEM block (encode the PEM file, "
                                        "the one with -----BEGIN lines)");
    BioPtr stream(BIO_new(BIO_s_secmem()));
    if (!stream || BIO_write(stream.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return Problem(failure, FailureDetail::libraryErrors());
    return stream;
}

Outcome<X509Ptr> certificateFromText(BIO* text, const Failure& failure, const std::string& what,
                                     const char* swapHint) {
    // Only the first block decides. A file with a key ahead of its certificate is refused here,
    // although the library's reader would skip to the certificate.
    const BlockInfo block = firstBlock(memoryText(text));
    if (!block.found)
        return lineProblem(failure, what + " holds no PEM block (a certificate starts with -----BEGIN CERTIFICATE-----)");
    // swapHint is added only when the block is a private key, the one case where two inputs were
    // probably exchanged.
    if (block.name != PEM_STRING_X509 && block.name != PEM_STRING_X509_OLD &&
        block.name != PEM_STRING_X509_TRUSTED)
        return lineProblem(failure, what + " holds a '" + block.name + "' block, not a certificate" +
                                        (isKeyBlock(block.name) ? swapHint : ""));
    X509Ptr certificate(PEM_read_bio_X509_AUX(text, nullptr, nullptr, nullptr));
    if (!certificate)
        return Problem(failure, FailureDetail::line(what + " holds no certificate the library can read")
                                    .withLibraryErrors());
    return certificate;
}

}  // namespace

KeyRead readPrivateKey(BIO* text, const PassPhraseSource& source, const char* description) {
    KeyRead result;
    const BlockInfo block = firstBlock(memoryText(text));
    if (!block.found || !isKeyBlock(block.name)) {
        result.fault = KeyTextFault::kNoKey;
        result.detail = block.name;
        return result;
    }
    // PKCS#8 shows encryption in the block's name, the traditional formats in a header line under
    // it, so both are looked at.
    const bool encrypted = block.name == PEM_STRING_PKCS8 || block.header.find("ENCRYPTED") != std::string::npos;
    // A traditional block names its cipher in clear text. Checking it now reports an unsupported
    // cipher before anyone is asked for a pass phrase. PKCS#8 keeps its cipher inside the encoded
    // data, so it cannot be checked here.
    if (block.header.find("ENCRYPTED") != std::string::npos) {
        EVP_CIPHER_INFO cipher;
        ERR_set_mark();
        const bool known = PEM_get_EVP_CIPHER_INFO(const_cast<char*>(block.header.c_str()), &cipher) == 1;
        ERR_pop_to_mark();
        if (!known) {
            result.fault = KeyTextFault::kCipherNotOffered;
            result.detail = dekInfoCipher(block.header);
            return result;
        }
    }
    std::optional<SecureText> fromFile;
    // The pass-phrase file is opened only for an encrypted key; with a plain key, a missing or
    // empty file does no harm.
    if (encrypted && !source.file.empty()) {
        Outcome<SecureText> phrase = readPassPhraseFile(source.file);
        if (!phrase) {
            result.fault = KeyTextFault::kNoPassPhrase;
            // The file's own problem travels along with kNoPassPhrase, so the caller can report it
            // instead of saying that nothing was entered.
            result.passPhraseFile = std::move(phrase.error());
            return result;
        }
        fromFile = std::move(*phrase);
    }
    CallbackState state;
    // The callback gets a pointer into fromFile, which therefore has to live until the read below
    // is done.
    state.fromFile = fromFile ? &*fromFile : nullptr;
    state.description = description;
    result.key.reset(PEM_read_bio_PrivateKey(text, nullptr, keyPassPhrase, &state));
    if (result.key) return result;
    // Comes first because, without an answer, nothing was decrypted and the other causes do not
    // apply.
    if (state.asked && !state.answered) {
        result.fault = KeyTextFault::kNoPassPhrase;
    } else if (anyRecord({{ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER},
                          {ERR_LIB_EVP, EVP_R_UNKNOWN_CIPHER},
                          {ERR_LIB_EVP, EVP_R_UNSUPPORTED_PRF},
                          {ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION},
                          {ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM},
                          {ERR_LIB_PEM, PEM_R_UNSUPPORTED_ENCRYPTION}})) {
        result.fault = KeyTextFault::kCipherNotOffered;
    } else if (encrypted && state.answered) {
        // The text was decrypted with the entry and did not come out as a
        // key: the library's "bad decrypt", or by chance a padding that
        // passed and text that is no key.
        result.fault = KeyTextFault::kWrongPassPhrase;
    }
    // When no case above matched, fault keeps its initial kUnreadable, as for an unencrypted block
    // whose base64 is sound but whose content is no key.
    return result;
}

Outcome<SecureText> readPassPhraseFile(const std::string& name) {
    Outcome<SecureText> text = readInputFile(name, failure::kPassPhraseFile, "cannot read the pass-phrase file");
    if (!text) return text;
    // Cuts at the first CR or LF, so both line-end styles work: "secret\r\nnote" gives "secret".
    // Spaces are kept as part of the phrase.
    const size_t end = text->find_first_of("\r\n");
    if (end != SecureText::npos) text->resize(end);
    // Catches an empty file as well as an empty first line. An empty phrase would otherwise reach
    // keyPassPhrase, return length 0 and be told as not entered.
    if (text->empty())
        return lineProblem(failure::kPassPhraseFile, "the pass-phrase file '" + name + "' starts with an empty line");
    if (text->size() > kKeyPassPhraseLimit)
        return lineProblem(failure::kPassPhraseFile, "the pass phrase in '" + name + "' is longer than " +
                                                         std::to_string(kKeyPassPhraseLimit) + " bytes");
    return text;
}

Outcome<X509Ptr> caCertificateFromSettings(const std::string& settingsPath) {
    const Outcome<CaSettings> settings = readCaSettingsFile(settingsPath);
    // The reader's error is retold under the tool's own kSettingsFile failure.
    if (!settings) return retold(settings.error(), failure::kSettingsFile);
    if (!settings->caCertificateText)
        return lineProblem(failure::kSettingsFile, "settings file '" + settingsPath + "' has no ca_certificate entry");
    Outcome<BioPtr> text = decodeSettingValue(*settings->caCertificateText, "ca_certificate",
                                              failure::kCaCertificateText);
    if (!text) return std::move(text.error());
    return certificateFromText(text->get(), failure::kCaCertificateText, "the ca_certificate value",
                               " (are the two values swapped?)");
}

// A given caFile wins outright: the settings file is then not read, and an unusable caFile does
// not fall back to it.
Outcome<X509Ptr> loadCaCertificateFor(const std::string& caFile, const std::string& settingsPath) {
    if (caFile.empty()) return caCertificateFromSettings(settingsPath);
    Outcome<X509Ptr> ca = loadCertificateFile(caFile);
    // loadCertificateFile reports kCertificateFile; retelling it as kCaCertificateText keeps a bad
    // CA certificate apart from a bad issued one.
    if (!ca) return retold(ca.error(), failure::kCaCertificateText);
    return ca;
}

Outcome<X509Ptr> loadCertificateFile(const std::string& name) {
    Outcome<SecureText> text = readInputFile(name, failure::kCertificateFile, "cannot read the certificate file");
    if (!text) return std::move(text.error());
    // DER: a certificate ca-cert wrote as .cer.
    if (!text->empty() && static_cast<unsigned char>((*text)[0]) == 0x30) {
        // 0x30 is the tag that starts a DER certificate, but also the character '0'. A failed
        // parse is therefore not final: its records are dropped and the text is tried as PEM.
        // d2i_X509 advances the pointer it is given, hence the separate variable.
        const auto* bytes = reinterpret_cast<const unsigned char*>(text->data());
        ERR_set_mark();
        X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(text->size())));
        ERR_pop_to_mark();
        if (certificate) return certificate;
    }
    // This BIO reads straight from text without copying, so text must outlive it.
    BioPtr stream(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!stream) return Problem(failure::kCertificateFile, FailureDetail::libraryErrors());
    return certificateFromText(stream.get(), failure::kCertificateFile, "'" + name + "'",
                               " (the key file given as the certificate?)");
}

Outcome<PkeyPtr> loadKeyFile(const std::string& name, const PassPhraseSource& source) {
    Outcome<SecureText> text = readInputFile(name, failure::kKeyFile, "cannot read the key file");
    if (!text) return std::move(text.error());
    // The key text may be unencrypted, so it goes into a secure memory BIO, unlike the certificate
    // above. A short write counts as a failure, since a cut-off key would be reported as a damaged
    // one.
    BioPtr stream(BIO_new(BIO_s_secmem()));
    if (!stream || BIO_write(stream.get(), text->data(), static_cast<int>(text->size())) != static_cast<int>(text->size()))
        return Problem(failure::kKeyFile, FailureDetail::libraryErrors());
    KeyRead read = readPrivateKey(stream.get(), source, name.c_str());
    if (read.key) return std::move(read.key);
    // Pass-phrase faults become kPassPhrase and faults of the key text kKeyFile, so the result
    // shows which input to correct. kUnreadable leaves the switch for the general message below.
    switch (read.fault) {
        case KeyTextFault::kNoKey:
            return lineProblem(failure::kKeyFile,
                               "'" + name + "' holds " +
                                   (read.detail.empty() ? std::string("no PEM block")
                                                        : "a '" + read.detail + "' block") +
                                   ", not a private key");
        case KeyTextFault::kWrongPassPhrase:
            return lineProblem(failure::kPassPhrase, "wrong pass phrase for '" + name + "'");
        case KeyTextFault::kNoPassPhrase:
            if (read.passPhraseFile) return std::move(*read.passPhraseFile);
            return lineProblem(failure::kPassPhrase, "no pass phrase entered for '" + name + "'");
        case KeyTextFault::kCipherNotOffered:
            return lineProblem(failure::kKeyFile, "'" + name + "' is encrypted with a cipher the library does not offer" +
                                                      (read.detail.empty() ? "" : " (" + read.detail + ")"));
        case KeyTextFault::kUnreadable: break;
    }
    return Problem(failure::kKeyFile,
                   FailureDetail::line("'" + name + "' holds no private key the library can read").withLibraryErrors());
}

// The caller passes the whole message in what. A returned Status tests true when it holds a
// problem, the reverse of Outcome, which tests true on success.
Status checkPair(X509* certificate, EVP_PKEY* key, const std::string& what) {
    ERR_set_mark();
    const bool pair = X509_check_private_key(certificate, key) == 1;
    ERR_pop_to_mark();
    if (!pair) return lineProblem(failure::kNotAPair, what);
    return kSucceeded;
}

Status checkIssuedBy(X509* certificate, X509* ca, const std::string& certificateName) {
    ERR_set_mark();
    EVP_PKEY* caKey = X509_get0_pubkey(ca);
    // Both tests are needed. X509_check_issued compares names and identifiers without checking the
    // signature, so another CA of the same name could pass it; X509_verify proves that this CA's
    // key signed. caKey is borrowed from ca and must not be freed.
    const bool issued = caKey != nullptr && X509_check_issued(ca, certificate) == X509_V_OK &&
                        X509_verify(certificate, caKey) == 1;
    ERR_pop_to_mark();
    if (!issued)
        return lineProblem(failure::kCertificateFile,
                           "'" + certificateName + "' was not issued by the CA of the settings file");
    return kSucceeded;
}

std::string timeText(const ASN1_TIME* time, bool iso) {
    std::tm parts{};
    // The null test has to come first: ASN1_TIME_to_tm takes a null time as the current time, so a
    // missing date would be shown as now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return "(unreadable)";
    char text[40];
    // The parts are already UTC, so no zone conversion is made. The longer form, as in "2030-01-02
    // 03:04:05 UTC", takes 23 characters and fits the buffer.
    std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace kelvo::tool
