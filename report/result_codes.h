// Every result the program reports, written once: its name, code, the
// message of its failure line, whether the program returns it as its exit
// status or only prints it, and a one-line comment for the reader. The
// failure constants and the walkable list come from it. Codes are stable:
// scripts test exit statuses, so a code is never renumbered and gaps stay
// gaps.
#pragma once


namespace kelvo {

// X(name, code, message, kind, comment)
#define KELVO_RESULTS(X)                                                                                       \
    /* Command line and output names. */                                                                      \
    X(kRejectedArgument, -1, "Invalid option", kReturned, "an argument no option takes; usage follows")      \
    X(kSameOutputFile, -2, "error certificate and key name the same file", kReturned,                         \
      "also through links or mounts")                                                                          \
    X(kHostNameWithoutALabel, -3, "error convert host name", kReturned,                                       \
      "a name that is not ASCII and has no IDNA 2008 A-label form")                                           \
    /* Error channel: reported on plain standard error with one blank. */                                     \
    X(kErrorChannel, -10, "Fail to set stderr", kReturned, "the library's stream on standard error")          \
    /* Key pair and self-signed request. */                                                                   \
    X(kGetBignum, -12, "error get BN", kReturned, "the public exponent's number")                             \
    X(kSetExponent, -13, "error set public exponent", kReturned, "the exponent's value 65537")                \
    X(kGetRsa, -14, "error get rsa", kReturned, "the RSA key object")                                         \
    X(kGenerateRsa, -15, "error generating rsa key", kReturned, "RSA-2048 key generation")                    \
    X(kGetRequest, -16, "error get req", kReturned, "the request object")                                     \
    X(kSetRequestVersion, -17, "error set version", kReturned, "the request's version")                       \
    X(kGetSubjectName, -18, "error get subject name", kReturned, "the request's subject")                     \
    X(kAddCountry, -19, "error add country", kReturned, "subject entry C")                                    \
    X(kAddState, -20, "error add state", kReturned, "subject entry ST")                                       \
    X(kAddCity, -21, "error add city", kReturned, "subject entry L")                                          \
    X(kAddOrganization, -22, "error add organization", kReturned, "subject entry O")                          \
    X(kAddUnit, -23, "error add ou", kReturned, "subject entry OU")                                           \
    X(kAddEmail, -24, "error add email", kReturned, "subject entry emailAddress")                             \
    X(kAddCommonName, -25, "error add issuer", kReturned, "subject entry CN; an -issuer over 64 characters")  \
    X(kGetKeyContainer, -26, "error get public key", kReturned, "the key container")                          \
    X(kAssignRsa, -27, "error assign public key -> rsa", kReturned, "the key into its container")             \
    X(kSetRequestKey, -28, "error set public key", kReturned, "the request's public key")                     \
    X(kSignRequest, -29, "error to sign", kReturned, "after the line with the signing function's result")     \
    /* Key file. */                                                                                            \
    X(kOpenKeyFile, -33, "error get out key", kReturned, "the key file cannot be created or opened")          \
    X(kSaveKey, -34, "error save key", kReturned, "the key cannot be written or moved into place")            \
    /* CA material. */                                                                                         \
    X(kGetCaCertificate, -37, "error get ca", kReturned, "settings file or its ca_certificate entry")         \
    X(kWriteCaCertificate, -38, "error write ca", kReturned, "the CA certificate's memory stream")            \
    X(kGetCaKey, -39, "error get ca key", kReturned, "the settings file's ca_private_key entry")              \
    X(kWriteCaKey, -40, "error write ca key", kReturned, "the CA key's memory stream")                        \
    X(kGetSha256, -41, "error get sha256", kReturned, "the signing digest")                                   \
    /* Extension configuration. */                                                                             \
    X(kGetExtensionConfig, -44, "error get extconf", kReturned, "the configuration object")                   \
    X(kGetConfigStream, -45, "error get v3", kReturned, "the configuration text's stream")                    \
    X(kWriteConfigStream, -46, "error write v3", kReturned, "writing the configuration text")                 \
    X(kLoadConfig, -47, "error loading config", kReturned, "after the parse-error line")                      \
    X(kLoadExtensionSection, -48, "error loading extension section", kReturned,                               \
      "a host value the library refuses")                                                                      \
    /* Request self-check. */                                                                                  \
    X(kRequestWithoutKey, -50, "The certificate request appears to corrupted. It does not contain a public key", \
      kReturned, "library fault")                                                                              \
    X(kUnpackRequestKey, -51, "error unpacking public key", kReturned, "library fault")                      \
    X(kVerifyRequest, -52, "Signature verification error", kReturned, "library fault")                       \
    X(kRequestMismatch, -53, "Signature did not match the certificate request", kReturned, "library fault")  \
    X(kVerifyRequestUnknown, -54, "Signature verification unknow error", kReturned, "library fault")         \
    /* Certificate built from the request. */                                                                 \
    X(kNewCertificate, -55, "error creating certificate", kReturned, "the certificate object")               \
    X(kSetSubjectName, -60, "error set subject name", kReturned, "the certificate's subject")                 \
    X(kLoadRequestKey, -63, "error load public key", kReturned, "the request's public key")                   \
    X(kSetCertificateKey, -64, "error set public key", kReturned, "the certificate's public key")             \
    /* CA reads, certificate file and signing. -66 names two failures. */                                     \
    X(kLoadCaCertificate, -66, "error load xca", kReturned, "the CA certificate's PEM text")                  \
    X(kGetCertificateFile, -66, "error get out file", kReturned, "the certificate's PEM stream")              \
    X(kOpenCertificateFile, -67, "error to write certificate", kReturned,                                     \
      "the certificate file cannot be created or opened")                                                      \
    X(kLoadCaKey, -68, "error load private key", kReturned, "unreadable CA key, wrong or no pass phrase")     \
    X(kGenerateCertificate, -69, "certificate generation error", kReturned, "after signWithCa's own line")    \
    X(kWriteCertificate, -70, "error to write certificate", kReturned,                                        \
      "the certificate cannot be written or moved into place")                                                 \
    /* Output files and the process. */                                                                       \
    X(kOutputFilesBusy, -71, "error output files in use", kReturned, "another run holds the folder's lock")   \
    X(kOutOfMemory, -72, "error out of memory", kReturned, "memory ran out where no stage has a code")        \
    /* Refusals before anything is signed. */                                                                 \
    X(kCaCertificateTime, -73, "error ca certificate not valid now", kReturned, "not yet valid or expired")   \
    X(kCaCertificateNotCa, -74, "error ca certificate may not sign", kReturned, "the library's CA check")     \
    X(kExpiryDayReached, -75, "error expiry day reached", kReturned, "the run is on or after 2100-08-29")     \
    /* signWithCa's own codes: printed before -69, never returned. */                                         \
    X(kCaPublicKey, -101, "Error obtaining CA X509 public key", kPrintedOnly, "the CA certificate's key")     \
    X(kGetSerial, -104, "error get serial", kPrintedOnly, "a random serial number")                           \
    X(kCaKeyMismatch, -106, "CA certificate and CA private key do not match", kPrintedOnly,                   \
      "the settings hold another pair's key")                                                                  \
    X(kSetIssuerName, -107, "error set issuer name", kPrintedOnly, "the issuer from the CA")                  \
    X(kSetSerial, -108, "error set serial", kPrintedOnly, "the serial number")                                \
    X(kSetNotBefore, -109, "error gmtime adj", kPrintedOnly, "notBefore")                                     \
    X(kSetNotAfter, -110, "error time adj", kPrintedOnly, "notAfter")                                         \
    X(kSetVersion, -111, "error set version", kPrintedOnly, "version 3")                                      \
    X(kAddExtensions, -112, "error add v3", kPrintedOnly, "the extensions")                                   \
    X(kSignCertificate, -113, "error do sign", kPrintedOnly, "the CA's SHA-256 signature")

// Says how an entry's code may be used; Problem does not consult it. Problem::code() gives the
// failure's own code unless reportedAs() named another: kGetSerial (-104) reported as
// kGenerateCertificate (-69) keeps -104 in failure() and gives -69 from code(), while the same
// problem without reportedAs() would give -104. A stage that receives a kPrintedOnly failure
// therefore has to put its own code on it before it hands the problem up.
enum class ResultKind {
    kReturned,     // the program's exit status
    // In the list these start at -101, well apart from the returned codes, which end at -75. A new
    // code of this kind needs a calling stage that replaces it through reportedAs().
    kPrintedOnly,  // a line before the failure that is returned
};

// A Problem keeps the address of a Failure and copies nothing, so the object it is built from has
// to outlive it. The constants in namespace failure do, as they exist for the whole program; a
// local or a temporary would not. The address is also the identity: reportedAs() compares
// pointers, not codes. kLoadCaCertificate and kGetCertificateFile both carry -66 and are still two
// failures, so a comparison of codes would take one for the other.
struct Failure {
    // Negative in every entry of the list, so it cannot be mistaken for kSuccess. A POSIX shell
    // sees only the low eight bits of an exit status: -1 arrives as 255, -69 as 187 and -75 as
    // 181. A new returned code has to stay above -256, because -256 would arrive as 0, the status
    // of a success, and lower ones would coincide with codes already taken, as -257 does with -1.
    int code;
    // Points at a string literal of the list, which nobody frees. The text alone does not identify
    // a failure: "error set version" belongs to -17 and -111, "error set public key" to -28 and
    // -64, "error to write certificate" to -67 and -70. Only the code tells them apart.
    const char* message;
    ResultKind kind;
};

// Stands outside the list, so kResults holds failures only and a walk over it never meets 0. A
// step's own success carries no code at all: it is a Status without a value.
inline constexpr int kSuccess = 0;

namespace failure {
// Turns a row into one constant: the row of kGetRsa becomes inline constexpr Failure kGetRsa{-14,
// "error get rsa", ResultKind::kReturned}. The row writes its kind bare and it is qualified here.
// The comment column is dropped, yet a row must have it, since the macro takes exactly five
// arguments. inline makes the constant one object with one address in all source files that
// include this header, which the pointer comparison in Problem::reportedAs() relies on.
#define KELVO_DEFINE_FAILURE(name, code, message, kind, comment) \
    inline constexpr Failure name{code, message, ResultKind::kind};
// The constants have to exist before kResults, which is filled from them. Its elements are copies
// with addresses of their own, so a Problem should be built from failure::kGetRsa and the like,
// not from an element of the array: reportedAs() would take the two for different failures. A name
// used twice in the list stops the compilation as a redefinition; a code used twice, as -66 is,
// compiles.
KELVO_RESULTS(KELVO_DEFINE_FAILURE)
#undef KELVO_DEFINE_FAILURE
}  // namespace failure

// Every result in the order of the list, for the tests to walk.
inline constexpr Failure kResults[] = {
#define KELVO_LIST_FAILURE(name, code, message, kind, comment) failure::name,
    KELVO_RESULTS(KELVO_LIST_FAILURE)
#undef KELVO_LIST_FAILURE
};

}  // namespace kelvo
