// The Windows store import: the pair goes through an in-memory PKCS#12
// blob with a random pass phrase (PFXImportCertStore is the one documented
// way to bring a key into a key container), as a machine key that is not
// exportable; the key's access list is then set, and the certificate is
// added to LocalMachine\My. Earlier imports of this program for the same
// names from the same issuer are removed with their keys.
#include "tool/store_import.h"

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "cryptoenv/ossl_ptr.h"
#include "tool/certificate_summary.h"
#include "tool/pkcs12_file.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

std::string systemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string narrow;
    if (length > 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        narrow.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
        while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r' || narrow.back() == ' '))
            narrow.pop_back();
    }
    LocalFree(text);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
    return (narrow.empty() ? std::string("error") : narrow) + " (" + code + ")";
}

Problem storeProblem(const std::string& step, DWORD error) {
    return Problem(failure::kStore, FailureDetail::line(step + ": " + systemText(error)));
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct ContextFree {
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

// The names a certificate certifies and its issuer: what makes an earlier
// import "for the same names".
struct Identity {
    std::set<std::string> names;
    std::string issuer;
    bool operator==(const Identity& other) const { return names == other.names && issuer == other.issuer; }
};

Identity identityOf(const unsigned char* der, long size) {
    Identity identity;
    X509Ptr certificate(d2i_X509(nullptr, &der, size));
    if (!certificate) return identity;
    const CertificateSummary summary = summarize(certificate.get(), nullptr);
    for (const std::string& name : summary.dnsNames) identity.names.insert("DNS:" + name);
    for (const std::string& address : summary.addresses) identity.names.insert("IP:" + address);
    identity.issuer = summary.issuer;
    return identity;
}

std::vector<BYTE> property(const CERT_CONTEXT* context, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context, id, nullptr, &size) || size == 0) return {};
    std::vector<BYTE> bytes(size);
    if (!CertGetCertificateContextProperty(context, id, bytes.data(), &size)) return {};
    bytes.resize(size);
    return bytes;
}

std::string thumbprintOf(const CERT_CONTEXT* context) {
    const std::vector<BYTE> hash = property(context, CERT_SHA1_HASH_PROP_ID);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const BYTE byte : hash) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool friendlyNameIsOurs(const CERT_CONTEXT* context) {
    const std::vector<BYTE> bytes = property(context, CERT_FRIENDLY_NAME_PROP_ID);
    const std::wstring name(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    return name.rfind(L"kelvo_certificates", 0) == 0;
}

// Where a certificate's key lives, copied out of its property.
struct KeyLocation {
    std::wstring container;
    std::wstring provider;
    DWORD providerType = 0;  // 0: a key storage provider (CNG)
    DWORD keySpec = 0;
    bool found = false;
};

KeyLocation keyLocationOf(const CERT_CONTEXT* context) {
    KeyLocation location;
    const std::vector<BYTE> bytes = property(context, CERT_KEY_PROV_INFO_PROP_ID);
    if (bytes.size() < sizeof(CRYPT_KEY_PROV_INFO)) return location;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(bytes.data());
    if (info->pwszContainerName != nullptr) location.container = info->pwszContainerName;
    if (info->pwszProvName != nullptr) location.provider = info->pwszProvName;
    location.providerType = info->dwProvType;
    location.keySpec = info->dwKeySpec;
    location.found = !location.container.empty();
    return location;
}

// The key was imported as a machine key: its property says so, so that every
// program that looks the key up (CryptAcquireCertificatePrivateKey, a
// service) opens the machine's key set. Windows records it itself; Wine
// leaves the flag out.
bool markMachineKey(const CERT_CONTEXT* context) {
    std::vector<BYTE> bytes = property(context, CERT_KEY_PROV_INFO_PROP_ID);
    if (bytes.size() < sizeof(CRYPT_KEY_PROV_INFO)) return false;
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(bytes.data());
    if ((info->dwFlags & CRYPT_MACHINE_KEYSET) != 0) return true;
    info->dwFlags |= CRYPT_MACHINE_KEYSET;
    return CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, info) != 0;
}

