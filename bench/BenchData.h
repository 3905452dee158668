#pragma once
#include <cstdlib>
#include <string>

// Shared data folder: $LQ_DATA_DIR, else ../shared/data beside the source tree.
inline std::string dataFolder()
{
    if (const char* dir = std::getenv("LQ_DATA_DIR"))
        return dir;
    return LQ_DEFAULT_DATA_DIR;
}
