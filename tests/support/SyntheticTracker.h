#pragma once
// A complete, small tracker model for tests, built from the synthetic
// fitter, the tiny cascade and a failure checker per view, with matching
// connectivity and triangulation files and a frame the cascade fires on.
//
// The model: the landmarks of makeSyntheticFitter (an ellipse in the
// reference frame), initialShape = that reference shape / 100 and placement
// (1, 0, 0, 0), so a face rectangle of width w gets the shape scaled by
// w + 1 (the placement adds 1 to the scale) and centred on the rectangle.
// Each view's failure checker warps the reference shape with a fan of
// triangles around landmark 0; its weights are all zero, so its decision is
// the sign of `checkerBias` alone.

#include "track/LandmarkTracker.h"
#include "SyntheticFitter.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

struct SyntheticTrackerOptions {
    SyntheticFitterOptions fitter;       // landmarks, modes, views, experts
    HaarCascade cascade;                 // empty stage list: tinyHaarCascade()
    int requiredNeighbours = 2;
    int smallestFace = 40;               // pixels of the reduced image
    double reduction = 1.0;
    double pyramidStep = 1.1;
    double checkerBias = 1.0;            // > 0 accepts every shape, <= 0 rejects
    double placement[4] = {1.0, 0.0, 0.0, 0.0};
    double initialShapeScale = 0.01;     // initialShape = reference shape * this
};

// Fills the model members of a default-constructed tracker (fitter,
// detector, checker, initialShape, placement) as the file would; the
// per-frame state is not touched (use readSection for a loaded tracker).
void buildSyntheticTracker(LandmarkTracker& tracker, const SyntheticTrackerOptions& options = {});

// The complete model file text (LandmarkTracker::writeSection).
std::string syntheticTrackerModelText(const SyntheticTrackerOptions& options = {});

// Writes the model file to path.
void writeSyntheticTrackerModel(const std::string& path,
                                const SyntheticTrackerOptions& options = {});

// Fan triangles (0, i, i + 1) over `points` landmarks, T x 3 CV_32S.
cv::Mat syntheticTriangles(int points);
// Ring connections (i, i + 1 mod n), 2 x n CV_32S.
cv::Mat syntheticConnections(int points);
// Writes the two mesh files for `points` landmarks.
void writeSyntheticMeshFiles(const std::string& connectivityPath,
                             const std::string& triangulationPath, int points);

// A grey frame the tiny cascade fires on: flat background 40 with a block of
// `face` size whose top half is 230 and bottom half 0. Flat elsewhere, so the
// synthetic experts leave a shape there where it is.
cv::Mat syntheticFaceFrame(cv::Size size, const cv::Rect& face);

// The tiny cascade with a stage threshold no tree can reach: finds nothing.
HaarCascade blindHaarCascade();

// The three files of a run, written together.
struct SyntheticModelFiles {
    std::string model;
    std::string connectivity;
    std::string triangulation;
    // "-m", model, "-c", connectivity, "-t", triangulation.
    std::vector<std::string> args() const;
};

// Writes face2.tracker.data, face.con.data and face.tri.data (the default
// file names of a run) into dir, creating it.
SyntheticModelFiles writeSyntheticModelFiles(const std::string& dir,
                                             const SyntheticTrackerOptions& options = {});

// Model files whose detector never finds a face, written once per test
// program below the build directory: every frame of a run is lost.
const SyntheticModelFiles& blindModelFiles();
