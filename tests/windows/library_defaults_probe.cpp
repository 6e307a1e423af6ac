// Linked with the same static libcrypto as the program, this shows where the
// library looks for its configuration, engines and providers, and that files
// planted there would be loaded by a program that lets it (the control case
// of tests/windows/windows_planted_files.sh).
//   library_defaults_probe dirs     the three directories, one a line
//   library_defaults_probe config   load the default configuration file
//   library_defaults_probe lookup   look up an engine and a provider by name
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/provider.h>

namespace {
// "OPENSSLDIR: \"C:/...\"" -> C:/...
void printDirectory(int which) {
    const char* text = OpenSSL_version(which);
    const char* start = std::strchr(text, '"');
    const char* end = start != nullptr ? std::strrchr(start + 1, '"') : nullptr;
    if (start == nullptr || end == nullptr) {
        std::printf("%s\n", text);
    } else {
        std::printf("%.*s\n", static_cast<int>(end - start - 1), start + 1);
    }
}
}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "dirs";
    if (std::strcmp(mode, "dirs") == 0) {
        printDirectory(OPENSSL_DIR);
        printDirectory(OPENSSL_ENGINES_DIR);
        printDirectory(OPENSSL_MODULES_DIR);
        return 0;
    }
    if (std::strcmp(mode, "config") == 0) {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        return 0;
    }
    if (std::strcmp(mode, "lookup") == 0) {
        ENGINE* engine = ENGINE_by_id("kelvo_planted");
        if (engine != nullptr) ENGINE_free(engine);
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, "kelvo_planted");
        if (provider != nullptr) OSSL_PROVIDER_unload(provider);
        return 0;
    }
    std::fprintf(stderr, "usage: library_defaults_probe dirs|config|lookup\n");
    return 2;
}
