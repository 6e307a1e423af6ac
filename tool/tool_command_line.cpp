/*
 * Turns the arguments into one of five commands and an exit code. runTool wraps run, which readies
 * the crypto library and the error channel, looks the command up in kCommands, collects its
 * options in an Options value and calls the function handlerOf picks. Those functions return a
 * Status that tests true when there is a problem, while the Outcome values they get from their
 * helpers test true on success, so the two are checked in opposite senses.
 */
#include "tool/tool_command_line.h"

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include "ca/ca_settings.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"
#include "cryptoenv/pass_phrase.h"
#include "issue/validity.h"
#include "report/console.h"
#include "tool/certificate_summary.h"
#include "tool/material.h"
#include "tool/pkcs12_file.h"
#include "tool/settings_check.h"
#include "tool/store_import.h"
#include "tool/tool_files.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

constexpr const char* kProgram = "kelvo_certificates_tool";
// The usage texts below spell these default names out again, so a change here has to be made there
// too.
constexpr const char* kDefaultCertificate = "kelvo_certificate.crt";
constexpr const char* kDefaultKey = "kelvo_certificate_key.pem";
constexpr const char* kDefaultPfx = "kelvo_certificate.pfx";
constexpr const char* kDefaultCaPem = "kelvo_certificates_ca.crt";
constexpr const char* kDefaultCaDer = "kelvo_certificates_ca.cer";

constexpr const char* kUsage =
    R"(Usage: kelvo_certificates_tool <command> [options]

What comes after kelvo_certificates has issued a certificate:

  ca-cert         write the company CA's certificate (PEM and DER) for clients to trust
  pfx             write the certificate, its key and the CA certificate as one PKCS#12 (.pfx) file
  import          put the certificate and its key into the machine's store, LocalMachine\My (Windows)
  show            print what a certificate certifies: names, addresses, serial, issuer, expiry, thumbprint
  check-settings  check the settings file kelvo_certificates.conf, with the reason for any fault

kelvo_certificates_tool <command> -h shows the command's options. The settings
file is read from this program's folder unless -settings names one.
)";

// One row of the table that drives parsing and help. An option in valueOptions takes the next
// argument as its value, one in flags stands alone; run refuses an option found in neither.
struct Command {
    const char* name;
    const char* usage;
    std::set<std::string> valueOptions;
    std::set<std::string> flags;
};

