#include "ca/ca_settings.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Why the settings were refused; "" when they were read.
std::string refusal(const Outcome<CaSettings, std::string>& settings) { return settings ? "" : settings.error(); }

TEST(ParseCaSettings, ReadsBothEntries) {
    const struct {
        const char* what;
        const char* text;
        const char* certificate;
        const char* key;
    } cases[] = {
        {"plain", "ca_certificate=QUJD\nca_private_key=REVG\n", "QUJD", "REVG"},
        {"blanks, comments, CRLF",
         "# company CA\r\n\r\n  ca_certificate =  QUJD \r\n\t# key follows\r\nca_private_key\t=\tREVG\r\n",
         "QUJD", "REVG"},
        {"no final line break", "ca_private_key = REVG\nca_certificate = QUJD", "QUJD", "REVG"},
        {"empty value", "ca_certificate =\nca_private_key = REVG\n", "", "REVG"},
        {"value keeps its inner characters", "ca_certificate = a=b c\nca_private_key = x\n", "a=b c", "x"},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" "ca_certificate=QUJD\nca_private_key=REVG\n", "QUJD", "REVG"},
        {"byte order mark before a comment, CRLF",
         "\xEF\xBB\xBF# CA\r\nca_certificate=QUJD\r\nca_private_key=REVG\r\n", "QUJD", "REVG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto settings = parseCaSettings(c.text);
        ASSERT_EQ(refusal(settings), "");
        EXPECT_EQ(settings->caCertificateText, std::optional<std::string>(c.certificate));
        EXPECT_EQ(settings->caPrivateKeyText, std::optional<SecureText>(c.key));
    }
}

TEST(ParseCaSettings, NamesTheLineOfAProblemWithoutQuotingIt) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"ca_certificate = A\nca_certificate = B\n", "line 2: repeated name"},
        {"\n\nsecret-key-material\n", "line 3: expected name = value"},
        {"ca_certificate = A\nca_key = B\n", "line 2: unknown name"},
        // Only the file's first bytes may be a byte order mark.
        {"ca_certificate = A\n\xEF\xBB\xBF" "ca_private_key = B\n", "line 2: unknown name"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "ca_certificate = A\n", "line 1: unknown name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(parseCaSettings(c.text)), c.problem);
    }
}

TEST(ParseCaSettings, LeavesAMissingEntryUnset) {
    const auto settings = parseCaSettings("# only the certificate\nca_certificate = QUJD\n");
    ASSERT_EQ(refusal(settings), "");
    EXPECT_TRUE(settings->caCertificateText.has_value());
    EXPECT_FALSE(settings->caPrivateKeyText.has_value());
}

TEST(ReadCaSettingsFile, ReadsARealFileAndReportsAMissingOne) {
    const std::string path = ::testing::TempDir() + "ca_settings_test.conf";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("ca_certificate = QUJD\r\nca_private_key = REVG\r\n", file);
    std::fclose(file);
    const auto settings = readCaSettingsFile(path);
    ASSERT_EQ(refusal(settings), "");
    EXPECT_EQ(settings->caPrivateKeyText, std::optional<SecureText>("REVG"));
    std::remove(path.c_str());

    EXPECT_EQ(refusal(readCaSettingsFile(path)), "No such file or directory");
    EXPECT_NE(refusal(readCaSettingsFile("")), "");
}

TEST(CaSettingsPath, LiesBesideTheRunningExecutable) {
    const std::string path = caSettingsPath();
    const std::string name = kCaSettingsFileName;
    ASSERT_GT(path.size(), name.size());
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
    // absolute: never relative to the current directory
#ifdef _WIN32
    const bool driveAbsolute = path.size() > 3 && path[1] == ':' && path[2] == '\\';
    const bool uncPath = path.compare(0, 2, "\\\\") == 0;
    EXPECT_TRUE(driveAbsolute || uncPath) << path;
#else
    EXPECT_EQ(path.front(), '/');
#endif
}

}  // namespace
}  // namespace kelvo
