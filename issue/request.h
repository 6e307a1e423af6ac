// What one run is asked to do: filled once by the command line, then only
// read by the pipeline.
#pragma once

#include <string>

#include "hosts/host_list.h"

namespace kelvo {

inline constexpr const char* kDefaultCertificateFile = "kelvo_certificate.crt";
inline constexpr const char* kDefaultKeyFile = "kelvo_certificate_key.pem";

struct Request {
    std::string certificateFile = kDefaultCertificateFile;
    std::string keyFile = kDefaultKeyFile;
    std::string passPhrase;  // empty: the key file is written unprotected
    std::string issuerName;  // empty: the common name ends with the first host
    HostLists hosts;         // empty: the local machine's are discovered
};

}  // namespace kelvo
