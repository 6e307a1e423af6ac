// What a look into LocalMachine\My finds, as a service or an administrator's
// tool would look, for the store import test under Wine:
//
//   store_lookup FRIENDLY_NAME THUMBPRINT...   prints, for the friendly name,
//       "count N" (certificates carrying it), then for each thumbprint
//       "THUMBPRINT found key" (its key in the machine's key set, the
//       certificate's pair) / "THUMBPRINT found no-key" / "THUMBPRINT missing"
//   store_lookup --delete THUMBPRINT           removes that certificate
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> bytesOf(const std::string& hex) {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

const CERT_CONTEXT* find(HCERTSTORE store, const std::string& thumbprint) {
    std::vector<BYTE> hash = bytesOf(thumbprint);
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                      nullptr);
}

std::wstring friendlyName(const CERT_CONTEXT* context) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) return {};
    std::vector<BYTE> bytes(size);
    if (!CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, bytes.data(), &size)) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()));
}

// The certificate's key, as its key property names it, opens in the
// machine's key set and is the private half of the certificate's public
// key (their public key blobs are equal). Wine's
// CryptAcquireCertificatePrivateKey opens only the user's key set, so the
// container is opened here as CryptAcquireCertificatePrivateKey opens a
// machine key on Windows.
bool hasMachineKey(const CERT_CONTEXT* context) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
    std::vector<BYTE> bytes(size);
    if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, bytes.data(), &size)) return false;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
    // Wine 8 does not keep the property's CRYPT_MACHINE_KEYSET flag in the
    // registry store (Windows does; the import sets it): the machine's key
    // set is opened whatever the flag says.
    if (info->dwProvType == 0) return false;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              CRYPT_MACHINE_KEYSET | CRYPT_SILENT))
        return false;
    bool matches = false;
    HCRYPTKEY privateKey = 0;
    HCRYPTKEY publicKey = 0;
    for (const DWORD keyKind : {info->dwKeySpec, DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}})
        if (privateKey == 0 && !CryptGetUserKey(provider, keyKind, &privateKey)) privateKey = 0;
    if (privateKey != 0 &&
        CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo, &publicKey)) {
        DWORD first = 0;
        DWORD second = 0;
        CryptExportKey(privateKey, 0, PUBLICKEYBLOB, 0, nullptr, &first);
        CryptExportKey(publicKey, 0, PUBLICKEYBLOB, 0, nullptr, &second);
        std::vector<BYTE> a(first), b(second);
        // The blob's header names the algorithm the key is held for; the
        // key itself (RSAPUBKEY and modulus) follows it.
        if (first == second && first > 8 && CryptExportKey(privateKey, 0, PUBLICKEYBLOB, 0, a.data(), &first) &&
            CryptExportKey(publicKey, 0, PUBLICKEYBLOB, 0, b.data(), &second))
            matches = std::equal(a.begin() + 8, a.end(), b.begin() + 8);
        CryptDestroyKey(publicKey);
    }
    if (privateKey != 0) CryptDestroyKey(privateKey);
    CryptReleaseContext(provider, 0);
    return matches;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    if (store == nullptr) {
        std::printf("cannot open LocalMachine\\My: %lu\n", GetLastError());
        return 1;
    }
    if (std::string(argv[1]) == "--delete") {
        const CERT_CONTEXT* context = find(store, argv[2]);
        return context != nullptr && CertDeleteCertificateFromStore(context) ? 0 : 1;
    }
    const std::string name = argv[1];
    const std::wstring wideName(name.begin(), name.end());
    int count = 0;
    for (const CERT_CONTEXT* context = nullptr; (context = CertEnumCertificatesInStore(store, context)) != nullptr;)
        if (friendlyName(context) == wideName) ++count;
    std::printf("count %d\n", count);
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const CERT_CONTEXT* context = find(store, argv[i]);
        if (context == nullptr) {
            std::printf("%s missing\n", argv[i]);
            continue;
        }
        std::printf("%s found %s\n", argv[i], hasMachineKey(context) ? "key" : "no-key");
        CertFreeCertificateContext(context);
    }
    CertCloseStore(store, 0);
    std::fflush(stdout);
    return status;
}
