// Writes the short test clips (MJPG in AVI) that the JNI and window tests play.
// Usage: lq_make_clip OUT FRAMES WIDTH HEIGHT [OUT FRAMES WIDTH HEIGHT ...]

#include "TestClips.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 5 || (argc - 1) % 4 != 0) {
        std::fprintf(stderr, "usage: %s OUT FRAMES WIDTH HEIGHT [...]\n", argv[0]);
        return 1;
    }
    for (int i = 1; i + 3 < argc; i += 4) {
        if (!writeTestClip(argv[i], std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]))) {
            std::fprintf(stderr, "could not write %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
