#include "issue/validity.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

constexpr int64_t kDay = 86400;

TEST(ValidityDaysAt, CountsLocalDaysToTheExpiryDay) {
    const int64_t may2nd2020 = 18384 * kDay;  // 2020-05-02 00:00:00 UTC
    const struct {
        const char* what;
        int64_t now;
        int64_t offset;
        int32_t days;
    } cases[] = {
        {"reference day, UTC", may2nd2020, 0, 29338},
        {"last second before it", may2nd2020 - 1, 0, 29339},
        {"UTC-3 still on the day before", may2nd2020 + 3 * 3600 - 1, 10800, 29339},
        {"UTC-3 at its local midnight", may2nd2020 + 3 * 3600, 10800, 29338},
        {"UTC+14 already on the next day", may2nd2020 - 14 * 3600, -50400, 29338},
        {"expiry day itself", 47722 * kDay + 12 * 3600, 0, 0},
        {"day after expiry", 47723 * kDay, 0, -1},
        {"1970-01-01", 0, 0, 47722},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validityDaysAt(c.now, c.offset), c.days);
    }
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

class ComputeValidityDays : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* current = std::getenv("TZ");
        saved_ = current ? std::optional<std::string>(current) : std::nullopt;
        setZone(GetParam());
    }
    void TearDown() override { setZone(saved_ ? saved_->c_str() : nullptr); }

    // nullptr: no TZ, the system's own zone (also "" on Windows).
    static void setZone(const char* zone) {
#ifdef _WIN32
        _putenv_s("TZ", zone ? zone : "");  // an empty value removes it
        _tzset();
#else
        if (zone) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
#endif
    }
    std::optional<std::string> saved_;
};

// Whatever the zone and its daylight saving state, the count reaches the
// local calendar day 2100-08-29 from today's local date.
int64_t localToday() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    EXPECT_EQ(_localtime64_s(&local, &now), 0);
#else
    EXPECT_NE(localtime_r(&now, &local), nullptr);
#endif
    return daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

TEST_P(ComputeValidityDays, ReachesTheExpiryFromTodaysLocalDate) {
    const int64_t expiry = daysFromCivil(2100, 8, 29);
    const int64_t before = localToday();
    const int32_t days = computeValidityDays();
    const int64_t after = localToday();  // differs only across local midnight
    EXPECT_TRUE(days == expiry - before || days == expiry - after)
        << days << " days; expected " << expiry - before;
}

#ifdef _WIN32
// The C runtime knows only "name, hours west, daylight name" zones (with the
// US daylight-saving rules) and otherwise the system's zone ("").
INSTANTIATE_TEST_SUITE_P(Zones, ComputeValidityDays,
                         ::testing::Values("", "UTC0", "BRT3", "AEST-10AEDT", "CLT4CLST",
                                           "CET-1CEST", "LINT-14", "SST11", "EST5EDT"));
#else
INSTANTIATE_TEST_SUITE_P(Zones, ComputeValidityDays,
                         ::testing::Values("UTC", "America/Sao_Paulo", "Australia/Sydney",
                                           "America/Santiago", "Europe/Berlin",
                                           "Pacific/Kiritimati", "Pacific/Pago_Pago",
                                           "America/New_York"));
#endif

}  // namespace
}  // namespace kelvo
