// Test build only, in place of process/pause_point.cpp: when
// KELVO_TEST_PAUSE_AT names the point reached, the run creates the file
// named by KELVO_TEST_PAUSE_FILE and waits there until the test removes it,
// so that a test can act at a chosen moment inside the run (interrupt it,
// kill it, start another run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "process/interruptions.h"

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
