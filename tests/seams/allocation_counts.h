// What the two allocation-failure seams share: the request that names the
// allocation to fail ("phase:N" in an environment variable), and the report
// of each phase's count. C library only: the seams run where operator new
// and the crypto library's allocator are the ones being counted.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvo::test {

// Sets phase and number from variable when it names one of the phases.
inline void readAllocationRequest(const char* variable, const char* const names[], int count, int& phase,
                                  unsigned long& number) {
    const char* request = std::getenv(variable);
    if (request == nullptr) return;
    for (int candidate = 0; candidate < count; ++candidate) {
        const std::size_t length = std::strlen(names[candidate]);
        if (std::strncmp(request, names[candidate], length) == 0 && request[length] == ':') {
            phase = candidate;
            number = std::strtoul(request + length + 1, nullptr, 10);
        }
    }
}

// Writes "name count" per phase and "reached 0|1" to the file variable names.
inline void writeAllocationCounts(const char* variable, const char* const names[], const unsigned long counts[],
                                  int count, bool reached) {
    const char* path = std::getenv(variable);
    if (path == nullptr) return;
    std::FILE* report = std::fopen(path, "w");
    if (report == nullptr) return;
    for (int phase = 0; phase < count; ++phase) std::fprintf(report, "%s %lu\n", names[phase], counts[phase]);
    std::fprintf(report, "reached %d\n", reached ? 1 : 0);
    std::fclose(report);
}

}  // namespace kelvo::test
