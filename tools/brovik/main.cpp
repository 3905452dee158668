// brovik: the camera preview with face tracking, from the command line.
// Runs the same loop as the Java host's init and exits with its result.

#include "RunLoop.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const int result = runLoop(argc, argv);
    if (const char* text = runResultText(result))
        std::fputs(text, stdout);
    std::fflush(stdout);
    return result;
}
