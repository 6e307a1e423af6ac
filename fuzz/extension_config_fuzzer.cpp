// The extension stage on any host values (any bytes but NUL, which no
// command line or name service can carry): the text always parses into the
// template's entries plus exactly one alt_names line per host, each value
// read back unchanged, no other section or entry; applied, the extensions
// are the template's with exactly those alternative names, or the stage
// fails cleanly with its code for a value the library refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"
#include "hosts/host_list.h"
#include "issue/extension_config.h"
#include "tests/support/captured_error_channel.h"
#include "tests/support/extension_text.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, kelvo::ReleaseWith<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;

using Entries = kelvo::test::SectionEntries;
using kelvo::test::sectionEntries;

std::set<std::string> sectionNames(CONF* config) {
    std::set<std::string> names;
    STACK_OF(OPENSSL_CSTRING)* sections = NCONF_get_section_names(config);
    require(sections != nullptr);
    for (int i = 0; i < sk_OPENSSL_CSTRING_num(sections); ++i) names.insert(sk_OPENSSL_CSTRING_value(sections, i));
    sk_OPENSSL_CSTRING_free(sections);
    return names;
}

std::string asText(const ASN1_STRING* text) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
}

void checkApplied(CONF* config, const kelvo::HostLists& hosts) {
    kelvo::X509Ptr certificate(X509_new());
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, certificate.get(), nullptr, nullptr, CTX_TEST);
    X509V3_set_nconf(&context, config);
    // The stage has test-applied the section already.
    require(X509V3_EXT_add_nconf(config, &context, kelvo::kExtensionSection, certificate.get()) == 1);

    const std::set<int> allowed = {NID_authority_key_identifier, NID_basic_constraints, NID_key_usage,
                                   NID_subject_alt_name};
    for (int i = 0; i < X509_get_ext_count(certificate.get()); ++i)
        require(allowed.count(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate.get(), i)))) == 1);
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate.get(), NID_basic_constraints, nullptr, nullptr));
    require(constraints != nullptr && constraints->ca == 0);
    BASIC_CONSTRAINTS_free(constraints);

    std::vector<std::string> expected;
    for (const std::string& name : hosts.names) expected.push_back("DNS:" + name);
    for (const std::string& address : hosts.addresses) {
        OctetsPtr octets(a2i_IPADDRESS(address.c_str()));
        require(octets != nullptr);
        expected.push_back("IP:" + asText(octets.get()));
    }
    std::vector<std::string> found;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        require(name->type == GEN_DNS || name->type == GEN_IPADD);
        found.push_back(name->type == GEN_DNS ? "DNS:" + asText(name->d.dNSName) : "IP:" + asText(name->d.iPAddress));
    }
    GENERAL_NAMES_free(names);
    require(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kelvo::initializeCryptoLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Progress and failure lines go to memory, dropped after each input.
    const kelvo::test::CapturedErrorChannel discarded;
    FuzzedDataProvider input(data, size);
    // Written directly, so that values of any form reach either list.
    kelvo::HostLists hosts;
    while (input.remaining_bytes() > 0) {
        const bool address = input.ConsumeBool();
        std::string value = input.ConsumeRandomLengthString(48);
        value.erase(std::remove(value.begin(), value.end(), '\0'), value.end());
        (address ? hosts.addresses : hosts.names).push_back(value);
    }

    // Parsing never fails, whatever the values; only the library's refusal
    // of a value as a name (-48) ends the stage.
    const auto prepared = kelvo::prepareExtensionConfig(hosts, hosts.names);
    require(prepared || prepared.error().code() == -48);
    const auto parsed = kelvo::loadExtensionConfig(kelvo::buildExtensionConfig(hosts.names, hosts.addresses));
    require(static_cast<bool>(parsed));
    CONF* config = parsed->get();

    require(sectionNames(config) == (std::set<std::string>{"default", "alt_names"}));
    require(sectionEntries(config, "default") ==
            (Entries{{"authorityKeyIdentifier", "keyid,issuer"},
                     {"basicConstraints", "CA:FALSE"},
                     {"keyUsage", "digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment"},
                     {"subjectAltName", "@alt_names"}}));
    Entries lines;
    for (size_t i = 0; i < hosts.names.size(); ++i)
        lines.emplace_back("DNS." + std::to_string(i + 1), hosts.names[i]);
    for (size_t i = 0; i < hosts.addresses.size(); ++i)
        lines.emplace_back("IP." + std::to_string(i + 1), kelvo::addressWithoutLeadingZeros(hosts.addresses[i]));
    require(sectionEntries(config, "alt_names") == lines);

    if (prepared) checkApplied(prepared->get(), hosts);
    ERR_clear_error();
    return 0;
}