// An option reaches a command only if its row lists it, so a new one goes into the row, the usage
// text and the function that reads it. A new command also needs a line in handlerOf.
const Command kCommands[] = {
    {"ca-cert",
     R"(Usage: kelvo_certificates_tool ca-cert [-settings file] [-pem file] [-der file]

Writes the company CA's certificate, from the settings file's ca_certificate,
for clients to trust (certutil, group policy, update-ca-certificates, NSS, Java).

  -settings : settings file (default: kelvo_certificates.conf beside this program)
  -pem      : PEM file to write (default: kelvo_certificates_ca.crt)
  -der      : DER file to write (default: kelvo_certificates_ca.cer)
)",
     {"-settings", "-pem", "-der"},
     {}},
    {"pfx",
     R"(Usage: kelvo_certificates_tool pfx [-cert file] [-key file] [-out file] [-legacy]
                                   [-pass-file file] [-key-pass-file file] [-ca file | -settings file]

Writes the certificate, its key and the CA certificate as one PKCS#12 file,
owner-only, replacing the file at -out whole.

  -cert          : certificate file (default: kelvo_certificate.crt)
  -key           : key file (default: kelvo_certificate_key.pem)
  -out           : PKCS#12 file to write (default: kelvo_certificate.pfx)
  -legacy        : 3DES and SHA-1, for Windows Server 2016 and older
                   (default: AES-256 and SHA-256)
  -pass-file     : the file's pass phrase is this file's first line
                   (default: asked twice at the console)
  -key-pass-file : the key's pass phrase (a key written with -passwd) is this
                   file's first line (default: asked at the console when needed)
  -ca            : CA certificate file, PEM or DER, as ca-cert writes it
  -settings      : settings file to take the CA certificate from (default:
                   kelvo_certificates.conf beside this program)
)",
     {"-cert", "-key", "-out", "-pass-file", "-key-pass-file", "-ca", "-settings"},
     {"-legacy"}},
    {"import",
     R"(Usage: kelvo_certificates_tool import [-cert file] [-key file] [-key-pass-file file] [-account name]

Windows only, from an elevated console: puts the certificate and its key into
the machine's personal store (LocalMachine\My). The key cannot be exported;
only SYSTEM and Administrators may use it, and the account named. An earlier
import of a certificate for the same names from the same CA is removed with
its key. Prints the thumbprint, which IIS, Remote Desktop and WinRM take.

  -cert          : certificate file (default: kelvo_certificate.crt)
  -key           : key file (default: kelvo_certificate_key.pem)
  -key-pass-file : the key's pass phrase is this file's first line
                   (default: asked at the console when needed)
  -account       : an account that may read the key too, e.g. "NETWORK SERVICE"
                   (Remote Desktop) or "IIS APPPOOL\DefaultAppPool"
)",
     {"-cert", "-key", "-key-pass-file", "-account"},
     {}},
    {"show",
     R"(Usage: kelvo_certificates_tool show [-cert file] [-json] [-ca file | -settings file]

Prints what a certificate certifies: every DNS name and address, serial,
issuer, expiry, the CA's own expiry and the thumbprint.

  -cert     : certificate file, PEM or DER (default: kelvo_certificate.crt)
  -json     : as one JSON object
  -ca       : CA certificate file, for its expiry
  -settings : settings file to take the CA certificate from (default:
              kelvo_certificates.conf beside this program; when it cannot
              be read the CA's expiry is shown as unknown)
)",
     {"-cert", "-ca", "-settings"},
     {"-json"}},
    {"check-settings",
     R"(Usage: kelvo_certificates_tool check-settings [-settings file] [-pass-file file]

Checks the settings file as the main program will use it: each value one line
of base64 of a PEM block, the certificate a CA's and valid now, the key
readable (its pass phrase asked when it has one), key and certificate a pair.
Prints each answer; the first fault ends the check with its reason.

  -settings  : settings file (default: kelvo_certificates.conf beside this program)
  -pass-file : the CA key's pass phrase is this file's first line
               (default: asked at the console when the key has one)
)",
     {"-settings", "-pass-file"},
     {}},
};

struct Options {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // The fallback stands in only for an option that was not given; one given with an empty value
    // yields the empty string.
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    bool has(const std::string& name) const { return flags.count(name) != 0 || values.count(name) != 0; }
};

Problem usageProblem(std::string line) { return Problem(failure::kUsage, FailureDetail::line(std::move(line))); }

void printLine(const std::string& line) { printMessage(Channel::kOutput, line + "\n"); }

std::string settingsPath(const Options& options) {
    const std::string given = options.get("-settings");
    return given.empty() ? caSettingsPath() : given;
}

// One byte beyond the longest pass phrase, for the terminating NUL.
constexpr size_t kEntryBytes = kKeyPassPhraseLimit + 1;
// The size wiped has to be the size allocated, so both buffers below are made with kEntryBytes
// too.
void clearFreeEntry(char* entry) { OPENSSL_secure_clear_free(entry, kEntryBytes); }
using EntryPtr = std::unique_ptr<char, ReleaseWith<char, clearFreeEntry>>;

