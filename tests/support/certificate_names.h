// The subject alternative names of a certificate, read with the library.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace kelvo::test {

// In certificate order: "DNS:" and the name's bytes as they stand,
// "IP Address:" and an IPv4 address in dotted form (other lengths in hex).
std::vector<std::string> subjectAltNames(const X509* certificate);
std::vector<std::string> subjectAltNames(const std::string& certificatePem);  // none when unreadable

}  // namespace kelvo::test
