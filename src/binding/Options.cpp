#include "Options.h"

#include "ImageSequence.h"
#include "NumberText.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

namespace {

// Held for each access to fallbackModelDirectory, so that one thread can set the directory while
// another builds its options.
std::mutex fallbackMutex;
std::string fallbackModelDirectory;

// Every option and what follows it. The seed's options keep their old rule
// (a missing value keeps the default, any word is a value); the options
// added since need a value that is no option name.
struct OptionSpec {
    const char* name;
    bool takesValue;
    bool needsValue;
};
constexpr OptionSpec knownOptions[] = {
    {"-?", false, false},         {"--help", false, false},     {"-m", true, false},
    {"-c", true, false},          {"-t", true, false},          {"-s", true, false},
    {"-d", true, false},          {"-n", true, false},          {"--nodisplay", false, false},
    {"--check", false, false},    {"--video", true, true},      {"--landmarks", true, true},
    {"--pose", false, false},     {"--version", false, false},  {"--detector", true, true},
    {"--faces", true, true},
};

const OptionSpec* knownOption(const char* word)
{
    if (word == nullptr)
        return nullptr;
    for (const OptionSpec& option : knownOptions)
        if (std::strcmp(option.name, word) == 0)
            return &option;
    return nullptr;
}

// Index of the first argument equal to name, or 0 when there is none.
int findOption(int argc, const char* const* argv, const char* name)
{
    // Starts at 1, which leaves 0 free to mean "not found". Values are compared like options: in
    // "-m -s 2" the "-s" is both the model path and the scaling option.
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
    // The second test catches an option at the end: with argc 3 and "-m" at index 2 there is no
    // value to take, and the caller keeps its default.
    if (at == 0 || at + 1 >= argc || argv[at + 1] == nullptr)
        return nullptr;
    return argv[at + 1];
}

// The type of field picks the int or the double conversion. A number that does not fit leaves
// field as it was and is recorded with its original text, so that the message can quote what was
// typed.
template <typename T>
void convert(const char* option, const char* text, T& field, RunOptions& options)
{
    const NumberText::Parse parse = NumberText::toNumber(text, field);
    if (parse == NumberText::Parse::OutOfRange)
        options.outOfRange.emplace_back(option, text);
}

// Whether `path` (an existing file) is one of the frames of the sequence
// named by `video`, compared by device and inode, so that a link to a frame
// under any name is found too.
bool isFrameOfSequence(const std::string& video, const std::string& path)
{
    for (const ImageSequence::Frame& frame : ImageSequence::frames(video)) {
        std::error_code compared;
        if (std::filesystem::equivalent(path, frame.path, compared) && !compared)
            return true;
    }
    return false;
}

// The input that the landmarks file would overwrite, as "the tracker model
// (-m PATH)" or "a frame of the video (--video PATTERN)", or an empty
// string. Files are compared by device and inode, so another spelling of the
// path, a symbolic or a hard link are found too; a path that does not exist
// yet is no input file.
std::string inputAtLandmarksPath(const RunOptions& options)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (options.landmarksPath.empty() || !fs::exists(options.landmarksPath, error))
        return std::string();
    const struct {
        const char* what;
        const char* option;
        const std::string& path;
    } inputs[] = {
        {"tracker model", "-m", options.modelPath},
        {"connectivity file", "-c", options.connectivityPath},
        {"triangulation file", "-t", options.triangulationPath},
        {"video", "--video", options.videoPath},
    };
    for (const auto& input : inputs) {
        if (input.path.empty())
            continue;
        if (fs::equivalent(options.landmarksPath, input.path, error) && !error)
            return std::string("the ") + input.what + " (" + input.option + " " + input.path + ")";
        error.clear();
    }
    if (!options.videoPath.empty() && isFrameOfSequence(options.videoPath, options.landmarksPath))
        return "a frame of the video (--video " + options.videoPath + ")";
    return std::string();
}

// A whole decimal number from 1 to maxFaceCount, digits only.
bool faceCountOf(const char* text, int& count)
{
    if (text == nullptr || *text == '\0')
        return false;
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = 10 * value + (*c - '0');
        if (value > maxFaceCount)
            return false;
    }
    if (value < 1)
        return false;
    count = value;
    return true;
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
              << "--pose               -> Add the head pose to the tracked rows of the landmarks file" << std::endl
              << "--version            -> Print the version and the model file's checksum" << std::endl
              << "--detector <string>  -> Face detector: hog, or cascade for the model's own cascade alone (default: hog)"
              << std::endl
              << "--faces <int>        -> Faces followed at once, 1 to " << maxFaceCount << " (default: 1)" << std::endl;
}

lindquaver::TrackerSettings::Detector detectorOf(const RunOptions& options)
{
    return options.detector == "cascade" ? lindquaver::TrackerSettings::Detector::Cascade
                                         : lindquaver::TrackerSettings::Detector::Hog;
}

void setFallbackModelDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(fallbackMutex);
    fallbackModelDirectory = directory;
}

RunOptions defaultRunOptions()
{
    RunOptions options;
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(fallbackMutex);
        // Copied out so that the lock is not held during the file system query below.
        directory = fallbackModelDirectory;
    }
    std::error_code error;
    // The default tracker model alone decides, and all three paths move together: a missing
    // connectivity file by itself does not bring in the fallback. A failed query returns false and
    // so counts as a missing model.
    if (!directory.empty() && !std::filesystem::exists(options.modelPath, error)) {
        const lindquaver::ModelFiles files = lindquaver::ModelFiles::inDirectory(directory);
        options.modelPath = files.tracker;
        options.connectivityPath = files.connectivity;
        options.triangulationPath = files.triangulation;
    }
    return options;
}

int parseOptions(int argc, const char* const* argv, RunOptions& options)
{
    options = defaultRunOptions();
    if (findOption(argc, argv, "-?") != 0 || findOption(argc, argv, "--help") != 0) {
        printUsage();
        return -1;
    }
    // An option that needs a value and has none (the last word, or another
    // option next to it) would lose what was asked for: refused.
    for (const OptionSpec& option : knownOptions) {
        const int at = option.needsValue ? findOption(argc, argv, option.name) : 0;
        if (at != 0 && (at + 1 >= argc || argv[at + 1] == nullptr || knownOption(argv[at + 1]) != nullptr)) {
            printUsage();
            std::cout << "Option " << option.name << " needs a value"
                      << (at + 1 >= argc || argv[at + 1] == nullptr ? "" : std::string(", not the option ") + argv[at + 1])
                      << "." << std::endl;
            return -1;
        }
    }
    // Words that no option takes are ignored, with a warning.
    for (int i = 1; i < argc; ++i) {
        const OptionSpec* previous = i > 1 ? knownOption(argv[i - 1]) : nullptr;
        if (argv[i] != nullptr && knownOption(argv[i]) == nullptr && (previous == nullptr || !previous->takesValue))
            std::cerr << "Argument " << argv[i] << " is ignored: no option takes it." << std::endl;
    }
    if (findOption(argc, argv, "--check") != 0)
        options.checkFailure = true;
    if (findOption(argc, argv, "--nodisplay") != 0)
        options.showDisplay = false;
    if (findOption(argc, argv, "--pose") != 0)
        options.writePose = true;
    if (findOption(argc, argv, "--version") != 0)
        options.showVersion = true;
    if (const char* v = optionValue(argc, argv, "-n"))
        convert("-n", v, options.cameraNumber, options);
    if (const char* v = optionValue(argc, argv, "-s"))
        convert("-s", v, options.imageScale, options);
    if (const char* v = optionValue(argc, argv, "-d"))
        convert("-d", v, options.framesPerDetection, options);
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
    if (const char* v = optionValue(argc, argv, "--faces")) {
        if (!faceCountOf(v, options.maxFaces)) {
            printUsage();
            std::cout << "Faces (--faces) must be a whole number from 1 to " << maxFaceCount << ", not " << v << "."
                      << std::endl;
            return -1;
        }
    }
    return 0;
}

std::string checkOptions(const RunOptions& options)
{
    // Has to precede the value checks: "-s 1e999" leaves imageScale at 1.0, which would pass them.
    // Entries stand in the order parseOptions converts them (-n, -s, -d), so that order, not the
    // command line's, decides which is reported.
    for (const auto& value : options.outOfRange) {
        if (value.first == "-s")
            return "Image scaling (-s) " + value.second + " is out of range.";
        if (value.first == "-d")
            return "Frames per detection (-d) " + value.second +
                   " is out of range (-2147483648 to 2147483647).";
        if (value.first == "-n" && options.videoPath.empty()) // a video run does not use it
            return "Camera number (-n) " + value.second + " is out of range (0 to 2147483647).";
    }
    // Text that is no number converts to 0, so this also rejects "-s abc";
    // the negated test rejects NaN as well.
    if (!(options.imageScale > 0.0) || !std::isfinite(options.imageScale))
        return "Image scaling (-s) must be a number above 0.";
    // A video run passes with a negative number, as the camera is not used.
    if (options.videoPath.empty() && options.cameraNumber < 0)
        return "Camera number (-n) must be 0 or above.";
    // An empty detector passes, as it leaves the choice to the model. The comparison is
    // case-sensitive, so "HOG" is rejected.
    if (!options.detector.empty() && options.detector != "hog" && options.detector != "cascade")
        return "Face detector (--detector) must be hog or cascade.";
    // The one check here that asks the file system; its answer holds for the moment of the call.
    const std::string input = inputAtLandmarksPath(options);
    if (!input.empty())
        return "Landmarks file " + options.landmarksPath + " is " + input + "; it would be overwritten.";
    return std::string();
}