// A new pass phrase, asked twice at the console.
Outcome<SecureText> askNewPassPhrase(const std::string& fileName) {
    UiPtr ui(UI_new_method(consoleUiMethod));
    if (!ui) return Problem(failure::kPassPhrase, FailureDetail::libraryErrors());
    OpensslStringPtr prompt(UI_construct_prompt(ui.get(), "pass phrase", fileName.c_str()));
    constexpr int kSize = static_cast<int>(kKeyPassPhraseLimit);
    // The UI keeps pointers to the prompt and these buffers, not copies, so they have to live
    // until UI_process has returned. Zeroed memory lets the test for an empty entry work even when
    // nothing was stored.
    EntryPtr entry(static_cast<char*>(OPENSSL_secure_zalloc(kEntryBytes)));
    EntryPtr again(static_cast<char*>(OPENSSL_secure_zalloc(kEntryBytes)));
    if (!prompt || !entry || !again) throw std::bad_alloc();
    UI_ctrl(ui.get(), UI_CTRL_PRINT_ERRORS, 1, nullptr, nullptr);
    // Flags of 0 keep the typing off the screen. An entry has 4 to kSize characters, so "abc" is
    // refused. The second is compared with what the first left in entry, which is why the input is
    // added before its verification.
    if (UI_add_input_string(ui.get(), prompt.get(), 0, entry.get(), 4, kSize) < 0 ||
        UI_add_verify_string(ui.get(), prompt.get(), 0, again.get(), 4, kSize, entry.get()) < 0)
        return Problem(failure::kPassPhrase, FailureDetail::libraryErrors());
    // Errors queued while prompting are dropped back to the mark, so that they do not turn up in a
    // later report; the return value alone decides what is said.
    ERR_set_mark();
    const int processed = UI_process(ui.get());
    ERR_pop_to_mark();
    // OpenSSL returns -2 for a prompt that was interrupted or cancelled, as opposed to -1 for one
    // that failed.
    if (processed == -2) {
        printPromptAborted();
        return Problem(failure::kPassPhrase, FailureDetail::line("no pass phrase entered for '" + fileName + "'"));
    }
    if (processed < 0 || entry.get()[0] == '\0')
        return Problem(failure::kPassPhrase,
                       FailureDetail::line("no pass phrase for '" + fileName +
                                           "': the entries differ, are shorter than 4 characters, or input ended"));
    return SecureText(entry.get());
}

Status caCertCommand(const Options& options) {
    Outcome<X509Ptr> ca = caCertificateFromSettings(settingsPath(options));
    if (!ca) return std::move(ca.error());
    const std::string pemName = options.get("-pem", kDefaultCaPem);
    const std::string derName = options.get("-der", kDefaultCaDer);
    if (pemName == derName) return usageProblem("-pem and -der name the same file '" + pemName + "'");
    BioPtr pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_X509(pem.get(), ca->get()) != 1) return Problem(failure::kWriteFile, FailureDetail::libraryErrors());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer and leaves it to the caller to free. The
    // bytes are copied so that this can happen at once, before any later return.
    const int derSize = i2d_X509(ca->get(), &der);
    if (derSize <= 0) return Problem(failure::kWriteFile, FailureDetail::libraryErrors());
    const std::string derBytes(reinterpret_cast<const char*>(der), static_cast<size_t>(derSize));
    OPENSSL_free(der);
    // Shared access, because a CA certificate is public and clients have to read it; the pfx file
    // holds a key and is owner-only.
    const OutputFile files[] = {{pemName, memoryText(pem.get()), fs::Access::kShared},
                                {derName, derBytes, fs::Access::kShared}};
    if (Status problem = writeOutputFiles(files, 2)) return problem;
    printLine("CA certificate : " + nameText(X509_get_subject_name(ca->get())));
    printLine("expires        : " + timeText(X509_get0_notAfter(ca->get())));
    printLine("thumbprint     : " + thumbprint(ca->get()));
    printLine("written        : " + pemName + " (PEM), " + derName + " (DER)");
    return kSucceeded;
}

std::string friendlyName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The Windows import knows its earlier imports by a friendly name that starts with this text.
    // With another prefix here it would no longer replace an older certificate for the same names.
    std::string name = "kelvo_certificates";
    if (at >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        name += ": ";
        name.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<size_t>(ASN1_STRING_length(value)));
    }
    return name;
}

// The certificate and its key, checked to be a pair.
struct Pair {
    // The owners of both objects: the raw pointers handed to makePkcs12 and ImportRequest are good
    // only while the Pair lives.
    X509Ptr certificate;
    PkeyPtr key;
};
// Loads the certificate before the key, so an unreadable certificate ends the command before the
// key and its pass phrase are needed. checkPair comes last because it takes both.
Outcome<Pair> loadPair(const Options& options) {
    const std::string certificateName = options.get("-cert", kDefaultCertificate);
    const std::string keyName = options.get("-key", kDefaultKey);
    Outcome<X509Ptr> certificate = loadCertificateFile(certificateName);
    if (!certificate) return std::move(certificate.error());
    Outcome<PkeyPtr> key = loadKeyFile(keyName, PassPhraseSource{options.get("-key-pass-file")});
    if (!key) return std::move(key.error());
    if (Status notPair = checkPair(certificate->get(), key->get(),
                                   "the key in '" + keyName + "' is not the key of the certificate in '" +
                                       certificateName + "' (files of two runs?)"))
        return std::move(*notPair);
    return Pair{std::move(*certificate), std::move(*key)};
}

