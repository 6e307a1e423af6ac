#include "issue/extension_config.h"

#include <climits>

#include <openssl/x509v3.h>

#include "report/console.h"
#include "ca/base64.h"
#include "hosts/dns_name.h"
#include "hosts/host_list.h"
#include "report/result_codes.h"

namespace kelvo {

namespace {

// Decodes to the six template lines, the last one "[alt_names]": AKI, basic
// constraints (not a CA), key usage and subjectAltName = @alt_names.
constexpr std::string_view kExtensionTemplate =
    "YXV0aG9yaXR5S2V5SWRlbnRpZmllcj1rZXlpZCxpc3N1ZXIKYmFzaWNDb25zdHJhaW50cz1DQTpGQUxTRQprZXlVc2F"
    "nZSA9IGRpZ2l0YWxTaWduYXR1cmUsIG5vblJlcHVkaWF0aW9uLCBrZXlFbmNpcGhlcm1lbnQsIGRhdGFFbmNpcGhlcm"
    "1lbnQKc3ViamVjdEFsdE5hbWUgPSBAYWx0X25hbWVzCgpbYWx0X25hbWVzXQo";

// How parse errors name the text.
constexpr const char* kConfigName = "v3";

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

void printHostProgress(const HostLists& hosts) {
    std::string line = "\nAdding hosts:";
    for (const auto* list : {&hosts.names, &hosts.addresses}) {
        for (const std::string& host : *list) {
            line += ' ';
            line += host;
        }
    }
    line += '\n';
    printProgress(line);
}

int parseConfig(const std::string& text, CONF* config) {
    if (text.size() > INT_MAX) return reportFailure(failure::kWriteConfigStream);
    BioPtr stream(BIO_new(BIO_s_mem()));
    if (!stream) return reportFailure(failure::kGetConfigStream);
    if (BIO_write(stream.get(), text.data(), static_cast<int>(text.size())) !=
        static_cast<int>(text.size()))
        return reportFailure(failure::kWriteConfigStream, FailureDetail::records());
    long errorLine = -1;
    if (NCONF_load_bio(config, stream.get(), &errorLine) <= 0) {
        return reportFailure(failure::kLoadConfig,
                             FailureDetail::line(errorLine > 0 ? "error on line " + std::to_string(errorLine) +
                                                                     " of config file '" + kConfigName + "'"
                                                               : std::string("error loading the config file '") +
                                                                     kConfigName + "'"));
    }
    return kSuccess;
}

}  // namespace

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
        while (number.size() > 1 && number[0] == '0' && number[1] >= '0' && number[1] <= '9')
            number.remove_prefix(1);
        plain += number;
        if (dot == std::string_view::npos) return plain;
        plain += '.';
        address.remove_prefix(dot + 1);
    }
}

std::string buildExtensionConfig(const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses) {
    std::string text = decodeBase64(kExtensionTemplate);
    appendHostLines(text, "DNS", names);
    std::vector<std::string> plainAddresses;
    plainAddresses.reserve(addresses.size());
    for (const std::string& address : addresses) plainAddresses.push_back(addressWithoutLeadingZeros(address));
    appendHostLines(text, "IP", plainAddresses);
    return text;
}

int convertHostNames(const std::vector<std::string>& names, std::vector<std::string>& dnsNames) {
    dnsNames.clear();
    dnsNames.reserve(names.size());
    for (const std::string& name : names) {
        std::string dnsName;
        std::string problem;
        if (!toDnsName(name, dnsName, problem)) {
            return reportFailure(failure::kHostNameWithoutALabel,
                                 FailureDetail::line("host name '" + name + "' has no A-label form: " + problem));
        }
        dnsNames.push_back(std::move(dnsName));
    }
    return kSuccess;
}

int prepareExtensionConfig(const HostLists& hosts, const std::vector<std::string>& dnsNames, ConfPtr& config) {
    config.reset(NCONF_new(NCONF_default()));
    if (!config) return reportFailure(failure::kGetExtensionConfig);
    printHostProgress(hosts);

    std::string text = buildExtensionConfig(dnsNames, hosts.addresses);
    if (const int result = parseConfig(text, config.get()); result != kSuccess) return result;

    // Builds every extension once without a certificate, so a faulty text is
    // reported before any CA material is read.
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, CTX_TEST);
    X509V3_set_nconf(&context, config.get());
    if (X509V3_EXT_add_nconf(config.get(), &context, kExtensionSection, nullptr) != 1) {
        return reportFailure(failure::kLoadExtensionSection,
                             FailureDetail::line(std::string("Error loading extension section ") + kExtensionSection)
                                 .andRecords());
    }
    return kSuccess;
}

}  // namespace kelvo
