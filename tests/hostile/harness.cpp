#include "tests/hostile/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/result_codes.h"
#include "tests/test_support.h"

extern char** environ;

namespace kelvo::hostile {

namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Account {
    uid_t uid;
    gid_t gid;
};

Account nobody() {
    const passwd* entry = getpwnam("nobody");
    require(entry != nullptr, "no user nobody");
    return {entry->pw_uid, entry->pw_gid};
}

// Runs in the forked child up to exec; only async-signal-safe calls.
[[noreturn]] void startChild(const Launch& request, const char* terminalName, int outWrite, int errWrite,
                             const Account* account, char* const* argv, char* const* envp) {
    setsid();  // no controlling terminal, unless the keyboard's becomes it
    const int input = terminalName != nullptr ? open(terminalName, O_RDWR) : open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(outWrite, STDOUT_FILENO) < 0 ||
        dup2(errWrite, STDERR_FILENO) < 0)
        _exit(125);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int fd : request.closedDescriptors) close(fd);
    if (request.addressSpaceLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(request.addressSpaceLimit),
                           static_cast<rlim_t>(request.addressSpaceLimit)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(123);
    }
    if (chdir(request.directory.c_str()) != 0) _exit(126);
    if (account != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0))
        _exit(124);
    execve(request.program.c_str(), argv, envp);
    _exit(127);
}