// What can be refused without the new pass phrase is checked first: file names, pair, CA and
// issuer. Only then is the pass phrase read or asked for, and the file is written last, so an
// earlier failure leaves -out as it was.
Status pfxCommand(const Options& options) {
    const std::string out = options.get("-out", kDefaultPfx);
    // Writing would replace an input. Defaults count as well: -out kelvo_certificate_key.pem
    // without -key is refused, since that is the key file about to be read. The comparison uses
    // std::string because two char pointers would compare addresses.
    for (const char* input : {"-cert", "-key"})
        if (out == options.get(input, input == std::string("-cert") ? kDefaultCertificate : kDefaultKey))
            return usageProblem(std::string("-out and ") + input + " name the same file '" + out + "'");
    Outcome<Pair> pair = loadPair(options);
    if (!pair) return std::move(pair.error());
    Outcome<X509Ptr> ca = loadCaCertificateFor(options.get("-ca"), settingsPath(options));
    if (!ca) return std::move(ca.error());
    if (Status notIssued = checkIssuedBy(pair->certificate.get(), ca->get(), options.get("-cert", kDefaultCertificate)))
        return notIssued;
    const std::string passFile = options.get("-pass-file");
    Outcome<SecureText> passPhrase = passFile.empty() ? askNewPassPhrase(out) : readPassPhraseFile(passFile);
    if (!passPhrase) return std::move(passPhrase.error());
    const Pkcs12Form form = options.has("-legacy") ? Pkcs12Form::kLegacy : Pkcs12Form::kModern;
    Outcome<SecureText> der = makePkcs12(pair->certificate.get(), pair->key.get(), ca->get(), *passPhrase, form,
                                         friendlyName(pair->certificate.get()));
    if (!der) return std::move(der.error());
    // The view borrows the bytes of der, which therefore has to outlive the write; no copy of the
    // key goes into an ordinary string.
    const OutputFile file{out, std::string_view(der->data(), der->size()), fs::Access::kOwnerOnly};
    if (Status problem = writeOutputFiles(&file, 1)) return problem;
    printLine("written    : " + out + (form == Pkcs12Form::kLegacy ? " (3DES, SHA-1)" : " (AES-256, SHA-256)") +
              ", owner-only");
    printLine("holds      : the certificate, its key and the CA certificate");
    printLine("thumbprint : " + thumbprint(pair->certificate.get()));
    return kSucceeded;
}

// The pair is loaded and checked before the store is tried, so on a system without one a bad file
// is reported ahead of kWindowsOnly.
Status importCommand(const Options& options) {
    Outcome<Pair> pair = loadPair(options);
    if (!pair) return std::move(pair.error());
    ImportRequest request;
    request.certificate = pair->certificate.get();
    request.key = pair->key.get();
    request.friendlyName = friendlyName(pair->certificate.get());
    request.account = options.get("-account");
    Outcome<ImportResult> result = importIntoMachineStore(request);
    if (!result) return std::move(result.error());
    printLine("imported   : LocalMachine\\My, key not exportable, readable by SYSTEM, Administrators" +
              (request.account.empty() ? std::string() : " and " + request.account));
    // A repeat of the same certificate counts too: importing one file twice, with no other earlier
    // import, reports 1 the second time.
    if (result->replaced > 0) printLine("replaced   : " + std::to_string(result->replaced) + " earlier import(s) for the same names");
    printLine("thumbprint : " + result->thumbprint);
    return kSucceeded;
}

