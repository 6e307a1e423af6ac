/*
 * Checks how the CA settings text is parsed, how the file holding it is read and where that file
 * is looked for. Most cases go through refusal(), which turns a result into the bare reason for
 * its failure, or into an empty string on success. One comparison therefore covers both outcomes,
 * and the parsed values are looked at only after it has shown that there are some.
 */
#include "ca/ca_settings.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

constexpr const char* kFileName = "ca.conf";

// Why the settings were refused, after the file's name; "" when they were
// read. Every refusal is the settings' failure, -37.
std::string refusal(const Outcome<CaSettings>& settings, const std::string& fileName = kFileName) {
    // Must come first: the code below takes the error out of the result, and a successful one has
    // none.
    if (settings) return "";
    // Compares addresses, so it has to be this very failure object and not one that merely has
    // equal contents.
    EXPECT_EQ(&settings.error().failure(), &failure::kGetCaCertificate);
    const std::string prefix = "error reading CA settings file '" + fileName + "': ";
    const std::string& line = settings.error().detail().lines;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.back(), '\n');
    // Cuts off the prefix and the final line break, which is the extra 1 in the length. What
    // remains is the reason alone, as the tables spell it.
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
}

// Blanks around names and values are dropped, while those inside a value stay, and only the first
// "=" separates: "a=b c" comes back whole. The order of the entries doesn't matter, and an entry
// with nothing after "=" is present but empty, which differs from a missing one.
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
        const auto settings = parseCaSettings(c.text, kFileName);
        // Stops the test on a refusal, because the lines below dereference the result.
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
        {"ca_certificate = A\nca_key = B\n",
         "line 2: unknown name 'ca_key' (the names are ca_certificate and ca_private_key)"},
        // Only the file's first bytes may be a byte order mark; such a name is not quoted.
        {"ca_certificate = A\n\xEF\xBB\xBF" "ca_private_key = B\n",
         "line 2: unknown name (the names are ca_certificate and ca_private_key)"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "ca_certificate = A\n",
         "line 1: unknown name (the names are ca_certificate and ca_private_key)"},
        // Text that may be a value's is never quoted as a name.
        {"secret key material = x\n", "line 1: unknown name (the names are ca_certificate and ca_private_key)"},
        // base64 wrapped over lines: a line of base64 alone after an entry,
        // padded or not; before any entry it is only a line without a name.
        {"ca_certificate = TUlJQg\nLS0tLS1CRUdJTg==\n",
         "line 2: a value must be one line (base64 wrapped over several lines? make it with base64 -w0)"},
        {"ca_certificate = TUlJQg\n# note\n\nLS0tLS1CRUdJTg\n",
         "line 4: a value must be one line (base64 wrapped over several lines? make it with base64 -w0)"},
        {"LS0tLS1CRUdJTg\nca_certificate = A\n", "line 1: expected name = value"},
        {"ca_certificate = A\n-----BEGIN CERTIFICATE-----\n", "line 2: expected name = value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(parseCaSettings(c.text, kFileName)), c.problem);
    }
}

// A missing entry is no parse error; it is left unset for the caller to judge.
TEST(ParseCaSettings, LeavesAMissingEntryUnset) {
    const auto settings = parseCaSettings("# only the certificate\nca_certificate = QUJD\n", kFileName);
    ASSERT_EQ(refusal(settings), "");
    EXPECT_TRUE(settings->caCertificateText.has_value());
    EXPECT_FALSE(settings->caPrivateKeyText.has_value());
}

TEST(ReadCaSettingsFile, ReadsARealFileAndReportsAMissingOne) {
    const std::string path = ::testing::TempDir() + "ca_settings_test.conf";
    // Binary mode keeps the CRLF line ends exactly as written on every platform.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("ca_certificate = QUJD\r\nca_private_key = REVG\r\n", file);
    std::fclose(file);
    const auto settings = readCaSettingsFile(path);
    ASSERT_EQ(refusal(settings, path), "");
    EXPECT_EQ(settings->caPrivateKeyText, std::optional<SecureText>("REVG"));
    std::remove(path.c_str());

    // The same path again, now that the file has been removed.
    EXPECT_EQ(refusal(readCaSettingsFile(path), path), "No such file or directory");
    // An empty path stands for a program directory that couldn't be found, and has its own
    // message.
    EXPECT_EQ(refusal(readCaSettingsFile(""), ""), "the program's own directory cannot be determined");
}

// A link to the settings file is followed; the size limit counts the file's
// bytes, the last one included.
TEST(ReadCaSettingsFile, FollowsALinkAndTakesExactlyOneMebibyte) {
    const std::filesystem::path folder = ::testing::TempDir() + "ca_settings_limit";
    // Clears what an interrupted earlier run may have left, since an existing link would make the
    // creation below fail.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "real.conf").string();
    const std::string link = (folder / "link.conf").string();
    std::string text = "ca_certificate = QUJD\nca_private_key = REVG\n#";
    // The text so far has 45 bytes, so 1048531 are appended to reach 1048576. They extend a
    // comment, which leaves both entries readable.
    text.append(1024 * 1024 - text.size(), '#');
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before it is read.
    std::ofstream(file, std::ios::binary) << text;
    std::error_code linkError;
    // The target is relative to the link's own folder. The error is collected, not thrown, because
    // creating links may not be permitted; the link row then uses the file itself.
    std::filesystem::create_symlink("real.conf", link, linkError);
    const struct {
        const char* what;
        std::string path;
        const char* problem;
    } cases[] = {
        {"1 MiB", file, ""},
        {"through a link", linkError ? file : link, ""},
        {"1 MiB and one byte", "", "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty path marks the row that first grows the file by one byte. It has to stay last,
        // as the rows before it need the file at exactly the limit.
        if (c.path.empty()) std::ofstream(file, std::ios::binary | std::ios::app) << "#";
        const std::string path = c.path.empty() ? file : c.path;
        const auto settings = readCaSettingsFile(path);
        EXPECT_EQ(refusal(settings, path), c.problem);
        if (settings) EXPECT_EQ(settings->caPrivateKeyText, std::optional<SecureText>("REVG"));
    }
    std::filesystem::remove_all(folder);
}

TEST(CaSettingsPath, LiesBesideTheRunningExecutable) {
    const std::string path = caSettingsPath();
    const std::string name = kCaSettingsFileName;
    // Guards the subtraction below, which would wrap around if the path were shorter than the
    // name.
    ASSERT_GT(path.size(), name.size());
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
    // absolute: never relative to the current directory
#ifdef _WIN32
    const bool driveAbsolute = path.size() > 3 && path[1] == ':' && path[2] == '\\';
    // A network path starts with two backslashes and has no drive letter, but is absolute too.
    const bool uncPath = path.compare(0, 2, "\\\\") == 0;
    EXPECT_TRUE(driveAbsolute || uncPath) << path;
#else
    EXPECT_EQ(path.front(), '/');
#endif
}

}  // namespace
}  // namespace kelvo
