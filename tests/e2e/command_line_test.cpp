// The argument walk as a user meets it: help, rejected arguments, and how
// the accepted options shape a successful run's console text, files and
// certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "certificate_profile.h"
#include "tests/support/console_text.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

constexpr int kRejectedArgument = -1;

struct UsageCase {
    std::vector<std::string> args;
    std::string programName;  // argv[0] as invoked: the usage text names it so
    bool help;
    std::string rejected;  // the argument named as invalid
};

// The walk ends before the run on a help request or at the first argument
// it rejects: the usage text (after the rejected argument's line) on
// standard output, nothing on standard error, status 0 or that of -1, and
// no file touched.
TEST(Usage, HelpAndRejectedArgumentsPrintTheUsageAndTouchNoFile) {
    const UsageCase cases[] = {
        {{"-h"}, "kelvo_certificates", true, ""},
        {{"-help"}, "./tools/kelvo_certificates", true, ""},
        {{"-help"}, "C:\\Tools\\kelvo certificates.exe", true, ""},
        // Nothing after a help request is examined.
        {{"-h", "-x"}, "kelvo_certificates", true, ""},
        {{"-h", "-bogus"}, "./tool", true, ""},
        {{"-host", "a", "-help", "-cert"}, "kelvo_certificates", true, ""},
        {{"-x"}, "kelvo_certificates", false, "-x"},
        {{"-x", "-h"}, "/opt/kelvo/kelvo_certificates", false, "-x"},
        // A value option without its value.
        {{"-cert"}, "kelvo_certificates", false, "-cert"},
        {{"-host", "a", "-key"}, "kelvo_certificates", false, "-key"},
        {{"-H"}, "kelvo_certificates", false, "-H"},
        {{"--help"}, "kelvo_certificates", false, "--help"},
        {{"-cert=c.pem"}, "kelvo_certificates", false, "-cert=c.pem"},
        {{"-cert=x"}, "./tool", false, "-cert=x"},
        // A value where an option belongs.
        {{"-host", "a", "srv01"}, "kelvo_certificates", false, "srv01"},
        {{"-host", "a", "plain"}, "./tool", false, "plain"},
        {{""}, "kelvo_certificates", false, ""},
    };
    Workspace workspace;
    writeFile(workspace.work() / kDefaultCertificateFile, "existing certificate\n");
    writeFile(workspace.work() / kDefaultKeyFile, "existing key\n");
    const TreeSnapshot before = snapshotTree(workspace.work());

    for (const UsageCase& row : cases) {
        std::string trace = row.programName;
        for (const std::string& arg : row.args) trace += " [" + arg + "]";
        SCOPED_TRACE(trace);
        ProcessRequest request = workspace.request(row.args);
        request.argv0 = row.programName;
        const ProcessResult result = runProcess(request);

        if (row.help) {
            EXPECT_EQ(result.out, usageText(row.programName));
            EXPECT_EQ(result.exitStatus, 0) << result.describe();
        } else {
            EXPECT_EQ(result.out, rejectedText(row.rejected, row.programName));
            EXPECT_EQ(result.exitStatus, exitStatusOf(kRejectedArgument)) << result.describe();
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(describeChanges(before, snapshotTree(workspace.work())), "");
    }
}

struct WalkCase {
    std::vector<std::string> args;
    std::string commonNameSuffix;
    std::vector<std::string> hosts;  // as the progress line lists them
    std::string subjectAltNames;
    std::string certificateFile;
    std::string keyFile;
    bool keyProtected = false;
};

// Each accepted form of the command line, run to the end: the console text
// is exact, the certificate names what the options gave, and the working
// directory ends up holding the two named files and nothing else.
TEST(ArgumentWalk, AcceptedOptionsShapeTheIssuedCertificate) {
    const std::string crt = kDefaultCertificateFile;
    const std::string key = kDefaultKeyFile;
    const WalkCase cases[] = {
        {{"-host", "srv01", "-host", "localhost", "-host", "127.0.0.1", "-host", "127.0.0.2"},
         "srv01",
         {"srv01", "localhost", "127.0.0.1", "127.0.0.2"},
         "DNS:srv01, DNS:localhost, IP Address:127.0.0.1, IP Address:127.0.0.2",
         crt,
         key},
        // "-cert" takes the next argument as its value whatever it looks like.
        {{"-cert", "-key", "-host", "a"}, "a", {"a"}, "DNS:a", "-key", key},
        {{"-issuer", "-h", "-host", "a"}, "-h", {"a"}, "DNS:a", crt, key},
        // Repeats are dropped ignoring case; the first spelling stays.
        {{"-host", "Srv01", "-host", "SRV01", "-host", "10.0.0.1", "-host", "srv01", "-host", "10.0.0.1"},
         "Srv01",
         {"Srv01", "10.0.0.1"},
         "DNS:Srv01, IP Address:10.0.0.1",
         crt,
         key},
        // Both ends of the alphabet fold too.
        {{"-host", "ZED.example", "-host", "alpha", "-host", "zed.example", "-host", "ALPHA"},
         "ZED.example",
         {"ZED.example", "alpha"},
         "DNS:ZED.example, DNS:alpha",
         crt,
         key},
        {{"-host", "a,b"}, "a,b", {"a,b"}, "DNS:a,b", crt, key},
        {{"-passwd", "", "-host", "a"}, "a", {"a"}, "DNS:a", crt, key, false},
        {{"-passwd", "s3cret", "-host", "a"}, "a", {"a"}, "DNS:a", crt, key, true},
        // Names come before addresses, whatever the command-line order.
        {{"-issuer", "", "-host", "10.0.0.1", "-host", "b"},
         "b",
         {"b", "10.0.0.1"},
         "DNS:b, IP Address:10.0.0.1",
         crt,
         key},
        {{"-issuer", "web01", "-host", "a"}, "web01", {"a"}, "DNS:a", crt, key},
        {{"-host", "10.0.0.1", "-host", "10.0.0.2"},
         "10.0.0.1",
         {"10.0.0.1", "10.0.0.2"},
         "IP Address:10.0.0.1, IP Address:10.0.0.2",
         crt,
         key},
        // Leading zeros: shown as given, certified as the address they
        // name, the same on every library version.
        {{"-host", "192.168.000.001", "-host", "010.0.0.1"},
         "192.168.000.001",
         {"192.168.000.001", "010.0.0.1"},
         "IP Address:192.168.0.1, IP Address:10.0.0.1",
         crt,
         key},
        {{"-key", "k1.pem", "-cert", "c1.crt", "-key", "k2.pem", "-cert", "c2.crt", "-host", "a"},
         "a",
         {"a"},
         "DNS:a",
         "c2.crt",
         "k2.pem"},
        // Characters the extension configuration treats specially, and an
        // IPv6 text, which counts as a name.
        {{"-host", "we\"ird\\name#1$x", "-host", "::1"},
         "we\"ird\\name#1$x",
         {"we\"ird\\name#1$x", "::1"},
         "DNS:we\"ird\\name#1$x, DNS:::1",
         crt,
         key},
        // A value cannot add entries or expand variables of the extension
        // configuration: it is listed as one name, unchanged.
        {{"-host", "evil\nIP.9 = 10.9.9.9", "-host", "$ENV::HOME"},
         "evil\nIP.9 = 10.9.9.9",
         {"evil\nIP.9 = 10.9.9.9", "$ENV::HOME"},
         "DNS:evil\nIP.9 = 10.9.9.9, DNS:$ENV::HOME",
         crt,
         key},
    };
    for (const WalkCase& row : cases) {
        std::string trace;
        for (const std::string& arg : row.args) trace += " [" + arg + "]";
        SCOPED_TRACE(trace);
        Workspace workspace;
        const ProcessResult result = workspace.run(row.args);

        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.out,
                  successText(commonNameOf(row.commonNameSuffix), row.certificateFile, row.keyFile));
        EXPECT_EQ(result.err, hostsText(row.hosts));
        const TreeSnapshot files = snapshotTree(workspace.work());
        std::vector<std::string> names;
        for (const auto& entry : files) names.push_back(entry.first);
        EXPECT_EQ(names, (row.certificateFile < row.keyFile
                              ? std::vector<std::string>{row.certificateFile, row.keyFile}
                              : std::vector<std::string>{row.keyFile, row.certificateFile}));

        const CertificateProfile profile = readCertificateProfile(workspace.work() / row.certificateFile);
        EXPECT_EQ(profile.subjectAltNames, row.subjectAltNames);
        ASSERT_FALSE(profile.subject.empty());
        EXPECT_EQ(profile.subject.back(),
                  (NameEntry{"commonName", commonNameOf(row.commonNameSuffix)}));
        const std::string keyText = files.count(row.keyFile) ? files.at(row.keyFile) : "";
        EXPECT_EQ(keyText.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, row.keyProtected);
    }
}

