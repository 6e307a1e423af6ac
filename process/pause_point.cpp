#include "process/interruptions.h"

#ifdef KELVO_TEST_SEAMS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kelvo {

void pauseAt(const char* point) {
    const char* wanted = std::getenv("KELVO_TEST_PAUSE_AT");
    const char* marker = std::getenv("KELVO_TEST_PAUSE_FILE");
    if (wanted == nullptr || marker == nullptr || std::strcmp(wanted, point) != 0) return;
    if (std::FILE* file = std::fopen(marker, "w")) std::fclose(file);
    std::error_code error;
    while (std::filesystem::exists(marker, error))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace kelvo
#endif
