/*
 * Prepares the process for a fuzz target and turns inputs into files: initialize either writes
 * seeds and exits or silences stdout, and writeScratchFile reuses one file per process,
 * overwritten by each input and removed at exit.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace fuzz {

void initialize(const std::function<void(const std::string&)>& writeSeeds)
{
    if (const char* dir = std::getenv("LQ_FUZZ_WRITE_SEEDS")) {
        if (writeSeeds)
            writeSeeds(dir);
        std::exit(0);
    }
    if (!std::getenv("LQ_FUZZ_VERBOSE"))
        std::freopen("/dev/null", "w", stdout);
}

const std::string& writeScratchFile(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/lq-fuzz-" + std::to_string(getpid()) + ".txt";
    }();
    // Registered after path is constructed, so at exit the handler runs before path is destroyed.
    static const bool cleanup = [] { return std::atexit([] { unlink(path.c_str()); }) == 0; }();
    (void)cleanup;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
    return path;
}

} // namespace fuzz
