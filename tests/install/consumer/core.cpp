// Builds with Lindquaver::lindquaver alone: the public header and what it
// needs (OpenCV's core). Tracks a frame of its own making: core-consumer MODEL_DIR.

#include <lindquaver/Tracker.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    lindquaver::Tracker tracker;
    std::string error;
    if (argc != 2 || !tracker.load(lindquaver::ModelFiles::inDirectory(argv[1]), &error)) {
        std::fprintf(stderr, "usage: core-consumer MODEL_DIR (%s)\n", error.c_str());
        return 2;
    }
    const cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(128));
    const lindquaver::TrackedFrame& result = tracker.track(grey);
    std::printf("a grey frame: %s\n", result.tracked ? "tracked" : "not tracked");
    return result.frameNumber == 0 && !result.tracked ? 0 : 1;
}
