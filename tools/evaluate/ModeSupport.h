#pragma once
// What the evaluator's modes share: reading their arguments and writing
// their reports.

#include "track/FrameTracker.h"

#include <functional>
#include <string>
#include <vector>

// Whether any argument after the program's name is `name`.
bool hasArgument(int argc, char** argv, const char* name);
// Whether -h or --help is among the arguments.
bool asksForHelp(int argc, char** argv);
// A whole decimal number in [low, high] (nothing else in the text).
bool parseCountInRange(const std::string& text, int low, int high, int& value);
// A finite decimal number in [low, high] (nothing else in the text).
bool parseNumberInRange(const std::string& text, double low, double high, double& value);
// The value with that many decimals, in the C locale.
std::string fixedDecimals(double value, int digits);
// Prints the report to standard output and, when path is not empty, writes
// it there too; false (after saying so) when that file cannot be written.
bool writeReport(const std::string& report, const std::string& path);

// Reads a mode's options: -h or --help prints the usage (result 1); each
// name in `flags` is an option without a value, handed to onFlag; every
// other option takes the next argument as its value and goes to onValue,
// which returns false for an unknown option or a value it cannot use
// (result 2, after saying which and printing the usage). 0 when all is read.
int readOptions(int argc, char** argv, const char* usage, const std::vector<std::string>& flags,
                const std::function<void(const std::string& flag)>& onFlag,
                const std::function<bool(const std::string& key, const std::string& value)>& onValue);

// The frame policy's refinement settings as options of the measuring modes,
// to measure other choices than the run loop's: --refinement-blend W,
// --steadiness F, --continue-from-refined 0|1 and the refiner's ensemble
// (RefinementEnsembleSettings): --refinement-mirror 0|1,
// --refinement-perturbed N, --refinement-shift F, --refinement-scale F,
// --refinement-median 0|1, and the further starts from a found face:
// --rolled-starts LIST, --scaled-starts LIST, the faces followed at
// once: --max-faces N, and the human-face gate on found faces:
// --human-faces-only 0|1, and the CNN's keypoint starts on HOG faces:
// --keypoint-starts 0|1. `known` tells whether the
// key is one of them; false for an unusable value.
#define LQ_REFINEMENT_USAGE                                                                         \
    "  --refinement-blend W, --steadiness F, --continue-from-refined 0|1: the frame policy's\n"     \
    "                refinement settings, to measure other choices (defaults: the run loop's)\n"     \
    "  --refinement-mirror 0|1, --refinement-perturbed N (0-8), --refinement-shift F,\n"           \
    "  --refinement-scale F, --refinement-median 0|1: the refiner's ensemble (default: mirrored 1, perturbed 0)\n" \
    "  --rolled-starts LIST, --scaled-starts LIST: further starts from a found face, turned by\n"     \
    "                these degrees or scaled by these factors (comma-separated, or none)\n"          \
    "  --yawed-starts LIST: further starts from a found face with the head turned to these\n"   \
    "                degrees of yaw (comma-separated, or none)\n"                                 \
    "  --max-faces N: faces followed at once, 1 to 8 (brovik --faces; default 1)\n"                \
    "  --human-faces-only 0|1: whether a found face that the human-face gate (BlazeFace's\n"      \
    "                features) takes for no human one is dismissed (default 1, as the run loop)\n"  \
    "  --keypoint-starts 0|1: whether a HOG face whose first fit is not beyond doubt is also\n"      \
    "                fitted from the CNN detector's keypoints on its box (default 1, as the run loop)\n"
bool readRefinementValue(const std::string& key, const std::string& value, TrackingSettings& settings, bool& known);
// The tracker's face search ends with its own cascade where the HOG stages
// find nothing (FaceSearch::Settings::cascadeFallback, off in the run loop):
// for measuring what that fallback adds.
void useCascadeFallback(LandmarkTracker& tracker);
