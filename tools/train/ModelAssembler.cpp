/*
 * Turns trained parts into the model file's text by filling a LandmarkTracker field by field and
 * letting it write its own section, then stores that text and the mesh's two tables as files.
 * Every file goes through one helper that throws on a failed write, so files written before the
 * failing one stay on disk.
 */
#include "ModelAssembler.h"

#include "IO.h"
#include "track/LandmarkTracker.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string trackerModelText(const TrackerParts& parts)
{
    LandmarkTracker tracker;
    LandmarkFitter& fitter = tracker.fitter;
    fitter.shapeModel.basis = parts.basis;
    fitter.shapeModel.eigenvalues = parts.eigenvalues;
    fitter.shapeModel.mean = parts.mean;
    fitter.referenceShape = parts.referenceShape;
    fitter.viewCentres = parts.viewCentres;
    fitter.visibility = parts.visibility;
    fitter.patchExperts = parts.experts;
    tracker.detector.requiredNeighbours = parts.detector.requiredNeighbours;
    tracker.detector.smallestFace = parts.detector.smallestFace;
    tracker.detector.reduction = parts.detector.reduction;
    tracker.detector.pyramidStep = parts.detector.pyramidStep;
    tracker.detector.cascade = parts.detector.cascade;
    tracker.checker.checkers = parts.checkers;
    tracker.starts.initialShape = parts.initialShape;
    for (int k = 0; k < 4; ++k)
        tracker.starts.placement[k] = parts.placement[k];
    if (!parts.hogPlacements.empty())
        tracker.extensions.push_back(placementSection(kHogPlacementSection, parts.hogPlacements));
    // The section is left out only when both values are neutral: a gain of 1.0 with a slope of 0.1
    // still writes it.
    if (parts.keypointCorrection.yawGain != 1.0 || parts.keypointCorrection.scaleSlope != 0.0)
        tracker.extensions.push_back(keypointStartSection(parts.keypointCorrection));
    std::ostringstream stream;
    IO::prepareOutput(stream);
    tracker.writeSection(stream);
    return stream.str();
}

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Buffered text may reach the disk only at close, so the stream is tested afterwards; an
    // earlier test could miss a full disk.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

void writeModelFiles(const std::string& directory, const TrackerParts& parts, const cv::Mat& triangulation,
                     const cv::Mat& connectivity)
{
    writeFile(directory + "/face2.tracker.data", trackerModelText(parts));
    std::ostringstream tri, con;
    IO::writeTriangulation(tri, triangulation);
    IO::writeConnectivity(con, connectivity);
    writeFile(directory + "/face.tri.data", tri.str());
    writeFile(directory + "/face.con.data", con.str());
}
