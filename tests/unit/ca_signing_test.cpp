/*
 * Checks the signing of a leaf certificate by a CA and the drawing of serial numbers. The fixture
 * prepares an unsigned certificate with a name and a key, sign() runs the step on it and turns the
 * outcome into an exit code, and the tests then inspect the certificate or the captured error
 * text. The serial test works without the fixture.
 */
#include "ca/ca_signing.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "ca/serial.h"
#include "issue/extension_config.h"
#include "report/console.h"
#include "tests/support/captured_error_channel.h"
#include "tests/support/extension_text.h"
#include "tests/support/failure_line.h"
#include "tests/support/test_ca.h"

namespace kelvo {
namespace {

using kelvo::test::makeEcKey;
using kelvo::test::makeTestCa;
using kelvo::test::TestCa;

// Two CAs are shared by the suite, while each test gets its own leaf key, certificate,
// configuration and error capture, because signing changes the certificate.
class SignWithCa : public ::testing::Test {
protected:
    // Generating RSA keys is slow, so the CAs are made once. Tests must only read them.
    static void SetUpTestSuite() {
        ca_ = new TestCa(makeTestCa(2048, "Signing Test CA"));
        other_ = new TestCa(makeTestCa(2048, "Other CA"));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete other_;
    }

    void SetUp() override {
        leafKey_.reset(EVP_RSA_gen(2048));
        certificate_.reset(X509_new());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate_.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
        X509_set_pubkey(certificate_.get(), leafKey_.get());
        // The host and address here are the ones the first test looks up in the issued
        // certificate.
        config_ = test::parseExtensionText(buildExtensionConfig({"srv01"}, {"10.0.0.1"}));
    }

    // The code of the step's own failure after its line, as the run reports it; 0 once signed.
    int sign(EVP_PKEY* caKey, int validityDays = 100, const char* section = kExtensionSection) {
        // The CA certificate is always ca_'s own; only the key can be swapped, which is how the
        // mismatch cases arise.
        const Status problem = signWithCa(EVP_sha256(), certificate_.get(), ca_->certificate.get(), caKey,
                                          validityDays, config_.get(), section);
        return problem ? report(*problem) : kSuccess;
    }

    static TestCa* ca_;
    static TestCa* other_;
    PkeyPtr leafKey_;
    X509Ptr certificate_;
    ConfPtr config_;
    // Captures from before SetUp until the test ends, so a successful signing can be shown to have
    // written nothing.
    test::CapturedErrorChannel errors_;
};

TestCa* SignWithCa::ca_ = nullptr;
TestCa* SignWithCa::other_ = nullptr;

TEST_F(SignWithCa, IssuesAVersion3CertificateThatTheCaKeyVerifies) {
    ASSERT_EQ(sign(ca_->key.get()), kSuccess);
    X509* certificate = certificate_.get();
    EXPECT_EQ(errors_.text(), "");
    EXPECT_EQ(X509_get_version(certificate), 2);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certificate),
                            X509_get_subject_name(ca_->certificate.get())),
              0);
    EXPECT_EQ(X509_verify(certificate, ca_->key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);

    // Extensions in template order, none critical; the authority key
    // identifier is the CA's subject key identifier.
    const int expected[] = {NID_authority_key_identifier, NID_basic_constraints, NID_key_usage,
                            NID_subject_alt_name};
    // Stops here on a wrong count, since the loop would otherwise ask for extensions that don't
    // exist.
    ASSERT_EQ(X509_get_ext_count(certificate), 4);
    for (int i = 0; i < 4; ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected[i]);
        EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    }
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(certificate),
                                    X509_get0_subject_key_id(ca_->certificate.get())),
              0);
    EXPECT_EQ(X509_check_host(certificate, "srv01", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "10.0.0.1", 0), 1);
    // 0 means that the certificate can't act as a CA.
    EXPECT_EQ(X509_check_ca(certificate), 0);

    // notAfter lies validityDays days after notBefore.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)),
              1);
    EXPECT_EQ(days, 100);
    // What is left over after the whole days; up to two seconds are tolerated.
    EXPECT_LE(seconds, 2);
}