void deleteKey(const KeyLocation& key) {
    if (!key.found) return;
    if (key.providerType != 0) {
        HCRYPTPROV provider = 0;
        CryptAcquireContextW(&provider, key.container.c_str(), key.provider.empty() ? nullptr : key.provider.c_str(),
                             key.providerType, CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
        return;
    }
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE handle = 0;
    if (NCryptOpenStorageProvider(&provider, key.provider.empty() ? nullptr : key.provider.c_str(), 0) != 0) return;
    if (NCryptOpenKey(provider, &handle, key.container.c_str(), key.keySpec, NCRYPT_MACHINE_KEY_FLAG) == 0)
        NCryptDeleteKey(handle, 0);
    NCryptFreeObject(provider);
}

// The key's access list: SYSTEM and Administrators with full control, the
// account (a SID) with read access.
Status setKeyAccess(const KeyLocation& key, const std::string& accountSid) {
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    if (!accountSid.empty()) sddl += L"(A;;GR;;;" + wide(accountSid) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, &size))
        return storeProblem("cannot make the key's access list", GetLastError());
    std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    if (key.providerType != 0) {
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextW(&provider, key.container.c_str(),
                                  key.provider.empty() ? nullptr : key.provider.c_str(), key.providerType,
                                  CRYPT_MACHINE_KEYSET | CRYPT_SILENT))
            return storeProblem("cannot open the imported key", GetLastError());
        const BOOL set = CryptSetProvParam(provider, PP_KEYSET_SEC_DESCR, static_cast<const BYTE*>(descriptor),
                                           DACL_SECURITY_INFORMATION);
        const DWORD error = GetLastError();
        CryptReleaseContext(provider, 0);
        if (!set) return storeProblem("cannot set the imported key's access list", error);
        return kSucceeded;
    }
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE handle = 0;
    SECURITY_STATUS status = NCryptOpenStorageProvider(&provider, key.provider.empty() ? nullptr : key.provider.c_str(), 0);
    if (status != 0) return storeProblem("cannot open the key storage provider", static_cast<DWORD>(status));
    status = NCryptOpenKey(provider, &handle, key.container.c_str(), key.keySpec, NCRYPT_MACHINE_KEY_FLAG);
    if (status == 0)
        status = NCryptSetProperty(handle, NCRYPT_SECURITY_DESCR_PROPERTY, static_cast<BYTE*>(descriptor), size,
                                   DACL_SECURITY_INFORMATION);
    if (handle != 0) NCryptFreeObject(handle);
    NCryptFreeObject(provider);
    if (status != 0) return storeProblem("cannot set the imported key's access list", static_cast<DWORD>(status));
    return kSucceeded;
}

// The SID of an account name, as text.
Outcome<std::string> accountSid(const std::string& account) {
    const std::wstring name = wide(account);
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    std::vector<BYTE> sid(sidSize == 0 ? 1 : sidSize);
    std::wstring domain(domainSize == 0 ? 1 : domainSize, L'\0');
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        return storeProblem("no account '" + account + "'", GetLastError());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return storeProblem("cannot read the account's SID", GetLastError());
    std::string narrow;
    for (const wchar_t* c = text; *c != 0; ++c) narrow += static_cast<char>(*c);
    LocalFree(text);
    return narrow;
}

}  // namespace