bool isIPv4(const std::string& host) {
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// Without -host the program certifies the machine: its host name first,
// "localhost" among the names, "127.0.0.1" as the last address, and the
// certificate lists exactly what the progress line announced.
TEST(ArgumentWalk, NoHostCertifiesTheLocalMachine) {
    Workspace workspace;
    const ProcessResult result = workspace.run({});
    ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;

    const std::string prefix = "\nAdding hosts:";
    ASSERT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    ASSERT_EQ(result.err.back(), '\n');
    std::vector<std::string> names, addresses;
    const std::string listed = result.err.substr(prefix.size(), result.err.size() - prefix.size() - 1);
    for (size_t at = 0; at < listed.size();) {
        ASSERT_EQ(listed[at], ' ') << result.err;
        const size_t end = std::min(listed.find(' ', at + 1), listed.size());
        const std::string host = listed.substr(at + 1, end - at - 1);
        (isIPv4(host) ? addresses : names).push_back(host);
        at = end;
    }
    char hostName[256] = {};
    ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), hostName);
    EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.back(), "127.0.0.1");

    EXPECT_EQ(result.out, successText(commonNameOf(names.front())));
    std::string altNames;
    for (const std::string& name : names) altNames += (altNames.empty() ? "" : ", ") + ("DNS:" + name);
    for (const std::string& address : addresses) altNames += ", IP Address:" + address;
    EXPECT_EQ(readCertificateProfile(workspace.work() / kDefaultCertificateFile).subjectAltNames, altNames);
}

}  // namespace
}  // namespace kelvo::e2e