// Waits, for a short while, until the terminal no longer echoes, so that
// typed secrets are never shown even when the prompt came before the change.
void awaitNoEcho(int terminal) {
    termios settings{};
    for (int tries = 0; tries < 200; ++tries) {
        if (tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

size_t countOf(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// Pieces of secret that must never appear outside their files: aligned
// windows, so that any copy of 36 characters or more contains one.
void addWindows(std::vector<std::string>& pieces, const std::string& secret, size_t skip) {
    constexpr size_t kWindow = 24;
    constexpr size_t kStride = 12;
    for (size_t at = skip; at + kWindow <= secret.size(); at += kStride)
        pieces.push_back(secret.substr(at, kWindow));
}

// The private numbers of an RSA key, the private exponent first, each in
// binary, hexadecimal and decimal.
std::vector<std::string> privateNumbers(const std::string& keyPem) {
    BioPtr stream(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(stream.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "CA key");
    std::vector<std::string> numbers;
    for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* value = nullptr;
        require(EVP_PKEY_get_bn_param(key.get(), name, &value) == 1, name);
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

std::string pemOf(int (*write)(BIO*, const void*), const void* object) {
    BioPtr stream(BIO_new(BIO_s_mem()));
    require(write(stream.get(), object) == 1, "PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(stream.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

int writeKey(BIO* stream, const void* key) {
    return PEM_write_bio_PrivateKey(stream, const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(key)), nullptr,
                                    nullptr, 0, nullptr, nullptr);
}
int writeEncryptedKey(BIO* stream, const void* key) {
    return PEM_write_bio_PKCS8PrivateKey(stream, const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(key)),
                                         EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>(kCaPassPhrase));
}
int writeTraditionalEncryptedKey(BIO* stream, const void* key) {
    return PEM_write_bio_PrivateKey_traditional(stream, const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(key)),
                                                EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                const_cast<char*>(kCaPassPhrase));
}
int writeCertificate(BIO* stream, const void* certificate) {
    return PEM_write_bio_X509(stream, const_cast<X509*>(static_cast<const X509*>(certificate)));
}
int writeRequest(BIO* stream, const void* request) {
    return PEM_write_bio_X509_REQ(stream, const_cast<X509_REQ*>(static_cast<const X509_REQ*>(request)));
}

CaMaterial makeCaMaterial() {
    test::TestCa ca = test::makeTestCa(2048, "Hostile Test CA");
    CaMaterial material;
    material.certificatePem = pemOf(writeCertificate, ca.certificate.get());
    material.keyPem = pemOf(writeKey, ca.key.get());
    material.encryptedKeyPem = pemOf(writeEncryptedKey, ca.key.get());
    material.traditionalEncryptedKeyPem = pemOf(writeTraditionalEncryptedKey, ca.key.get());
    PkeyPtr other(EVP_RSA_gen(2048));
    require(other != nullptr, "other key");
    material.otherRsaKeyPem = pemOf(writeKey, other.get());
    material.ecKeyPem = pemOf(writeKey, test::makeEcKey().get());
    X509ReqPtr request(X509_REQ_new());
    require(request && X509_REQ_set_pubkey(request.get(), other.get()) == 1 &&
                X509_REQ_sign(request.get(), other.get(), EVP_sha256()) > 0,
            "request");
    material.requestPem = pemOf(writeRequest, request.get());
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(ca.key.get(), &der);
    require(length > 0, "CA key DER");
    material.keyDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return material;
}

std::vector<std::string> secretPieces(const std::vector<std::string>& passPhrases) {
    static const std::vector<std::string> keyPieces = [] {
        const CaMaterial& material = caMaterial();
        std::vector<std::string> pieces;
        const std::vector<std::string> numbers = privateNumbers(material.keyPem);
        for (const std::string& number : numbers) addWindows(pieces, number, 0);

        // The key's encodings from the private exponent on: before it stand
        // the structure and the public modulus, which the CA certificate
        // shows as well. Offsets that are multiples of three keep base64
        // groups aligned with the encoded text.
        const size_t exponentAt = material.keyDer.find(numbers.front());
        require(exponentAt != std::string::npos, "private exponent in the key");
        const size_t derAt = roundUpToThree(exponentAt);
        addWindows(pieces, material.keyDer.substr(derAt), 0);
        const size_t characterAt = derAt / 3 * 4;
        const size_t pemAt = material.keyPem.find('\n') + 1 + characterAt + characterAt / 64;
        const size_t pemEnd = material.keyPem.find("-----END");
        addWindows(pieces, material.keyPem.substr(pemAt, pemEnd - pemAt), 0);
        const size_t settingsAt = roundUpToThree(pemAt);
        addWindows(pieces, base64(material.keyPem.substr(settingsAt, pemEnd - settingsAt)), 0);

        // Encrypted forms: everything after the first line of the body.
        for (const std::string* pem : {&material.encryptedKeyPem, &material.traditionalEncryptedKeyPem}) {
            const std::string body = pemBody(*pem);
            addWindows(pieces, body, 0);
            const size_t bodyAt = roundUpToThree(pem->find(body.substr(0, 64)));
            addWindows(pieces, base64(pem->substr(bodyAt, pem->find("-----END") - bodyAt)), 0);
        }
        return pieces;
    }();
    std::vector<std::string> pieces = keyPieces;
    pieces.insert(pieces.end(), passPhrases.begin(), passPhrases.end());
    return pieces;
}

// "message  (code)" lines for every code the program returns; -10 has its
// own form, and -66 names two failures.
const std::vector<Failure>& returnedFailures() {
    namespace f = failure;
    static const std::vector<Failure> failures = {
        f::kRejectedArgument, f::kSameOutputFile, f::kGetBignum, f::kSetExponent, f::kGetRsa,
        f::kGenerateRsa, f::kGetRequest, f::kSetRequestVersion, f::kGetSubjectName, f::kAddCountry,
        f::kAddState, f::kAddCity, f::kAddOrganization, f::kAddUnit, f::kAddEmail, f::kAddCommonName,
        f::kGetKeyContainer, f::kAssignRsa, f::kSetRequestKey, f::kSignRequest, f::kOpenKeyFile,
        f::kSaveKey, f::kGetCaCertificate, f::kWriteCaCertificate, f::kGetCaKey, f::kWriteCaKey,
        f::kGetSha256, f::kGetExtensionConfig, f::kGetConfigStream, f::kWriteConfigStream, f::kLoadConfig,
        f::kLoadExtensionSection, f::kRequestWithoutKey, f::kUnpackRequestKey, f::kVerifyRequest,
        f::kRequestMismatch, f::kVerifyRequestUnknown, f::kNewCertificate, f::kSetSubjectName,
        f::kLoadRequestKey, f::kSetCertificateKey, f::kLoadCaCertificate, f::kGetCertificateFile,
        f::kOpenCertificateFile, f::kLoadCaKey, f::kGenerateCertificate, f::kWriteCertificate,
        f::kOutputFilesBusy, f::kOutOfMemory,
    };
    return failures;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

X509Ptr readCertificate(const std::string& pem) {
    BioPtr stream(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(stream.get(), nullptr, nullptr, nullptr));
}

std::string judgeIssued(const OutputNames& names) {
    std::error_code error;
    if (!fs::is_regular_file(names.certificate, error) || !fs::is_regular_file(names.key, error))
        return "success without both files";
    X509Ptr certificate = readCertificate(readFile(names.certificate));
    if (!certificate) return "the certificate file holds no certificate";
    const std::string keyText = readFile(names.key);
    if (keyText.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) != 0 || !endsWith(keyText, "-----END RSA PRIVATE KEY-----\n"))
        return "the key file is no complete RSA PRIVATE KEY block";
    BioPtr keyStream(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(keyStream.get(), nullptr, nullptr,
                                        const_cast<char*>(names.keyPassPhrase.c_str())));
    if (!key) return "the key file cannot be read";
    if (X509_check_private_key(certificate.get(), key.get()) != 1) return "key and certificate do not match";
    if ((fs::status(names.key).permissions() & fs::perms::all) != (fs::perms::owner_read | fs::perms::owner_write))
        return "the key file is not owner-only";
    X509Ptr ca = readCertificate(caMaterial().certificatePem);
    PkeyPtr caKey(X509_get_pubkey(ca.get()));
    if (X509_verify(certificate.get(), caKey.get()) != 1) return "the CA did not sign the certificate";
    if (X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(ca.get())) != 0)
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

}  // namespace

std::string Outcome::describe() const {
    std::ostringstream text;
    if (timedOut) text << "timed out; ";
    if (signal != 0) text << "killed by signal " << signal << "; ";
    text << "exit status " << exitStatus << "\n--- stdout\n" << out << "--- stderr\n" << err;
    if (!terminal.empty()) text << "--- terminal\n" << terminal;
    return text.str();
}

Outcome launch(const Launch& request) {
    std::vector<std::string> argvText{request.program.string()};
    argvText.insert(argvText.end(), request.args.begin(), request.args.end());
    // Ours, with the request's variables in place of any of the same name.
    std::vector<std::string> envText;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('=') + 1);
        if (std::none_of(request.environment.begin(), request.environment.end(),
                         [&](const std::string& added) { return added.rfind(name, 0) == 0; }))
            envText.push_back(variable);
    }
    envText.insert(envText.end(), request.environment.begin(), request.environment.end());
    std::vector<char*> argv, envp;
    for (std::string& text : argvText) argv.push_back(text.data());
    for (std::string& text : envText) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    std::optional<Account> account;
    if (request.unprivileged && geteuid() == 0) account = nobody();

    Descriptor terminal;
    std::string terminalName;
    if (request.keyboard) {
        terminal.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        require(terminal.get() >= 0 && grantpt(terminal.get()) == 0 && unlockpt(terminal.get()) == 0,
                "pseudo-terminal");
        terminalName = ptsname(terminal.get());
    }
    int outPipe[2], errPipe[2];
    require(pipe2(outPipe, O_CLOEXEC) == 0 && pipe2(errPipe, O_CLOEXEC) == 0, "pipe");
    Descriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

    const pid_t child = fork();
    require(child >= 0, "fork");
    if (child == 0)
        startChild(request, request.keyboard ? terminalName.c_str() : nullptr, outWrite.get(), errWrite.get(),
                   account ? &*account : nullptr, argv.data(), envp.data());
    outWrite.reset();
    errWrite.reset();

    Outcome run;
    run.pid = child;
    size_t typed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    Descriptor* sources[3] = {&outRead, &errRead, &terminal};
    std::string* sinks[3] = {&run.out, &run.err, &run.terminal};
    // Standard output and error close when the program ends; the terminal
    // is read as long as they are open.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd fds[3];
        for (int i = 0; i < 3; ++i) fds[i] = {sources[i]->get(), POLLIN, 0};
        if (poll(fds, 3, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(count));
            } else if (i < 2 && (count == 0 || errno != EINTR)) {
                sources[i]->reset();
            }
        }
        if (request.interruption && !run.interrupted) {
            const Interruption& what = *request.interruption;
            std::error_code error;
            const bool reached = what.marker.empty()
                                     ? request.keyboard && countOf(run.terminal, request.keyboard->prompt) > 0
                                     : fs::exists(what.marker, error);
            if (reached) {
                if (what.marker.empty()) awaitNoEcho(terminal.get());
                if (what.closeOutput) outRead.reset();
                if (what.closeError) errRead.reset();
                if (what.signal != 0) kill(child, what.signal);
                if (!what.marker.empty()) fs::remove(what.marker, error);
                run.interrupted = true;
            }
        }
        if (request.keyboard && typed < request.keyboard->entries.size() &&
            countOf(run.terminal, request.keyboard->prompt) > typed) {
            const std::string& entry = request.keyboard->entries[typed++];
            awaitNoEcho(terminal.get());
            // An interrupt only ends a read that has begun: the prompt and the
            // echo change come just before it.
            if (entry == "\x03") std::this_thread::sleep_for(std::chrono::milliseconds(300));
            require(write(terminal.get(), entry.data(), entry.size()) == static_cast<ssize_t>(entry.size()),
                    "typing");
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminal.get() >= 0) {
        termios settings{};
        run.terminalEchoes = tcgetattr(terminal.get(), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
        fcntl(terminal.get(), F_SETFL, O_NONBLOCK);
        char chunk[4096];
        ssize_t count;
        while ((count = read(terminal.get(), chunk, sizeof chunk)) > 0)
            run.terminal.append(chunk, static_cast<size_t>(count));
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

const std::vector<int>& returnedFailureCodes() {
    static const std::vector<int> codes = [] {
        std::vector<int> all{failure::kErrorChannel.code};
        for (const Failure& known : returnedFailures()) all.push_back(known.code);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    }();
    return codes;
}

bool endsWithFailureLine(const Outcome& run) {
    // A rejected argument is reported with the usage text on standard output.
    if (run.exitStatus == statusOf(failure::kRejectedArgument.code))
        return run.out.rfind(std::string(failure::kRejectedArgument.message) + ": \"", 0) == 0 && run.err.empty();
    if (run.exitStatus == statusOf(failure::kErrorChannel.code))
        return endsWith(run.err, std::string(failure::kErrorChannel.message) + " (-10)\n");
    for (const Failure& known : returnedFailures()) {
        if (statusOf(known.code) != run.exitStatus) continue;
        if (endsWith(run.err, std::string(known.message) + "  (" + std::to_string(known.code) + ")\n")) return true;
    }
    return false;
}

Sandbox::Sandbox(const fs::path& program) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (fs::path(base != nullptr ? base : "/tmp") / "kelvo-hostile-XXXXXX").string();
    require(mkdtemp(pattern.data()) != nullptr, "sandbox");
    root_ = pattern;
    fs::copy_file(program, this->program());
    fs::create_directory(outputs());
}

Sandbox::~Sandbox() {
    if (std::getenv("KELVO_KEEP_SANDBOX") != nullptr) return;
    std::error_code error;
    // Unprivileged cases may leave read-only directories behind.
    for (const auto& entry : fs::recursive_directory_iterator(root_, error))
        if (entry.is_directory(error)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root_, error);
}

void Sandbox::writeSettings(const std::string& text) const { writeFile(settingsFile(), text); }

void Sandbox::shareWithEveryone() const {
    using fs::perms;
    fs::permissions(root_, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                               perms::others_exec);
    fs::permissions(outputs(), perms::all);
    if (fs::exists(settingsFile()))
        fs::permissions(settingsFile(), perms::others_read | perms::group_read, fs::perm_options::add);
}

const CaMaterial& caMaterial() {
    static const CaMaterial material = makeCaMaterial();
    return material;
}

std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string settingsText(const std::string& certificatePem, const std::string& keyPem) {
    return "ca_certificate = " + base64(certificatePem) + "\nca_private_key = " + base64(keyPem) + "\n";
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    require(static_cast<bool>(file), "writing " + path.string());
}

std::string lastLines(const std::string& text, size_t count) {
    size_t start = text.size();
    if (start > 0 && text.back() == '\n') --start;
    for (size_t found = 0; found < count; ++found) {
        const size_t newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
        if (newline == std::string::npos) return text;
        start = newline;
    }
    return text.substr(start + 1);
}

std::string pemBody(const std::string& pem) {
    std::istringstream lines(pem);
    std::string line, body;
    int bodyLine = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("-----", 0) == 0 || line.find(':') != std::string::npos || line.empty()) continue;
        if (++bodyLine > 1) body += line + "\n";
    }
    return body;
}

std::string judgeFiles(const Outcome& run, const OutputNames& names) {
    if (run.timedOut) return "timed out";
    if (run.signal != names.interruptedBy) {
        return run.signal != 0 ? "ended by signal " + std::to_string(run.signal)
                               : "not ended by signal " + std::to_string(names.interruptedBy);
    }
    if (hasSanitizerReport(run)) return "sanitizer report";
    for (const fs::path& directory : {names.certificate.parent_path(), names.key.parent_path()}) {
        if (!leftoverTemporaries(directory).empty()) return "temporary file left in " + directory.string();
    }
    if (run.exitStatus == 0) return judgeIssued(names);
    if (run.signal == 0 && !endsWithFailureLine(run))
        return "exit status " + std::to_string(run.exitStatus) + " without its failure line at the end";
    std::string verdict = judgeKept(names.certificate, names.certificateBefore);
    if (verdict.empty()) verdict = judgeKept(names.key, names.keyBefore);
    return verdict;
}

std::vector<fs::path> leftoverTemporaries(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory.empty() ? "." : directory, error))
        if (entry.path().filename().string().rfind(".kelvo_certificates-", 0) == 0 ||
            entry.path().filename().string().find(".tmp") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

bool hasSanitizerReport(const Outcome& run) {
    return run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error:") != std::string::npos;
}

std::vector<std::string> leakedSecrets(const Outcome& run, const fs::path& directory,
                                       const std::vector<fs::path>& allowed,
                                       const std::vector<std::string>& passPhrases) {
    std::vector<std::pair<std::string, std::string>> places = {
        {"standard output", run.out}, {"standard error", run.err}, {"terminal", run.terminal}};
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        if (!entry.is_regular_file(error)) continue;
        if (std::find(allowed.begin(), allowed.end(), entry.path()) != allowed.end()) continue;
        places.emplace_back(entry.path().string(), readFile(entry.path()));
    }
    std::vector<std::string> leaks;
    const std::vector<std::string> pieces = secretPieces(passPhrases);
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

}  // namespace kelvo::hostile
