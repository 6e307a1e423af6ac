/*
 * Turns host names and addresses into a parsed extension configuration that has been tried once
 * before use. The names are converted to DNS form first, then written with the addresses as
 * numbered, quoted lines after the fixed template. The text is parsed from a memory BIO, and its
 * extensions are built without a certificate. A failure at any step comes back as a Problem and no
 * configuration is returned.
 */
#include "issue/extension_config.h"

#include <climits>

#include <openssl/x509v3.h>

#include "hosts/dns_name.h"
#include "hosts/host_list.h"

namespace kelvo {

namespace {

// Every issued certificate's extensions: the CA's key identifier, not a CA
// itself, the key usages of a TLS server or client, and every host in
// subjectAltName, whose lines buildExtensionConfig appends after the last.
constexpr std::string_view kExtensionTemplate = R"(authorityKeyIdentifier=keyid,issuer
basicConstraints=CA:FALSE
keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
subjectAltName = @alt_names

[alt_names]
)";

// How parse errors name the text.
constexpr const char* kConfigName = "v3";

// Numbers the keys because a repeated key in a section would replace the earlier value: hosts a
// and b of kind DNS give DNS.1 = "a" and DNS.2 = "b". An empty list adds nothing.
void appendHostLines(std::string& text, const char* kind, const std::vector<std::string>& hosts) {
    size_t counter = 0;
    for (const std::string& host : hosts) {
        text += kind;
        text += '.';
        text += std::to_string(++counter);
        text += " = ";
        text += quoteConfigValue(host);
        text += '\n';
    }
}

}  // namespace

Outcome<ConfPtr> loadExtensionConfig(const std::string& text) {
    ConfPtr config(NCONF_new(NCONF_default()));
    if (!config) return Problem(failure::kGetExtensionConfig);
    // BIO_write takes its length as an int, so a longer text is refused before the casts below
    // could change its size.
    if (text.size() > INT_MAX) return Problem(failure::kWriteConfigStream);
    BioPtr stream(BIO_new(BIO_s_mem()));
    if (!stream) return Problem(failure::kGetConfigStream);
    if (BIO_write(stream.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return Problem(failure::kWriteConfigStream, FailureDetail::libraryErrors());
    long errorLine = -1;
    if (NCONF_load_bio(config.get(), stream.get(), &errorLine) <= 0) {
        // Only a positive line number goes into the message; otherwise the message names the
        // configuration alone.
        return Problem(failure::kLoadConfig,
                       FailureDetail::line(errorLine > 0 ? "error on line " + std::to_string(errorLine) +
                                                               " of config file '" + kConfigName + "'"
                                                         : std::string("error loading the config file '") +
                                                               kConfigName + "'"));
    }
    return config;
}

// For example, a"b becomes "a\"b", while a and b parted by a line feed become "a"\n"b", with the
// escape between two quoted pieces. An empty value gives a bare pair of quotes.
std::string quoteConfigValue(std::string_view value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '"';
    for (char c : value) {
        switch (c) {
            // A line break cannot stand inside quotes: close them, write the
            // escape, and open them again.
            case '\n': quoted += "\"\\n\""; break;
            case '\r': quoted += "\"\\r\""; break;
            case '"':
            case '\\':
                quoted += '\\';
                quoted += c;
                break;
            default: quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string addressWithoutLeadingZeros(std::string_view address) {
    std::string plain;
    for (;;) {
        const size_t dot = address.find('.');
        std::string_view number = address.substr(0, dot);
        // A zero is dropped only while another digit follows it, so 010 becomes 10 and 000 becomes
        // 0, never an empty number.
        while (number.size() > 1 && number[0] == '0' && number[1] >= '0' && number[1] <= '9')
            number.remove_prefix(1);
        plain += number;
        // Must return before the prefix is removed: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would not end.
        if (dot == std::string_view::npos) return plain;
        plain += '.';
        address.remove_prefix(dot + 1);
    }
}

std::string buildExtensionConfig(const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses) {
    std::string text(kExtensionTemplate);
    appendHostLines(text, "DNS", names);
    std::vector<std::string> plainAddresses;
    plainAddresses.reserve(addresses.size());
    for (const std::string& address : addresses) plainAddresses.push_back(addressWithoutLeadingZeros(address));
    appendHostLines(text, "IP", plainAddresses);
    return text;
}

Outcome<std::vector<std::string>> convertHostNames(const std::vector<std::string>& names) {
    std::vector<std::string> dnsNames;
    dnsNames.reserve(names.size());
    for (const std::string& name : names) {
        Outcome<std::string> dnsName = toDnsName(name);
        // The conversion is all or nothing: the first refused name discards those already
        // converted.
        if (!dnsName) return std::move(dnsName.error());
        dnsNames.push_back(std::move(*dnsName));
    }
    return dnsNames;
}

Outcome<ConfPtr> prepareExtensionConfig(const HostLists& hosts, const std::vector<std::string>& dnsNames) {
    Outcome<ConfPtr> config = loadExtensionConfig(buildExtensionConfig(dnsNames, hosts.addresses));
    if (!config) return config;

    // Builds every extension once without a certificate, so a faulty text is
    // reported before any CA material is read.
    X509V3_CTX context;
    // CTX_TEST lets authorityKeyIdentifier be processed without the issuer certificate it
    // otherwise needs.
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, CTX_TEST);
    X509V3_set_nconf(&context, config->get());
    // The template's first lines stand under no heading, so the parser files them in the "default"
    // section that kExtensionSection names. With a null certificate, the extensions are built and
    // then dropped.
    if (X509V3_EXT_add_nconf(config->get(), &context, kExtensionSection, nullptr) != 1) {
        return Problem(failure::kLoadExtensionSection,
                       FailureDetail::line(std::string("Error loading extension section ") + kExtensionSection)
                           .withLibraryErrors());
    }
    return config;
}

}  // namespace kelvo
