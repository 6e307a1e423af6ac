// import: the certificate and its key into the machine's personal store
// (LocalMachine\My), on Windows only. One implementation per platform
// (store_import_*.cpp).
#pragma once

#include <string>

#include <openssl/x509.h>

#include "report/problem.h"

namespace kelvo::tool {

struct ImportRequest {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string friendlyName;
    std::string account;  // empty: SYSTEM and Administrators alone may use the key
};

struct ImportResult {
    std::string thumbprint;  // of the imported certificate, as the store names it
    int replaced = 0;        // earlier imports for the same names removed
};

// The key is imported not exportable, its access list SYSTEM and
// Administrators (full) and account (read) alone; an earlier import of this
// program for the same names and issuer is removed with its key. Any failure
// undoes what this call added. kWindowsOnly where there is no such store.
Outcome<ImportResult> importIntoMachineStore(const ImportRequest& request);

}  // namespace kelvo::tool