TEST_F(SignWithCa, EncodesAnEndOfValidityAfter2049AsGeneralizedTime) {
    // 30000 days are about 82 years, which passes 2049, the last year that X.509 writes as
    // UTCTime. The start lies before that limit and keeps the short form.
    ASSERT_EQ(sign(ca_->key.get(), 30000), kSuccess);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate_.get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate_.get())), V_ASN1_UTCTIME);
}

TEST_F(SignWithCa, ZeroDaysEndsTheValidityWhereItStarts) {
    ASSERT_EQ(sign(ca_->key.get(), 0), kSuccess);
    // Starting from -1 shows that the zero days were really computed and not just left over.
    int days = -1, seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate_.get()),
                             X509_get0_notAfter(certificate_.get())),
              1);
    EXPECT_EQ(days, 0);
    EXPECT_LE(seconds, 2);
}

TEST_F(SignWithCa, RefusesACaKeyThatDoesNotMatch) {
    PkeyPtr ecKey = makeEcKey();
    // One key has the right type but belongs to another CA, the other is of a different type; both
    // must end in the same failure.
    for (EVP_PKEY* key : {other_->key.get(), ecKey.get()}) {
        SCOPED_TRACE(EVP_PKEY_get0_type_name(key));
        // A fresh capture for each key, so that the comparison sees one line and not those of
        // earlier rounds.
        test::CapturedErrorChannel errors;
        EXPECT_EQ(sign(key), -106);
        EXPECT_EQ(errors.text(), test::failureLine(failure::kCaKeyMismatch) + "\n");
    }
}

// Two ways to fail with the same code: a section that the configuration doesn't have, and a key
// usage value that the library doesn't know.
TEST_F(SignWithCa, RefusesExtensionsItCannotAdd) {
    EXPECT_EQ(sign(ca_->key.get(), 100, "missing"), -112);
    EXPECT_EQ(errors_.text(), test::failureLine(failure::kAddExtensions) + "\n");

    test::CapturedErrorChannel errors;
    config_ = test::parseExtensionText("keyUsage = notAUsage\n");
    EXPECT_EQ(sign(ca_->key.get()), -112);
    EXPECT_EQ(errors.text(), test::failureLine(failure::kAddExtensions) + "\n");
}

// A 64-bit number with its top bit set lies between 2^63 and 2^64 - 1. Adding one moves the range
// to 2^63 + 1 up to 2^64, hence the strict lower and the inclusive upper comparison.
TEST(NewCaSerial, DrawsSixtyFourBitsWithTheTopBitSetPlusOne) {
    BignumPtr lowest(BN_new()), highest(BN_new());
    BN_set_bit(lowest.get(), 63);  // 2^63
    BN_set_bit(highest.get(), 64);  // 2^64
    std::string previous;
    for (int draw = 0; draw < 200; ++draw) {
        const auto drawn = newCaSerial();
        ASSERT_TRUE(drawn);
        const Asn1IntegerPtr& serial = *drawn;
        BignumPtr value(ASN1_INTEGER_to_BN(serial.get(), nullptr));
        EXPECT_GT(BN_cmp(value.get(), lowest.get()), 0);
        EXPECT_LE(BN_cmp(value.get(), highest.get()), 0);

        unsigned char* der = nullptr;
        const int length = i2d_ASN1_INTEGER(serial.get(), &der);
        ASSERT_EQ(length, 11);  // tag, length, 9 content bytes
        EXPECT_EQ(der[1], 9);
        // DER integers are signed, so a value with its top bit set needs a leading zero byte: 2^63
        // + 1 is 00 80 ... 01. Only 2^64 differs, as 01 followed by eight zero bytes, which also
        // makes nine.
        if (BN_cmp(value.get(), highest.get()) != 0) {
            EXPECT_EQ(der[2], 0x00);
            EXPECT_GE(der[3], 0x80);
        }
        const std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(length));
        // Compares neighbouring draws only; the first is held against an empty string.
        EXPECT_NE(encoded, previous);
        previous = encoded;
        // The library allocated this buffer because it was handed a null pointer, so each round
        // has to free it.
        OPENSSL_free(der);
    }
}

}  // namespace
}  // namespace kelvo