Outcome<ImportResult> importIntoMachineStore(const ImportRequest& request) {
    std::string sid;
    if (!request.account.empty()) {
        Outcome<std::string> found = accountSid(request.account);
        if (!found) return std::move(found.error());
        sid = *found;
    }

    // The transfer blob's pass phrase: random, never shown, in wiped memory.
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1) return Problem(failure::kStore, FailureDetail::libraryErrors());
    SecureText passPhrase;
    static const char digits[] = "0123456789abcdef";
    for (const unsigned char byte : random) {
        passPhrase += digits[byte >> 4];
        passPhrase += digits[byte & 15];
    }
    OPENSSL_cleanse(random, sizeof random);
    // The form every Windows version imports.
    Outcome<SecureText> blob = makePkcs12(request.certificate, request.key, nullptr, passPhrase, Pkcs12Form::kLegacy,
                                          request.friendlyName);
    if (!blob) return std::move(blob.error());
    std::wstring widePassPhrase(passPhrase.begin(), passPhrase.end());
    CRYPT_DATA_BLOB data{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    // No CRYPT_EXPORTABLE: the key can never be exported again.
    StorePtr transfer(PFXImportCertStore(&data, widePassPhrase.c_str(), CRYPT_MACHINE_KEYSET));
    const DWORD importError = GetLastError();
    SecureZeroMemory(widePassPhrase.data(), widePassPhrase.size() * sizeof(wchar_t));
    if (!transfer) return storeProblem("the system refused the certificate and key (PFXImportCertStore)", importError);
    ContextPtr imported(CertEnumCertificatesInStore(transfer.get(), nullptr));
    if (!imported) return storeProblem("the system imported no certificate", GetLastError());
    imported.reset(CertDuplicateCertificateContext(imported.get()));
    const KeyLocation key = keyLocationOf(imported.get());
    if (!key.found) return storeProblem("the imported certificate has no key", GetLastError());
    if (!markMachineKey(imported.get())) {
        const DWORD error = GetLastError();
        deleteKey(key);
        return storeProblem("cannot record the imported key as the machine's", error);
    }
    if (Status problem = setKeyAccess(key, sid)) {
        deleteKey(key);
        return std::move(*problem);
    }

    // Every Windows has the store; a fresh Wine prefix makes it here.
    StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"));
    if (!store) {
        const DWORD error = GetLastError();
        deleteKey(key);
        return storeProblem("cannot open LocalMachine\\My (run from an elevated console)", error);
    }
    const std::wstring friendly = wide(request.friendlyName);
    CRYPT_DATA_BLOB friendlyBlob{static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)),
                                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(friendly.c_str()))};
    CertSetCertificateContextProperty(imported.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &friendlyBlob);

    // What this import replaces: the same certificate imported before, and
    // this program's imports for the same names from the same issuer.
    const std::string thumbprint = thumbprintOf(imported.get());
    const Identity identity = identityOf(imported->pbCertEncoded, static_cast<long>(imported->cbCertEncoded));
    std::vector<ContextPtr> earlier;
    for (const CERT_CONTEXT* context = nullptr; (context = CertEnumCertificatesInStore(store.get(), context)) != nullptr;) {
        const bool same = thumbprintOf(context) == thumbprint;
        if (same || (friendlyNameIsOurs(context) &&
                     identityOf(context->pbCertEncoded, static_cast<long>(context->cbCertEncoded)) == identity))
            earlier.emplace_back(CertDuplicateCertificateContext(context));
    }

    const CERT_CONTEXT* added = nullptr;
    if (!CertAddCertificateContextToStore(store.get(), imported.get(), CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        const DWORD error = GetLastError();
        deleteKey(key);
        return storeProblem("cannot add the certificate to LocalMachine\\My (run from an elevated console)", error);
    }
    ContextPtr addedContext(added);

    ImportResult result;
    result.thumbprint = thumbprintOf(addedContext.get());
    addedContext.reset();
    // The new certificate is in the store before an earlier one goes; the
    // removals go through the store's registry part itself, where the
    // certificates live (Wine 8 does not keep a removal made through the
    // system store when the same handle added one).
    store.reset();
    const bool removals = std::any_of(earlier.begin(), earlier.end(), [&result](const ContextPtr& old) {
        return thumbprintOf(old.get()) != result.thumbprint;
    });
    if (removals) {
        store.reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"));
        if (!store) return storeProblem("cannot open LocalMachine\\My to remove an earlier import", GetLastError());
    }
    for (ContextPtr& old : earlier) {
        const KeyLocation oldKey = keyLocationOf(old.get());
        // The same certificate was replaced in place; another is removed,
        // found again by its hash in the store as it is now.
        if (removals && thumbprintOf(old.get()) != result.thumbprint) {
            std::vector<BYTE> hash = property(old.get(), CERT_SHA1_HASH_PROP_ID);
            CRYPT_HASH_BLOB hashBlob{static_cast<DWORD>(hash.size()), hash.data()};
            const CERT_CONTEXT* stored = CertFindCertificateInStore(
                store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hashBlob, nullptr);
            if (stored != nullptr) CertDeleteCertificateFromStore(stored);
        }
        if (oldKey.found && oldKey.container != key.container) deleteKey(oldKey);
        ++result.replaced;
    }
    return result;
}

}  // namespace kelvo::tool
