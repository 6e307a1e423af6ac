/*
 * Checks the OpenSSL configuration text for a certificate's extensions at three depths: the exact
 * text, the entries a parser reads back from it, and the alternative names a certificate gets when
 * the library applies it. The plain tests call buildExtensionConfig directly with names and
 * addresses. The fixture's tests fill host lists, go through prepareExtensionConfig, and also look
 * at what reached the captured error channel. Both kinds end in appliedAltNames where the
 * certificate itself is the evidence.
 */
#include "issue/extension_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "hosts/host_list.h"
#include "report/console.h"
#include "tests/support/captured_error_channel.h"
#include "tests/support/certificate_names.h"
#include "tests/support/extension_text.h"
#include "tests/support/failure_line.h"

namespace kelvo {
namespace {

// Ends inside the open [alt_names] section, so the numbered lines appended to it land there. The
// keys before that header belong to section "default".
constexpr const char* kTemplate =
    "authorityKeyIdentifier=keyid,issuer\n"
    "basicConstraints=CA:FALSE\n"
    "keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment\n"
    "subjectAltName = @alt_names\n"
    "\n"
    "[alt_names]\n";

// The subject alternative names that section "default" gives a certificate.
std::vector<std::string> appliedAltNames(CONF* config) {
    X509Ptr certificate(X509_new());
    X509V3_CTX context;
    // No issuer certificate is given. CTX_TEST lets the library accept the authorityKeyIdentifier
    // line all the same, which it would otherwise refuse for want of an issuer.
    X509V3_set_ctx(&context, nullptr, certificate.get(), nullptr, nullptr, CTX_TEST);
    X509V3_set_nconf(&context, config);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a refusal the caller still gets a list to compare.
    EXPECT_EQ(X509V3_EXT_add_nconf(config, &context, kExtensionSection, certificate.get()), 1);
    return test::subjectAltNames(certificate.get());
}

TEST(ExtensionConfig, AppendsNumberedLinesToTheTemplate) {
    EXPECT_EQ(buildExtensionConfig({"srv01", "localhost"}, {"192.168.0.10", "127.0.0.1"}),
              std::string(kTemplate) +
                  "DNS.1 = \"srv01\"\nDNS.2 = \"localhost\"\n"
                  "IP.1 = \"192.168.0.10\"\nIP.2 = \"127.0.0.1\"\n");
    EXPECT_EQ(buildExtensionConfig({}, {"10.0.0.1"}), std::string(kTemplate) + "IP.1 = \"10.0.0.1\"\n");
    // The list a value comes in decides its kind, not its form: "::1" given as a name becomes a
    // DNS entry.
    EXPECT_EQ(buildExtensionConfig({"::1"}, {}), std::string(kTemplate) + "DNS.1 = \"::1\"\n");
    // Addresses lose their leading zeros, which some library versions refuse.
    EXPECT_EQ(buildExtensionConfig({}, {"192.168.000.001", "010.0.0.1", "000.00.0.100"}),
              std::string(kTemplate) + "IP.1 = \"192.168.0.1\"\nIP.2 = \"10.0.0.1\"\nIP.3 = \"0.0.0.100\"\n");
}

TEST(ExtensionConfig, ReadsEveryHostValueBackUnchanged) {
    std::string everyByte;
    // Starts at 1, since a zero byte would end the value wherever it is handled as a C string.
    for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
    const std::string values[] = {
        "plain.example",
        "hash#comment",
        "dollar$var",
        "${default::basicConstraints}",
        "$(alt_names::DNS.1)",
        "[section]",
        "quote\"inside",
        "'single'",
        "back\\slash",
        "trailing\\",
        "line\nbreak",
        "carriage\rreturn",
        "\n[evil]\nbasicConstraints=CA:TRUE",
        "  leading and trailing blanks  ",
        "\ttab\t",
        "",
        "DNS.2 = injected",
        "@alt_names",
        ".include /etc/passwd",
        everyByte,
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        // The second name stands guard behind the value: a trailing backslash or an open quote
        // that escaped its own line would swallow or change DNS.2.
        ConfPtr config = test::parseExtensionText(buildExtensionConfig({value, "after"}, {"10.0.0.1"}));
        using Entries = test::SectionEntries;
        EXPECT_EQ(test::sectionEntries(config.get(), "alt_names"),
                  (Entries{{"DNS.1", value}, {"DNS.2", "after"}, {"IP.1", "10.0.0.1"}}));
        // A value that broke out of its line could add to or override these entries, so the whole
        // section is compared, not just basicConstraints.
        EXPECT_EQ(test::sectionEntries(config.get(), "default"),
                  (Entries{{"authorityKeyIdentifier", "keyid,issuer"},
                           {"basicConstraints", "CA:FALSE"},
                           {"keyUsage", "digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment"},
                           {"subjectAltName", "@alt_names"}}));
        EXPECT_EQ(NCONF_get_section(config.get(), "evil"), nullptr);
        if (!value.empty())  // an empty dNSName is the library's to refuse
            EXPECT_EQ(appliedAltNames(config.get()),
                      (std::vector<std::string>{"DNS:" + value, "DNS:after", "IP Address:10.0.0.1"}));
    }
}

class PrepareExtensionConfig : public ::testing::Test {
protected:
    HostLists hosts_;
    test::CapturedErrorChannel errors_;
};

TEST_F(PrepareExtensionConfig, KeepsTheConfigurationAndLeavesTheHostLineToTheReporter) {
    for (const char* host : {"10.0.0.1", "srv01", "127.0.0.1", "localhost", "192.168.000.001"})
        addHost(hosts_, host);
    const auto config = prepareExtensionConfig(hosts_, hosts_.names);
    ASSERT_TRUE(config);
    // Checked before the progress line is printed, so that the text below can only come from
    // printHostProgress.
    EXPECT_EQ(errors_.text(), "");
    // The progress line shows each host as it was given, names first.
    printHostProgress(hosts_.names, hosts_.addresses);
    EXPECT_EQ(errors_.text(), "\nAdding hosts: srv01 localhost 10.0.0.1 127.0.0.1 192.168.000.001\n");
    EXPECT_EQ(appliedAltNames(config->get()),
              (std::vector<std::string>{"DNS:srv01", "DNS:localhost", "IP Address:10.0.0.1",
                                        "IP Address:127.0.0.1", "IP Address:192.168.0.1"}));
}

TEST_F(PrepareExtensionConfig, ReportsAnExtensionTheLibraryRefuses) {
    // addHost never files such a value as an address; written directly, it
    // shows that a refused value fails the stage instead of being skipped.
    hosts_.addresses.assign({"1.2.3.4.5"});
    const auto config = prepareExtensionConfig(hosts_, hosts_.names);
    ASSERT_FALSE(config);
    // Must come before the text is read: the lines checked below are expected once report() has
    // run.
    ASSERT_EQ(report(config.error()), -48);
    const std::string text = errors_.text();
    EXPECT_NE(text.find("Error loading extension section default\n"), std::string::npos);
    const std::string last = test::failureLine(failure::kLoadExtensionSection) + "\n";
    // Keeps the subtraction below from wrapping round: with a shorter text the unsigned start
    // would be huge and substr would throw.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

}  // namespace
}  // namespace kelvo
