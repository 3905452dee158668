#pragma once
// Multi-face mode of lindquaver-evaluate: clips of several moving faces in
// one picture with exact ground truth per face and frame (as
// tools/clips/make_multiface_clips.py writes them: NAME/%04d.jpg and
// NAME/gt-faces.txt), tracked as brovik --video NAME/%04d.jpg --faces N
// does. Per clip and overall: the share of the face-frames in view that a
// tracked face covers, the error over them, the id changes while a face
// stays in view, and the tracked lines on no face; beside it, with
// --one-face-clips, the same faces' one-face clips tracked alone.
//
//   lindquaver-evaluate --multi-clips DIR [--multi-clips DIR ...] [--model FILE]
//       [--max-faces N] [--check off|on|both] [--one-face-clips DIR] [--threads N] [--out FILE.md]

#include "SequenceTracking.h"

#include <opencv2/core.hpp>

#include <iosfwd>
#include <string>
#include <vector>

// Whether the arguments ask for the multi-face mode (--multi-clips).
bool isMultiFaceMode(int argc, char** argv);
// Runs the multi-face mode; returns the program's exit code.
int runMultiFaceEvaluation(int argc, char** argv);

// One face of one frame of the ground truth.
struct FaceTruth {
    // In: every point inside the picture; partial: some; out: none (no points).
    enum class Status { In, Partial, Out };
    Status status = Status::Out;
    cv::Mat shape; // 2n x 1 CV_64F (all x, then all y); empty when out
};

// A clip's ground truth: per frame, per face (in identity order).
struct MultiFaceTruth {
    cv::Size size;
    int landmarks = 0;
    std::vector<std::string> faceNames; // SET/NAME of each identity
    std::vector<std::vector<FaceTruth>> frames;
};

// Reads a gt-faces.txt (format "lindquaver-multiface-gt 1", see
// docs/measurement-data.md). False, with the line and what is wrong in
// `error`, when the text is not such a file.
bool parseMultiFaceTruth(std::istream& in, MultiFaceTruth& truth, std::string& error);


// Figures of one tracker on one or more clips (added together with add()).
struct MultiFaceFigures {
    int inView = 0;        // face-frames with the face wholly in the picture
    int inViewTracked = 0; // of them, covered by a tracked face
    double errorSum = 0.0; // NME summed over those
    int partial = 0;       // face-frames with the face partly in the picture
    int partialTracked = 0;
    int lines = 0;           // tracked faces over all frames (the landmarks file's tracked lines)
    int linesOnNoFace = 0;   // tracked faces near no face of their frame
    int duplicateLines = 0;  // tracked faces on a face that another tracked face of the frame covers
    int idChanges = 0;       // a covering track's id other than the one before, while the face stays wholly in view
    int idChangesInPicture = 0; // the same while the face stays at least partly in the picture
    int ids = 0;             // tracks (distinct ids) reported
    double meanError() const { return inViewTracked > 0 ? errorSum / inViewTracked : 0.0; }
    void add(const MultiFaceFigures& other);
};

// A tracked face covers a face of the frame when its NME against that
// face's ground truth is below this (half an eye-corner distance: the
// validation faces lie several eye-corner distances apart). Each face is
// covered by at most one tracked face, the nearest pairs first.
constexpr double kCoveringError = 0.5;

// Judges the tracked faces of each frame against the ground truth.
MultiFaceFigures judgeMultiFaceClip(const FaceSequence& tracked, const MultiFaceTruth& truth);
