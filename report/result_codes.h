// Every result code the program produces, with the message of its failure
// line. Codes are stable: scripts test exit statuses, so a code is never
// renumbered and gaps stay gaps.
#pragma once

namespace kelvo {

struct Failure {
    int code;
    const char* message;
};

inline constexpr int kSuccess = 0;

namespace failure {

// Command line and settings.
inline constexpr Failure kRejectedArgument{-1, "Invalid option"};          // usage follows
inline constexpr Failure kSameOutputFile{-2, "error certificate and key name the same file"};

// Error channel: reported on plain standard error with one blank.
inline constexpr Failure kErrorChannel{-10, "Fail to set stderr"};

// Key pair and self-signed request.
inline constexpr Failure kGetBignum{-12, "error get BN"};
inline constexpr Failure kSetExponent{-13, "error set public exponent"};
inline constexpr Failure kGetRsa{-14, "error get rsa"};
inline constexpr Failure kGenerateRsa{-15, "error generating rsa key"};
inline constexpr Failure kGetRequest{-16, "error get req"};
inline constexpr Failure kSetRequestVersion{-17, "error set version"};
inline constexpr Failure kGetSubjectName{-18, "error get subject name"};
inline constexpr Failure kAddCountry{-19, "error add country"};
inline constexpr Failure kAddState{-20, "error add state"};
inline constexpr Failure kAddCity{-21, "error add city"};
inline constexpr Failure kAddOrganization{-22, "error add organization"};
inline constexpr Failure kAddUnit{-23, "error add ou"};
inline constexpr Failure kAddEmail{-24, "error add email"};
inline constexpr Failure kAddCommonName{-25, "error add issuer"};
inline constexpr Failure kGetKeyContainer{-26, "error get public key"};
inline constexpr Failure kAssignRsa{-27, "error assign public key -> rsa"};
inline constexpr Failure kSetRequestKey{-28, "error set public key"};
inline constexpr Failure kSignRequest{-29, "error to sign"};           // after "error to sign. return: N"

// Key file.
inline constexpr Failure kOpenKeyFile{-33, "error get out key"};
inline constexpr Failure kSaveKey{-34, "error save key"};             // after error records

// CA material.
inline constexpr Failure kGetCaCertificate{-37, "error get ca"};
inline constexpr Failure kWriteCaCertificate{-38, "error write ca"};  // after error records
inline constexpr Failure kGetCaKey{-39, "error get ca key"};
inline constexpr Failure kWriteCaKey{-40, "error write ca key"};      // after error records
inline constexpr Failure kGetSha256{-41, "error get sha256"};

// Extension configuration.
inline constexpr Failure kGetExtensionConfig{-44, "error get extconf"};
inline constexpr Failure kGetConfigStream{-45, "error get v3"};
inline constexpr Failure kWriteConfigStream{-46, "error write v3"};             // after error records
inline constexpr Failure kLoadConfig{-47, "error loading config"};              // after the parse-error line
inline constexpr Failure kLoadExtensionSection{-48, "error loading extension section"};

// Request self-check.
inline constexpr Failure kRequestWithoutKey{
    -50, "The certificate request appears to corrupted. It does not contain a public key"};
inline constexpr Failure kUnpackRequestKey{-51, "error unpacking public key"};
inline constexpr Failure kVerifyRequest{-52, "Signature verification error"};   // after error records
inline constexpr Failure kRequestMismatch{-53, "Signature did not match the certificate request"};
inline constexpr Failure kVerifyRequestUnknown{-54, "Signature verification unknow error"};

// Certificate built from the request.
inline constexpr Failure kNewCertificate{-55, "error creating certificate"};
inline constexpr Failure kSetSubjectName{-60, "error set subject name"};
inline constexpr Failure kLoadRequestKey{-63, "error load public key"};
inline constexpr Failure kSetCertificateKey{-64, "error set public key"};

// CA reads, certificate file and signing. -66 names two failures.
inline constexpr Failure kLoadCaCertificate{-66, "error load xca"};
inline constexpr Failure kGetCertificateFile{-66, "error get out file"};        // after error records
inline constexpr Failure kOpenCertificateFile{-67, "error to write certificate"};  // after system error, records
inline constexpr Failure kLoadCaKey{-68, "error load private key"};
inline constexpr Failure kGenerateCertificate{-69, "certificate generation error"};  // after signWithCa's line
inline constexpr Failure kWriteCertificate{-70, "error to write certificate"};   // after error records

// Output files and the process.
inline constexpr Failure kOutputFilesBusy{-71, "error output files in use"};  // after the line naming the file
inline constexpr Failure kOutOfMemory{-72, "error out of memory"};  // after "Out of memory", where no stage has a code

// Refusals before anything is signed: a CA that no client would accept, or a
// certificate that would end before it starts. Each follows a line that says why.
inline constexpr Failure kCaCertificateTime{-73, "error ca certificate not valid now"};  // not yet valid or expired
inline constexpr Failure kCaCertificateNotCa{-74, "error ca certificate may not sign"};  // X509_check_ca gives 0
inline constexpr Failure kExpiryDayReached{-75, "error expiry day reached"};            // on or after 2100-08-29

// signWithCa's own codes: printed, never returned by the program.
inline constexpr Failure kCaPublicKey{-101, "Error obtaining CA X509 public key"};
inline constexpr Failure kGetSerial{-104, "error get serial"};
inline constexpr Failure kCaKeyMismatch{-106, "CA certificate and CA private key do not match"};
inline constexpr Failure kSetIssuerName{-107, "error set issuer name"};
inline constexpr Failure kSetSerial{-108, "error set serial"};
inline constexpr Failure kSetNotBefore{-109, "error gmtime adj"};
inline constexpr Failure kSetNotAfter{-110, "error time adj"};
inline constexpr Failure kSetVersion{-111, "error set version"};
inline constexpr Failure kAddExtensions{-112, "error add v3"};
inline constexpr Failure kSignCertificate{-113, "error do sign"};

}  // namespace failure
}  // namespace kelvo