// The CA certificate is optional here. A file named with -ca has to load, but a settings file that
// gives no CA certificate, named or default, only fills caUnknown, and the certificate is still
// shown.
Status showCommand(const Options& options) {
    Outcome<X509Ptr> certificate = loadCertificateFile(options.get("-cert", kDefaultCertificate));
    if (!certificate) return std::move(certificate.error());
    X509Ptr ca;
    std::string caUnknown;
    Outcome<X509Ptr> caRead = loadCaCertificateFor(options.get("-ca"), settingsPath(options));
    if (caRead) {
        ca = std::move(*caRead);
    } else if (!options.get("-ca").empty()) {
        return std::move(caRead.error());
    } else {
        // Trailing newlines go, so that the reason can stand within a line. A problem without
        // detail gets a fixed text, so caUnknown is never empty when the CA certificate is
        // missing.
        caUnknown = caRead.error().detail().lines;
        while (!caUnknown.empty() && caUnknown.back() == '\n') caUnknown.pop_back();
        if (caUnknown.empty()) caUnknown = "the settings file cannot be read";
    }
    CertificateSummary summary = summarize(certificate->get(), ca.get());
    summary.caUnknown = caUnknown;
    printMessage(Channel::kOutput, options.has("-json") ? summaryJson(summary) : summaryText(summary));
    return kSucceeded;
}

// The validity is judged against timeOfRun. printLine is passed as a plain function pointer, so
// its signature has to stay that of the print parameter.
Status checkSettingsCommand(const Options& options) {
    return checkSettingsFile(settingsPath(options), PassPhraseSource{options.get("-pass-file")}, timeOfRun(),
                             printLine);
}

using Handler = Status (*)(const Options&);
// Any name not listed ends in checkSettingsCommand, so a new command needs its own line. An
// unknown one does not get here, because run passes only names found in kCommands.
Handler handlerOf(const std::string& name) {
    if (name == "ca-cert") return caCertCommand;
    if (name == "pfx") return pfxCommand;
    if (name == "import") return importCommand;
    if (name == "show") return showCommand;
    return checkSettingsCommand;
}

int run(int argc, char* argv[]) {
    initializeCryptoLibrary();
    if (Status problem = openErrorChannel()) return report(*problem);
    // No command at all prints the same text as -h but returns the usage code, so a script can
    // tell. "help pfx" prints the pfx options; a name not in the table gets the general text.
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-help") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        if (argc >= 3)
            for (const Command& command : kCommands)
                if (command.name == std::string(argv[2])) {
                    printMessage(Channel::kOutput, command.usage);
                    return kSuccess;
                }
        printMessage(Channel::kOutput, kUsage);
        return argc < 2 ? failure::kUsage.code : kSuccess;
    }
    const Command* command = nullptr;
    for (const Command& candidate : kCommands)
        if (candidate.name == std::string(argv[1])) command = &candidate;
    if (command == nullptr)
        return report(usageProblem(std::string("unknown command '") + argv[1] + "'; " + kProgram +
                                   " -h lists the commands"));
    Options options;
    // Arguments 0 and 1 are the program and the command. In "pfx -out a.pfx -legacy", i is 2 at
    // -out, moves to 3 for its value, and the loop goes on at 4 with the flag.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "-help") {
            printMessage(Channel::kOutput, command->usage);
            return kSuccess;
        }
        if (command->flags.count(argument) != 0) {
            options.flags.insert(argument);
        } else if (command->valueOptions.count(argument) != 0) {
            if (i + 1 >= argc) return report(usageProblem("option " + argument + " needs a value"));
            // The next argument is taken as it stands, even with a leading dash; a repeated option
            // keeps its last value.
            options.values[argument] = argv[++i];
        } else {
            return report(usageProblem("unknown option '" + argument + "' for " + command->name + "; " + kProgram +
                                       " " + command->name + " -h lists its options"));
        }
    }
    // Both name a source for the CA certificate. Only pfx and show accept the two, so the check
    // does not concern the other commands.
    if (options.has("-ca") && options.has("-settings"))
        return report(usageProblem("give -ca or -settings, not both"));
    Status problem = handlerOf(command->name)(options);
    // Flushed before the problem is reported, so that the answers check-settings has already
    // printed come ahead of the reason it stopped.
    flushOutput();
    if (problem) return report(*problem);
    return kSuccess;
}

}  // namespace

// Strings and containers can run out of memory anywhere, and askNewPassPhrase throws the same
// exception, so it is turned into an exit code once, here, after the owners on the way have
// released what they held.
int runTool(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return report(Problem::outOfMemory(failure::kOutOfMemory));
    }
}

}  // namespace kelvo::tool
