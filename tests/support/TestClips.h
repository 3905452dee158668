#pragma once
// Short test clips (MJPG in AVI) that real brovik and JVM runs play.

#include <string>

// Writes `frames` frames of width x height: a left-to-right gradient, a block
// that moves right, and an "L" in the top-left quarter (a mirrored picture is
// easy to tell). Creates the directory. False when the clip could not be written.
bool writeTestClip(const std::string& path, int frames, int width, int height);

// Writes `frames` frames of syntheticFaceFrame (SyntheticTracker.h) whose face
// block moves a little from frame to frame: the synthetic tracker model
// tracks it, so a run writes a landmark line with coordinates per frame.
bool writeSyntheticFaceClip(const std::string& path, int frames, int width, int height);
