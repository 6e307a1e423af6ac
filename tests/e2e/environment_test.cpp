// What the program takes from its environment: the local time zone decides
// the expiry day, and the crypto library's configuration file does not
// reach it at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "certificate_profile.h"
#include "tests/support/console_text.h"
#include "test_ca.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

constexpr long kSecondsPerDay = 86400;

// POSIX TZ offsets count west of Greenwich.
std::string posixOffset(long eastSeconds) {
    const long west = -eastSeconds;
    const long magnitude = std::labs(west);
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld:%02ld", west < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60, magnitude % 60);
    return text;
}

// The UTC offset, east positive, that shows localSecondsOfDay at now.
long eastOffsetShowing(std::time_t now, long localSecondsOfDay) {
    long east = (localSecondsOfDay - static_cast<long>(now % kSecondsPerDay)) % kSecondsPerDay;
    if (east < -kSecondsPerDay / 2) east += kSecondsPerDay;
    if (east >= kSecondsPerDay / 2) east -= kSecondsPerDay;
    return east;
}

// Switches this process to a time zone for as long as it lives.
class ZoneScope {
public:
    explicit ZoneScope(const std::string& zone) {
        if (const char* current = std::getenv("TZ")) saved_ = current;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ZoneScope() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::tm local(std::time_t when) const {
        std::tm broken{};
        localtime_r(&when, &broken);
        return broken;
    }

private:
    std::optional<std::string> saved_;
};

long dayNumber(int year, int month, int day) {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    return static_cast<long>(timegm(&date) / kSecondsPerDay);
}

struct ZoneCase {
    std::string zone;
    long expectedEastOffset;   // now; checked first: an unknown zone silently reads as UTC
    bool fromDatabase = true;  // a tzdata name, not a POSIX rule
};

// The certificate expires on the local day 2100-08-29 at the time of day of
// its issue: notAfter - notBefore is a whole number of days, counted from
// the local calendar day of issue in the zone the program ran in.
TEST(ExpiryDay, CountsFromTheLocalDayOfIssueInEveryTimeZone) {
    const std::time_t now = std::time(nullptr);
    // Local time 00:10: a program that takes the day from UTC, ignores
    // daylight saving time or applies it the wrong way lands on another day.
    const long justAfterMidnight = eastOffsetShowing(now, 600);
    const auto offsetIn = [now](const std::string& zone) { return ZoneScope(zone).local(now).tm_gmtoff; };
    const std::vector<ZoneCase> cases = {
        {"UTC", 0},
        {"America/Sao_Paulo", -3 * 3600},
        {"Europe/Berlin", offsetIn("Europe/Berlin")},
        {"Australia/Sydney", offsetIn("Australia/Sydney")},
        {"Pacific/Kiritimati", 14 * 3600},
        {"Pacific/Pago_Pago", -11 * 3600},
        {"XST" + posixOffset(justAfterMidnight - 3600) + "XDT" + posixOffset(justAfterMidnight) +
             ",0/0,J365/25",
         justAfterMidnight, false},  // daylight saving time all year
        {"XST" + posixOffset(justAfterMidnight), justAfterMidnight, false},
    };
    bool sawDaylightSaving = false;
    Workspace workspace;
    int index = 0;
    for (const ZoneCase& row : cases) {
        SCOPED_TRACE("TZ=" + row.zone);
        const ZoneScope zone(row.zone);
        if (row.fromDatabase) {
            ASSERT_TRUE(fs::exists("/usr/share/zoneinfo/" + row.zone)) << "install the tzdata package";
        }
        ASSERT_EQ(zone.local(now).tm_gmtoff, row.expectedEastOffset);
        sawDaylightSaving = sawDaylightSaving || zone.local(now).tm_isdst > 0;

        const std::string certificateFile = "zone" + std::to_string(++index) + ".crt";
        ProcessRequest request = workspace.request(
            {"-host", "h", "-cert", certificateFile, "-key", "zone" + std::to_string(index) + ".pem"});
        request.environment["TZ"] = row.zone;
        const ProcessResult result = runProcess(request);
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;

        const CertificateProfile profile = readCertificateProfile(workspace.work() / certificateFile);
        const std::tm issued = zone.local(profile.notBefore);
        const long issueDay = dayNumber(issued.tm_year + 1900, issued.tm_mon + 1, issued.tm_mday);
        const long days = dayNumber(2100, 8, 29) - issueDay;
        EXPECT_NEAR(static_cast<double>(profile.notAfter - profile.notBefore),
                    static_cast<double>(days * kSecondsPerDay), 2.0)
            << "issued on local day " << issueDay << ", " << std::asctime(&issued);
        EXPECT_EQ(profile.notAfterType, "GENERALIZEDTIME");
        // Read in the same zone, notAfter falls on 2100-08-29 itself unless
        // the zone's offset then differs from the one at issue (daylight
        // saving time now but not then, or the other way round): the day
        // count is whole days, so the hour of difference may cross midnight.
        const std::tm expires = zone.local(profile.notAfter);
        if (expires.tm_gmtoff == issued.tm_gmtoff) {
            char date[16];
            std::strftime(date, sizeof date, "%Y-%m-%d", &expires);
            EXPECT_STREQ(date, "2100-08-29");
        }
    }
    EXPECT_TRUE(sawDaylightSaving) << "no case ran with daylight saving time in effect";
}

// Names a provider that does not exist and includes a file that does not
// exist: any program that lets the library load it cannot make an RSA key.
constexpr const char* kBrokenLibraryConfig =
    "openssl_conf = kelvo_broken_init\n"
    ".include /nonexistent/kelvo-e2e/missing.cnf\n"
    "\n"
    "[kelvo_broken_init]\n"
    "providers = kelvo_broken_providers\n"
    "alg_section = kelvo_broken_algorithms\n"
    "\n"
    "[kelvo_broken_providers]\n"
    "kelvo_no_such_provider = kelvo_no_such_provider_section\n"
    "\n"
    "[kelvo_no_such_provider_section]\n"
    "activate = 1\n"
    "\n"
    "[kelvo_broken_algorithms]\n"
    "default_properties = provider=kelvo_no_such_provider\n";

TEST(LibraryConfiguration, OpensslConfInTheEnvironmentChangesNothing) {
    Workspace workspace;
    workspace.configureCa(testCa().certificatePem, testCa().encryptedKeyPem);
    const fs::path config = workspace.root() / "broken-openssl.cnf";
    writeFile(config, kBrokenLibraryConfig);

    ProcessRequest tool;
    tool.program = KELVO_OPENSSL_TOOL;
    tool.args = {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"};
    tool.environment["OPENSSL_CONF"] = config.string();
    ASSERT_NE(runProcess(tool).exitStatus, 0) << "the configuration should break the library";

    ProcessRequest request = workspace.request({"-host", "a", "-passwd", "key pass"});
    request.environment["OPENSSL_CONF"] = config.string();
    request.input = std::string(kCaPassPhrase) + "\n";
    const ProcessResult result = runProcess(request);
    ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.out,
              successText(commonNameOf("a")));
    EXPECT_EQ(result.err, hostsText({"a"}) + promptLine());
    const std::string verified = openssl({"verify", "-CAfile", testCa().certificateFile().string(),
                                          (workspace.work() / kDefaultCertificateFile).string()});
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
    EXPECT_EQ(readCertificateProfile(workspace.work() / kDefaultCertificateFile).publicKeyPem,
              publicKeyOfKeyFile(workspace.work() / kDefaultKeyFile, "key pass"));
}

}  // namespace
}  // namespace kelvo::e2e
