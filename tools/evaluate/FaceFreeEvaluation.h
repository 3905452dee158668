#pragma once
// Face-free mode of lindquaver-evaluate: how often the tracker reports a
// face where there is none, with and without the failure check, and how
// many faces dlib's detector finds in the same frames (which should be none).
//
//   lindquaver-evaluate --face-free DIR [--face-free DIR ...] [--model FILE]
//       [--no-dlib] [--dlib-upsample N] [--still-frames N] [--threads N] [--out FILE.md]
//
// The pictures directly in DIR are separate stills, each shown to the run
// loop for a few frames as the stills evaluation does (the first from a
// detection); every folder in DIR that holds pictures is one clip, tracked
// from its first frame to its last as brovik --video DIR/%04d.png does.

#include <string>
#include <vector>

// Whether the arguments ask for the face-free mode (--face-free).
bool isFaceFreeMode(int argc, char** argv);
// Runs the face-free mode; returns the program's exit code.
int runFaceFreeEvaluation(int argc, char** argv);

// Frames of one face-free set (stills or a clip) and how many of them each
// tracker reported tracked.
struct FaceFreeCount {
    int pictures = 0;          // stills, or 1 for a clip
    int frames = 0;            // frames shown to the tracker
    int tracked = 0;           // of those, reported tracked without the check
    int trackedChecked = 0;    // with the check
    int picturesTracked = 0;   // stills with any tracked frame (without the check)
    int picturesTrackedChecked = 0;
    int dlibFrames = 0;        // pictures (stills) or frames (clips) dlib ran on
    int dlibWithFace = 0;      // of those, where its detector found a face
    int dlibBoxes = 0;         // faces it found in all
    void add(const FaceFreeCount& other);
};
