#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// Index of the first argument equal to name, or 0 when there is none.
int findOption(int argc, const char* const* argv, const char* name)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], name) == 0)
            return i;
    return 0;
}

// The argument after the first occurrence of name, or nullptr when the
// option is absent or is the last argument.
const char* optionValue(int argc, const char* const* argv, const char* name)
{
    const int at = findOption(argc, argv, name);
    if (at == 0 || at + 1 >= argc || argv[at + 1] == nullptr)
        return nullptr;
    return argv[at + 1];
}

} // namespace

void printUsage()
{
    std::cout << "Brovik: face landmark tracking with Lindquaver" << std::endl
              << "Performs automatic face tracking" << std::endl
              << std::endl
              << "#" << std::endl
              << "# usage: ./brovik [options]" << std::endl
              << "#" << std::endl
              << std::endl
              << "Arguments:" << std::endl
              << "-m <string> -> Tracker model (default: ./lib/face2.tracker.data)" << std::endl
              << "-c <string> -> Connectivity (default: ./lib/face.con.data)" << std::endl
              << "-t <string> -> Triangulation (default: ./lib/face.tri.data)" << std::endl
              << "-s <double> -> Image scaling (default: 1)" << std::endl
              << "-d <int>    -> Frames/detections (default: -1)" << std::endl
              << "-n <int>    -> Camera number (default: 0)" << std::endl
              << "--nodisplay -> Do not display the camera and the model" << std::endl
              << "--check     -> Check for failure" << std::endl
              << "--video <string>     -> Read frames from a video file instead of the camera (default: none)"
              << std::endl
              << "--landmarks <string> -> Write the landmarks of every frame to a CSV file (default: none)"
              << std::endl
              << "--detector <string>  -> Face detector: hog, or cascade for the model's own cascade alone (default: hog)"
              << std::endl;
}

int parseOptions(int argc, const char* const* argv, RunOptions& options)
{
    options = RunOptions();
    if (findOption(argc, argv, "-?") != 0 || findOption(argc, argv, "--help") != 0) {
        printUsage();
        return -1;
    }
    if (findOption(argc, argv, "--check") != 0)
        options.checkFailure = true;
    if (findOption(argc, argv, "--nodisplay") != 0)
        options.showDisplay = false;
    if (const char* v = optionValue(argc, argv, "-n"))
        options.cameraNumber = std::atoi(v);
    if (const char* v = optionValue(argc, argv, "-s"))
        options.imageScale = std::atof(v);
    if (const char* v = optionValue(argc, argv, "-d"))
        options.framesPerDetection = std::atoi(v);
    if (const char* v = optionValue(argc, argv, "-m"))
        options.modelPath = v;
    if (const char* v = optionValue(argc, argv, "-c"))
        options.connectivityPath = v;
    if (const char* v = optionValue(argc, argv, "-t"))
        options.triangulationPath = v;
    if (const char* v = optionValue(argc, argv, "--video"))
        options.videoPath = v;
    if (const char* v = optionValue(argc, argv, "--landmarks"))
        options.landmarksPath = v;
    if (const char* v = optionValue(argc, argv, "--detector"))
        options.detector = v;
    return 0;
}

std::string checkOptions(const RunOptions& options)
{
    // atof gives 0 for text that is no number, so this also rejects "-s abc";
    // the negated test rejects NaN as well.
    if (!(options.imageScale > 0.0) || !std::isfinite(options.imageScale))
        return "Image scaling (-s) must be a number above 0.";
    if (options.videoPath.empty() && options.cameraNumber < 0)
        return "Camera number (-n) must be 0 or above.";
    if (!options.detector.empty() && options.detector != "hog" && options.detector != "cascade")
        return "Face detector (--detector) must be hog or cascade.";
    return std::string();
}
