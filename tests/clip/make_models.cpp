// Writes synthetic model files (tracker model, connectivity, triangulation
// under their default names) for the JNI and window tests and for trying
// brovik by hand.
// Usage: lq_make_models KIND DIR [KIND DIR ...], KIND "synthetic" (the tiny
// cascade finds high-contrast blocks) or "blind" (it finds nothing).

#include "SyntheticTracker.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s KIND DIR [KIND DIR ...]\n", argv[0]);
        return 2;
    }
    try {
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string kind = argv[i];
            SyntheticTrackerOptions options;
            if (kind == "blind") {
                options.cascade = blindHaarCascade();
            } else if (kind != "synthetic") {
                std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
                return 2;
            }
            writeSyntheticModelFiles(argv[i + 1], options);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
