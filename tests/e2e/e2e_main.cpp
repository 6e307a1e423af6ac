// The end-to-end test binary. Making the CA's RSA 4096 key is the slowest
// step of the suite, so it happens once: CTest runs "--make-test-ca DIR" as a
// fixture and hands DIR to every test through KELVO_E2E_CA_DIR; run by hand
// without it, the binary makes a CA of its own first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "test_ca.h"

int main(int argc, char** argv) {
    using namespace kelvo::e2e;
    if (argc == 3 && std::string(argv[1]) == "--make-test-ca") {
        try {
            makeTestCaFiles(argv[2]);
            return 0;
        } catch (const std::exception& error) {
            std::cerr << "cannot make the test CA: " << error.what() << "\n";
            return 1;
        }
    }

    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    fs::path ownCa;
    try {
        const char* shared = std::getenv("KELVO_E2E_CA_DIR");
        if (shared != nullptr && *shared != '\0') {
            setTestCa(loadTestCaFiles(shared));
        } else {
            ownCa = makeTemporaryDirectory("kelvo-e2e-ca-");
            makeTestCaFiles(ownCa);
            setTestCa(loadTestCaFiles(ownCa));
        }
    } catch (const std::exception& error) {
        std::cerr << "no test CA: " << error.what() << "\n";
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    if (!ownCa.empty()) {
        std::error_code ignored;
        fs::remove_all(ownCa, ignored);
    }
    return result;
}
