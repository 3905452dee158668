/*
 * Assembles a whole LandmarkTracker in memory, turns it into model text and writes it to disk
 * beside the matching mesh files. Control runs from writeSyntheticModelFiles through the text
 * writer to buildSyntheticTracker, which derives the checkers and start shape from the fitter. The
 * mesh files take their landmark count from the same options, so model and mesh agree.
 * blindModelFiles does this once per process with a cascade that finds nothing, and moves the
 * result to a shared directory.
 */
#include "SyntheticTracker.h"

#include "DetectorSupport.h"
#include "IO.h"
#include "check/PiecewiseAffineWarp.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

cv::Mat syntheticTriangles(int points)
{
    // Six points give four triangles, (0, 1, 2) to (0, 4, 5); fewer than three points form none.
    cv::Mat triangles(points - 2, 3, CV_32S);
    for (int i = 1; i + 1 < points; ++i) {
        triangles.at<int>(i - 1, 0) = 0;
        triangles.at<int>(i - 1, 1) = i;
        triangles.at<int>(i - 1, 2) = i + 1;
    }
    return triangles;
}

cv::Mat syntheticConnections(int points)
{
    cv::Mat connections(2, points, CV_32S);
    for (int i = 0; i < points; ++i) {
        connections.at<int>(0, i) = i;
        // The modulo closes the ring: with 6 points the last column is (5, 0).
        connections.at<int>(1, i) = (i + 1) % points;
    }
    return connections;
}

void buildSyntheticTracker(LandmarkTracker& tracker, const SyntheticTrackerOptions& options)
{
    // The fitter has to come first: the warp needs its reference shape and point count, the
    // checker list its number of views, and the start shape its reference.
    tracker.fitter = makeSyntheticFitter(options.fitter);
    const HaarCascade cascade =
        options.cascade.stages.empty() ? tinyHaarCascade() : options.cascade;
    tracker.detector = makeDetector(cascade, options.requiredNeighbours, options.smallestFace,
                                    options.reduction, options.pyramidStep);

    const cv::Mat& reference = tracker.fitter.referenceShape;
    FailureChecker checker;
    checker.warp = PiecewiseAffineWarp::fromReference(
        reference, syntheticTriangles(tracker.fitter.shapeModel.pointCount()));
    checker.bias = options.checkerBias;
    checker.weights = cv::Mat::zeros(checker.warp.pixelCount, 1, CV_64F);
    checker.texture = cv::Mat(checker.warp.mask.size(), CV_8U);
    checker.textureVector = cv::Mat(checker.warp.pixelCount, 1, CV_64F);
    // patchExperts has one entry per view, so its size gives one checker per view.
    tracker.checker.checkers.assign(tracker.fitter.patchExperts.size(), checker);

    // With the default 0.01 the ellipse's X radius of 30 becomes 0.3; the product is a new matrix,
    // so the fitter's reference shape keeps its size.
    tracker.starts.initialShape = reference * options.initialShapeScale;
    std::copy(options.placement, options.placement + 4, tracker.starts.placement);
}

std::string syntheticTrackerModelText(const SyntheticTrackerOptions& options)
{
    LandmarkTracker tracker;
    buildSyntheticTracker(tracker, options);
    std::ostringstream out;
    IO::prepareOutput(out);
    tracker.writeSection(out);
    return out.str();
}

void writeSyntheticTrackerModel(const std::string& path, const SyntheticTrackerOptions& options)
{
    std::ofstream file(path, std::ios::binary);
    file << syntheticTrackerModelText(options);
    // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
    // test after the write reports it too.
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

void writeSyntheticMeshFiles(const std::string& connectivityPath,
                             const std::string& triangulationPath, int points)
{
    std::ofstream connectivity(connectivityPath);
    IO::writeConnectivity(connectivity, syntheticConnections(points));
    std::ofstream triangulation(triangulationPath);
    IO::writeTriangulation(triangulation, syntheticTriangles(points));
    if (!connectivity || !triangulation)
        throw std::runtime_error("cannot write the mesh files");
}

cv::Mat syntheticFaceFrame(cv::Size size, const cv::Rect& face)
{
    cv::Mat frame(size, CV_8U, cv::Scalar(40));
    // For an odd height the bottom half gets the extra row: height 41 splits into 20 and 21.
    const int half = face.height / 2;
    // Intersecting with the frame clips a face that sticks out over the edge; a region outside the
    // matrix would make OpenCV throw.
    frame(cv::Rect(face.x, face.y, face.width, half) & cv::Rect(cv::Point(), size)).setTo(230);
    frame(cv::Rect(face.x, face.y + half, face.width, face.height - half) &
          cv::Rect(cv::Point(), size))
        .setTo(0);
    return frame;
}

HaarCascade blindHaarCascade()
{
    HaarCascade cascade = tinyHaarCascade();
    cascade.stages[0].threshold = 2.0f; // the leaves are at most 1
    return cascade;
}

std::vector<std::string> SyntheticModelFiles::args() const
{
    return {"-m", model, "-c", connectivity, "-t", triangulation};
}

SyntheticModelFiles writeSyntheticModelFiles(const std::string& dir,
                                             const SyntheticTrackerOptions& options)
{
    std::filesystem::create_directories(dir);
    SyntheticModelFiles files{dir + "/face2.tracker.data", dir + "/face.con.data",
                              dir + "/face.tri.data"};
    writeSyntheticTrackerModel(files.model, options);
    // Must be the landmark count the model was built with, or the mesh would index other landmarks
    // than the tracker has.
    writeSyntheticMeshFiles(files.connectivity, files.triangulation, options.fitter.points);
    return files;
}

const SyntheticModelFiles& blindModelFiles()
{
    // A function-local static runs the lambda on the first call only, also with several threads;
    // if it throws, the next call tries again.
    static const SyntheticModelFiles files = [] {
        namespace fs = std::filesystem;
        SyntheticTrackerOptions options;
        options.cascade = blindHaarCascade();
        // Test programs run in parallel: each writes its own copy and moves it
        // into place (the copies are identical, the rename is atomic).
        const std::string dir = std::string(LQ_BINARY_DIR) + "/test-models/blind";
        // The process id keeps the directories of programs running at the same time apart.
        const std::string own = dir + "-" + std::to_string(::getpid());
        const SyntheticModelFiles written = writeSyntheticModelFiles(own, options);
        SyntheticModelFiles placed{dir + "/face2.tracker.data", dir + "/face.con.data",
                                   dir + "/face.tri.data"};
        // The target directory must exist before the renames, which replace files already there.
        // Other programs may have created it, which create_directories accepts.
        fs::create_directories(dir);
        fs::rename(written.model, placed.model);
        fs::rename(written.connectivity, placed.connectivity);
        fs::rename(written.triangulation, placed.triangulation);
        // remove deletes a directory only when it is empty, so it has to follow all three moves.
        fs::remove(own);
        return placed;
    }();
    return files;
}
