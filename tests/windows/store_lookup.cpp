// What a look into LocalMachine\My finds, as a service or an administrator's
// tool would look, for the store import test under Wine:
//
//   store_lookup FRIENDLY_NAME THUMBPRINT...   prints, for the friendly name,
//       "count N" (certificates carrying it), then for each thumbprint
//       "THUMBPRINT found key" / "THUMBPRINT found no-key" / "THUMBPRINT missing"
//   store_lookup --delete THUMBPRINT           removes that certificate
#include <windows.h>
#include <wincrypt.h>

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
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD spec = 0;
        BOOL release = FALSE;
        const bool hasKey = CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_SILENT_FLAG |
                                                                           CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG,
                                                              nullptr, &key, &spec, &release) != 0;
        std::printf("%s found %s\n", argv[i], hasKey ? "key" : "no-key");
        if (hasKey && release) {
            if (spec == CERT_NCRYPT_KEY_SPEC) {
                // NCryptFreeObject would need ncrypt; the process ends next.
            } else {
                CryptReleaseContext(key, 0);
            }
        }
        CertFreeCertificateContext(context);
    }
    CertCloseStore(store, 0);
    std::fflush(stdout);
    return status;
}
