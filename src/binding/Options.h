#pragma once
// Settings of one run, taken from a command-line style argument vector.

#include "lindquaver/Tracker.h"

#include <string>
#include <vector>

struct RunOptions {
    std::string modelPath = lindquaver::ModelFiles().tracker;
    std::string connectivityPath = lindquaver::ModelFiles().connectivity;
    std::string triangulationPath = lindquaver::ModelFiles().triangulation;
    double imageScale = 1.0;
    int framesPerDetection = -1;
    int cameraNumber = 0;
    bool showDisplay = true;
    bool checkFailure = false;
    std::string videoPath;     // empty: frames come from camera cameraNumber
    std::string landmarksPath; // empty: no landmark CSV is written
    // "hog" (dlib's HOG detector) or "cascade" (the model's cascade alone);
    // empty: hog where the model has a placement for it, else the cascade.
    std::string detector;
    bool writePose = false;    // --pose: the landmark CSV's tracked rows end with the head pose
    bool showVersion = false;  // --version: print the version and the model file's checksum, no run
    int maxFaces = 1;          // --faces: faces followed at once, 1 to maxFaceCount
    // Numeric values that do not fit their field, as {option, value text};
    // the field keeps its default and checkOptions reports them.
    std::vector<std::pair<std::string, std::string>> outOfRange;
};

// The most faces --faces may ask for.
constexpr int maxFaceCount = 8;

// The tracker's detector for --detector: the cascade for "cascade", else
// the HOG detector (which a model without its placement replaces by the
// cascade).
lindquaver::TrackerSettings::Detector detectorOf(const RunOptions& options);

// Model files for the paths that no -m, -c or -t names, when the default
// tracker model ./lib/face2.tracker.data does not exist: face2.tracker.data,
// face.con.data and face.tri.data in this directory (the Java host sets the
// directory of the files its jar carries). Empty, the default: none, the
// defaults stay. Applies to the options parsed from then on.
void setFallbackModelDirectory(const std::string& directory);

// The options of an empty argument vector: the defaults, with the model
// paths of the fallback directory where it applies.
RunOptions defaultRunOptions();

// Fills options from argv[1..argc-1]. Returns 0, or -1 after printing the
// usage text: for "-?" or "--help", when --video, --landmarks, --detector
// or --faces has no value (the last argument, or another option's name
// after it), and when --faces has no whole number from 1 to maxFaceCount
// after it (a line after the usage text says which). Argument 0 is never
// examined; each option counts at its first occurrence and takes the
// argument right after it as its value (-m, -c, -t, -s, -d and -n any
// argument, and none as the last one: the default stays); arguments that no
// option takes are ignored, each with a warning line on standard error.
// Numbers are converted as atoi and atof do, but in the C locale whatever
// the process locale is (NumberText).
int parseOptions(int argc, const char* const* argv, RunOptions& options);

// Prints the usage text to standard output.
void printUsage();

// Checks the values that make a run impossible: numbers out of range, a
// scale not above 0, a negative camera number for a camera run, a landmarks
// file that is one of the run's input files. Returns an empty string when
// the run can go ahead, otherwise the message (one line, no line end) to show.
std::string checkOptions(const RunOptions& options);
