/*
 * Trains the face tracker from folders of annotated photos and writes its model files. The full
 * run is a chain in which each stage needs the ones before it: the shape model gives poses, the
 * poses give views, the views give patch experts, and the detector's placement completes a model
 * that can already fit faces. That provisional model is turned into text and loaded again to
 * produce the fits its failure checkers learn from. Refiners come last because they work on the
 * written file, which also lets a shorter run train them alone. Bad input leaves as a
 * TrainingError with code 2, later failures with code 3.
 */
#include "TrainingPipeline.h"

#include "detect/CascadeImport.h"
#include "detect/KeypointCorrection.h"
#include "check/CheckerFits.h"
#include "check/CheckerTrainer.h"
#include "check/NegativeFits.h"
#include "FaceData.h"
#include "FacePoses.h"
#include "fit/LandmarkFitter.h"
#include "track/FrameTracker.h"
#include "track/LandmarkTracker.h"
#include "model/MeshBuilder.h"
#include "Metrics.h"
#include "ModelAssembler.h"
#include "Parallel.h"
#include "fit/PatchTrainer.h"
#include "StillTracking.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>
#include <ostream>

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a long run does not distort
// the figures.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pointers refer to the elements of the caller's vector, so it must outlive the result and
// must not be resized meanwhile. Entry k points to face k, which lets results be matched by index.
std::vector<const AnnotatedFace*> pointersOf(const std::vector<AnnotatedFace>& faces)
{
    std::vector<const AnnotatedFace*> out;
    for (const AnnotatedFace& f : faces)
        out.push_back(&f);
    return out;
}

// Pose (6 x 1 global parameters) of each shape under the model.
std::vector<cv::Mat> estimatePoses(const BuiltShapeModel& built, const std::vector<AnnotatedFace>& faces, int threads)
{
    // One model per worker, so that no two threads call estimateParameters on the same object.
    std::vector<ShapeModel> models;
    for (int w = 0; w < workerCount(threads); ++w)
        models.push_back(makeShapeModel(built.basis, built.eigenvalues, built.mean));
    std::vector<cv::Mat> poses(faces.size());
    parallelFor(static_cast<int>(faces.size()), threads, [&](int k, int worker) {
        cv::Mat local;
        models[worker].estimateParameters(faces[k].shape, local, poses[k]);
        // The clone gives the pose its own data, so nothing the worker's model does for its next
        // face can reach it.
        poses[k] = poses[k].clone();
    });
    return poses;
}

// The checker's reference frame: the frontal mean at the checker's scale,
// moved so that every point has a margin of one pixel from the origin.
cv::Mat checkerReference(const cv::Mat& referenceShape, double eyeDistance)
{
    // An eye distance of 30 wanted from a reference that measures 1.5 gives a scale of 20. The
    // product below is a new matrix, so the views' reference shape keeps its own size.
    const double scale = eyeDistance / eyeCornerDistance(referenceShape);
    cv::Mat shape = referenceShape * scale;
    const int n = shape.rows / 2;
    double minX, minY;
    cv::minMaxLoc(shape.rowRange(0, n), &minX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY);
    // The first n rows are x and the next n are y, so each half is shifted by its own minimum.
    // With a smallest x of -12, -13 is subtracted and that point lands on 1.
    shape.rowRange(0, n) -= minX - 1.0;
    shape.rowRange(n, 2 * n) -= minY - 1.0;
    return shape;
}

// The error figures are fractions of the normalising distance and are multiplied by 100 only when
// printed. Faces that were not found are included in them; detected counts the others.
struct TrackSummary {
    int faces = 0, detected = 0;
    double meanFirst = 0, meanThird = 0, medianThird = 0;
    double failureRate = 0, auc = 0; // third frame, at 0.08
};

TrackSummary evaluateTracker(const std::string& modelPath, const std::vector<AnnotatedFace>& faces, int count,
                             int threads)
{
    // Asking for more photos than there are takes all of them.
    const int total = std::min<int>(count, static_cast<int>(faces.size()));
    // Each photo starts at the error of a miss, 1.0, and is overwritten by its own result.
    std::vector<double> first(total, 1.0), third(total, 1.0);
    // Whole ints rather than vector<bool>, whose packed bits would make workers on neighbouring
    // photos write to the same memory.
    std::vector<int> found(total, 0);
    // No more trackers are loaded than there are photos: 8 threads and 3 photos give 3. With no
    // photos the count is still 1, so parallelFor never gets zero workers.
    const int workers = std::min(workerCount(threads), std::max(total, 1));
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    for (int w = 0; w < workers; ++w)
        trackers.push_back(std::make_unique<FrameTracker>(modelPath));
    parallelFor(total, workers, [&](int k, int worker) {
        // A tracker carries state from frame to frame, so each worker uses its own. trackStill
        // shows 3 frames by default, which makes front() the first and back() the third.
        const std::vector<StillFrame> frames = trackStill(*trackers[worker], faces[k].grey);
        found[k] = frames.front().result.faceFound ? 1 : 0;
        first[k] = stillFrameError(frames.front(), faces[k].shape);
        third[k] = stillFrameError(frames.back(), faces[k].shape);
    });
    TrackSummary s;
    s.faces = total;
    for (int k = 0; k < total; ++k)
        s.detected += found[k];
    s.meanFirst = meanOf(first);
    s.meanThird = meanOf(third);
    s.medianThird = medianOf(third);
    s.failureRate = failureRate(third, 0.08);
    s.auc = areaUnderCurve(third, 0.08);
    return s;
}


// The training and validation faces of the configured folders; the
// validation split of every folder stays out of training. The faces of the
// projected folders are marked so and carry their poses.
void loadFaces(const TrainingConfig& config, std::ostream& progress, std::vector<AnnotatedFace>& training,
               std::vector<AnnotatedFace>& validation)
{
    // Folders in the outline markup come before the projected ones, and the faces are appended in
    // this order. The limits further down cut from the end, so projected faces are the first to
    // go.
    std::vector<std::pair<std::string, JawMarkup>> folders;
    for (const std::string& folder : config.dataFolders)
        folders.emplace_back(folder, JawMarkup::Outline);
    for (const std::string& folder : config.projectedFolders)
        folders.emplace_back(folder, JawMarkup::Projected);
    for (const auto& [folder, jaw] : folders) {
        const Clock::time_point t = Clock::now();
        std::vector<AnnotatedFace> faces = loadFaceFolder(folder);
        if (faces.empty())
            throw TrainingError("no NAME.jpg with a readable NAME.pts in '" + folder + "'", 2);
        std::string error;
        if (!readFolderPoses(folder, faces, error))
            throw TrainingError(error, 2);
        // One face with a yaw is enough to accept the folder. takesPart later leaves out the
        // projected faces that have none.
        if (jaw == JawMarkup::Projected && !std::any_of(faces.begin(), faces.end(), hasYaw))
            throw TrainingError("'" + folder + "' is in the 3D convention but has no poses.tsv with its faces' yaws", 2);
        for (AnnotatedFace& f : faces)
            f.jaw = jaw;
        std::vector<AnnotatedFace> tr, va;
        // The split is made folder by folder, before anything is mirrored, so a mirror image
        // cannot end up in training while its photo is in validation.
        splitFaces(faces, tr, va);
        progress << "Loaded " << faces.size() << " faces from " << folder
                 << (jaw == JawMarkup::Projected ? " (3D convention)" : "") << ": " << tr.size() << " training, "
                 << va.size() << " validation (" << cv::format("%.1f", secondsSince(t)) << " s)" << std::endl;
        training.insert(training.end(), tr.begin(), tr.end());
        validation.insert(validation.end(), va.begin(), va.end());
    }
    // A shape holds 68 x values followed by 68 y values, hence 136 rows. Both sets are checked
    // before the limits apply, so a wrong face stops the run even if it would have been cut.
    for (const std::vector<AnnotatedFace>* set : {&training, &validation})
        for (const AnnotatedFace& f : *set)
            if (f.shape.rows != 136)
                throw TrainingError("'" + f.name + "' does not have the 68-point markup", 2);
    // Zero or less means no limit. With a limit of 100, 80 outline faces and 50 projected ones,
    // the 80 stay and the first 20 projected ones follow them.
    if (config.maxFaces > 0 && static_cast<int>(training.size()) > config.maxFaces)
        training.resize(config.maxFaces);
    if (config.maxValidation > 0 && static_cast<int>(validation.size()) > config.maxValidation)
        validation.resize(config.maxValidation);
    // Tested after the cut, so a face limit below 4 ends here too, however many faces were loaded.
    // Mirror images do not count yet.
    if (training.size() < 4)
        throw TrainingError("at least 4 training faces are needed", 2);
}

// Whether a face takes part in a stage that uses projected faces turned at
// least `from` degrees (ProjectedFaceUse): every 300-W-markup face does.
bool takesPart(const AnnotatedFace& face, double from)
{
    // A negative limit shuts out every projected face, and 0 admits each one whose yaw is known.
    // At 30, a yaw of -35 takes part and one of 20 does not; the sign does not matter.
    return face.jaw == JawMarkup::Outline || (from >= 0.0 && hasYaw(face) && std::fabs(face.yaw) >= from);
}

// The faces of `faces` that take part in such a stage.
std::vector<AnnotatedFace> facesTakingPart(const std::vector<AnnotatedFace>& faces, double from)
{
    // The faces are copied in their original order. Where the input holds photo and mirror side by
    // side, a limit has to keep or drop both, because refinerStage derives its groups from the
    // positions.
    std::vector<AnnotatedFace> out;
    for (const AnnotatedFace& f : faces)
        if (takesPart(f, from))
            out.push_back(f);
    return out;
}

// Each training face and its mirror image, side by side.
std::vector<AnnotatedFace> withMirrorImages(const std::vector<AnnotatedFace>& training)
{
    // Photo k sits at index 2k and its mirror image at 2k + 1. refinerStage relies on this order.
    std::vector<AnnotatedFace> faces;
    for (const AnnotatedFace& f : training) {
        faces.push_back(f);
        faces.push_back(mirrorFace(f));
    }
    return faces;
}

// The refiner of the model file at modelPath, trained on `faces` (training
// faces and their mirror images side by side), written into that file.
void refinerStage(const TrainingConfig& config, const std::string& modelPath, const std::vector<AnnotatedFace>& faces,
                  const PatchTrainingOptions& patchOptions, std::ostream& progress, double turnedFrom = 0.0)
{
    progress << (turnedFrom > 0.0 ? "Refiner of turned heads (views from " + cv::format("%g", turnedFrom) + " degrees):"
                                  : std::string("Refiner:"))
             << std::endl;
    // Faces 6 and 7 both get group 3. The shared number tells the refiner's training that they
    // show the same photo.
    std::vector<int> group;
    for (size_t k = 0; k < faces.size(); ++k)
        group.push_back(static_cast<int>(k / 2)); // a photo and its mirror image side by side
    // A copy of the configured options, completed with the values of this run: the seed and the
    // thread count are taken from the main configuration and replace whatever the refiner's own
    // options held. A turnedFrom of 0 stands for the ordinary refiner.
    RefinerBuildOptions options = config.refiner;
    options.turnedFromDegrees = turnedFrom;
    // The caller's list is left as it is; the copies go into this one. Faces and groups are passed
    // together because the training needs one group entry for every face, copies included.
    std::vector<AnnotatedFace> withCopies = faces;
    options.augment.seed = config.seed;
    addAugmentedCopies(withCopies, group, options.augment);
    options.data.fits.seed = config.seed;
    options.data.fits.threads = config.threads;
    options.training.seed = config.seed;
    options.training.threads = config.threads;
    options.patches = patchOptions;
    // Both kinds of failure leave as a TrainingError with code 3. Handlers are tried in order, so
    // the specific ModelError is named before the general runtime_error.
    try {
        buildModelRefiner(modelPath, withCopies, group, options, progress);
    } catch (const ModelError&) {
        throw TrainingError("cannot use the model file '" + modelPath + "'", 3);
    } catch (const std::runtime_error& e) {
        throw TrainingError(e.what(), 3);
    }
    // Opened at its end, so the read position is the file's size in bytes: 2500000 prints as 2.50
    // MB.
    std::ifstream in(modelPath, std::ios::binary | std::ios::ate);
    progress << "Wrote " << modelPath << " with the refiner (" << cv::format("%.2f", in.tellg() / 1e6) << " MB)"
             << std::endl;
}

// The refiners of the model file at modelPath from the training faces with
// their mirror images: its refiner, and where the configuration asks for
// one, its refiner of turned heads.
void refinerStages(const TrainingConfig& config, const std::string& modelPath, const std::vector<AnnotatedFace>& faces,
                   const PatchTrainingOptions& patchOptions, std::ostream& progress)
{
    // This refiner has to be written first: the one for turned heads reads the same file again and
    // adds itself to it.
    refinerStage(config, modelPath, facesTakingPart(faces, config.projected.refinerFrom), patchOptions, progress);
    // Needs both a positive view limit and at least one projected folder, since outline faces are
    // not used for this refiner.
    if (config.turnedRefiner.viewsFrom > 0.0 && !config.projectedFolders.empty()) {
        std::vector<AnnotatedFace> turned;
        for (const AnnotatedFace& f : faces)
            if (f.jaw == JawMarkup::Projected && takesPart(f, config.turnedRefiner.facesFrom))
                turned.push_back(f);
        // The list includes mirror images, so two photos are enough to reach 4. At this point the
        // model file already carries the first refiner.
        if (turned.size() < 4)
            throw TrainingError("the refiner of turned heads needs faces in the 3D convention turned at least " +
                                    cv::format("%g", config.turnedRefiner.facesFrom) + " degrees",
                                2);
        refinerStage(config, modelPath, turned, patchOptions, progress, config.turnedRefiner.viewsFrom);
    }
}

// The patch options of the configuration.
PatchTrainingOptions patchTrainingOptions(const TrainingConfig& config)
{
    // Holds only what the configuration decides. The fields that depend on the views, viewYaws and
    // projectedJaw, are filled in by runTraining once the views exist.
    PatchTrainingOptions patchOptions;
    patchOptions.patchSize = config.patchSize;
    patchOptions.jawPatchSize = config.jawPatchSize;
    patchOptions.searchSize = config.searchSize;
    patchOptions.featureTypes = config.featureTypes;
    patchOptions.classifier = config.patchClassifier;
    patchOptions.seed = config.seed;
    patchOptions.threads = config.threads;
    patchOptions.addMirrored = false; // the face list holds the mirror images already
    return patchOptions;
}

} // namespace

// Trains only the refiners, on a model file that an earlier run left in the output folder; shape
// model, experts, detector and checkers are taken as they are there. Loading and splitting go
// through the same function as in the full run, so the same configuration and folders supply the
// faces.
int runRefinerTraining(const TrainingConfig& config, std::ostream& progress)
{
    const Clock::time_point start = Clock::now();
    std::vector<AnnotatedFace> training, validation;
    loadFaces(config, progress, training, validation);
    refinerStages(config, config.outDir + "/face2.tracker.data", withMirrorImages(training), patchTrainingOptions(config),
                  progress);
    progress << "Done in " << cv::format("%.1f", secondsSince(start)) << " s" << std::endl;
    return 0;
}

int runTraining(const TrainingConfig& config, std::ostream& progress)
{
    const Clock::time_point start = Clock::now();
    const int threads = config.threads;

    std::vector<AnnotatedFace> training, validation;
    loadFaces(config, progress, training, validation);

    // This list must stay unchanged to the end of the run: poses and faceView are matched to it by
    // index, and the lists of later stages hold pointers into it.
    const std::vector<AnnotatedFace> faces = withMirrorImages(training);
    progress << "Training on " << training.size() << " faces and their mirror images; " << validation.size()
             << " validation faces" << std::endl;

    // Shape model.
    Clock::time_point t = Clock::now();
    progress << "Shape model:" << std::endl;
    // The 300-W-markup faces first: they alone define the mean (meanShapes).
    std::vector<cv::Mat> shapes;
    for (const AnnotatedFace& f : faces)
        if (f.jaw == JawMarkup::Outline)
            shapes.push_back(f.shape);
    // Taken between the two loops, so it is the number of outline shapes at the front. With 200
    // outline and 50 projected shapes, meanShapes becomes 200 out of 250.
    const int markupShapes = static_cast<int>(shapes.size());
    for (const AnnotatedFace& f : faces)
        if (f.jaw != JawMarkup::Outline && takesPart(f, config.projected.shapeFrom))
            shapes.push_back(f.shape);
    progress << "  from " << shapes.size() << " of the " << faces.size() << " faces" << std::endl;
    ShapeModelOptions shapeOptions = config.shape;
    shapeOptions.threads = threads;
    shapeOptions.meanShapes = markupShapes;
    // Applies to the shapes after the first meanShapes ones, that is, to the projected faces.
    shapeOptions.extraWeight = config.projected.shapeWeight;
    const BuiltShapeModel built = buildShapeModel(shapes, shapeOptions, progress);
    progress << "  " << built.summary.modes << " modes explain " << cv::format("%.1f", 100 * built.summary.explained)
             << "% of the non-rigid variance; rigid motion was " << cv::format("%.1f", 100 * built.summary.rigidShare)
             << "% of it; unconstrained fit error " << cv::format("%.2f", 100 * built.summary.meanResidual)
             << "% of the eye distance (" << cv::format("%.1f", secondsSince(t)) << " s)" << std::endl;

    // Views.
    t = Clock::now();
    // Poses are estimated for all faces, including projected ones that the shape model was not
    // built from, because buildViews assigns a view to each.
    const std::vector<cv::Mat> poses = estimatePoses(built, faces, threads);
    // One entry per face: the index of its view, or -1 once the loop below takes a projected face
    // out. The later stages compare it with real view numbers, so -1 matches none of them. The
    // limit is held against the yaw of the view, not of the face: with a limit of 30, a face
    // turned 33 degrees in a view at 15 is taken out. The slack of 1e-9 keeps a view exactly at
    // the limit despite rounding in the conversion from radians.
    std::vector<int> faceView;
    const ViewSet views = buildViews(built.mean, poses, config.views, faceView);
    const int viewCount = static_cast<int>(views.yaws.size());
    // A projected face trains only the views turned far enough.
    for (size_t k = 0; k < faces.size(); ++k)
        if (faces[k].jaw == JawMarkup::Projected &&
            !(config.projected.viewsFrom >= 0.0 &&
              std::fabs(views.yaws[static_cast<size_t>(faceView[k])]) * 180.0 / CV_PI >= config.projected.viewsFrom - 1e-9))
            faceView[k] = -1;
    for (int v = 0; v < viewCount; ++v) {
        const int count = static_cast<int>(std::count(faceView.begin(), faceView.end(), v));
        // The visibility has one row per landmark, zero where it is hidden: 60 non-zero entries of
        // 68 give 8 hidden.
        const int hidden = views.visibility[v].rows - cv::countNonZero(views.visibility[v]);
        progress << "  view " << v << ": yaw " << cv::format("%+.0f", views.yaws[v] * 180 / CV_PI) << " degrees, "
                 << count << " training faces, " << hidden << " landmarks hidden" << std::endl;
    }

    // Mesh.
    const cv::Mat triangulation = triangulateFace(views.referenceShape);
    const cv::Mat connectivity = faceConnectivity();
    progress << "Mesh: " << triangulation.rows << " triangles, " << connectivity.cols << " connections" << std::endl;

    // Patch experts.
    t = Clock::now();
    progress << "Patch experts (" << config.patchSize << " x " << config.patchSize << "):" << std::endl;
    PatchTrainingOptions patchOptions = patchTrainingOptions(config);
    // The yaws stay in radians here, as buildViews returned them; only comparisons and messages
    // convert to degrees.
    patchOptions.viewYaws = views.yaws;
    // One flag per view, in view order. With a jaw limit of 60, views at 0, 30 and -60 degrees get
    // false, false and true; a negative limit gives false for all.
    for (int v = 0; v < viewCount; ++v)
        patchOptions.projectedJaw.push_back(config.projected.jawFrom >= 0.0 &&
                                            std::fabs(views.yaws[static_cast<size_t>(v)]) * 180.0 / CV_PI >=
                                                config.projected.jawFrom - 1e-9);
    const std::vector<std::vector<MultiPatch>> experts = trainPatchExperts(
        faces, faceView, viewCount, views.referenceShape, views.visibility, patchOptions, progress);
    progress << "  done (" << cv::format("%.1f", secondsSince(t)) << " s)" << std::endl;

    // Detector and placement.
    t = Clock::now();
    progress << "Detector:" << std::endl;
    // Holds the cascade alone. makeDetector combines it with settings each time a usable detector
    // is needed: for the candidates, the measurements and the model's parts.
    FaceDetector source;
    try {
        source.cascade = CascadeImport::readFile(config.cascadePath);
    } catch (const ModelError&) {
        throw TrainingError("cannot read the Haar cascade '" + config.cascadePath + "'", 2);
    }
    // Stays as configured unless the search below runs, which then replaces it as a whole.
    DetectorSettings settings = config.detector;
    // The cascade's placement from the 300-W-markup faces alone.
    const std::vector<AnnotatedFace> markupTraining = facesTakingPart(training, -1.0);
    // The pointers lead into markupTraining, which is a named variable for that reason: a
    // temporary list would be gone before the detector runs.
    const std::vector<const AnnotatedFace*> trainingFaces = pointersOf(markupTraining);
    const std::vector<const AnnotatedFace*> validationFaces = pointersOf(validation);
    if (config.searchDetector) {
        // Measured on the training faces only: the most faces found, then the fastest.
        const DetectorSettings candidates[] = {{1.5, 1.05, 1, 20}, {1.5, 1.05, 2, 20}, {1.5, 1.1, 1, 20},
                                               {2.0, 1.05, 1, 20}, {1.25, 1.05, 1, 24}, {1.5, 1.03, 2, 20}};
        // Below any possible count, so the first candidate is always taken, even if it finds no
        // face.
        int bestHits = -1;
        double bestTime = 0;
        for (const DetectorSettings& c : candidates) {
            FaceDetector d = makeDetector(source, c);
            double time = 0;
            const DetectionScore score = scoreDetections(detectFaces(d, trainingFaces, threads, &time), trainingFaces);
            d.release();
            progress << "  reduction " << c.reduction << ", step " << c.pyramidStep << ", neighbours "
                     << c.requiredNeighbours << ", smallest " << c.smallestFace << ": " << score.hits << " of "
                     << score.images << " training faces, " << cv::format("%.1f", 1000 * time) << " ms per photo"
                     << std::endl;
            // More faces found wins whatever the time. With 95 hits at 40 ms, then 95 at 30 ms and
            // 96 at 80 ms, the choice moves to the second and then to the third; on equal hits and
            // equal time the earlier one stays.
            if (score.hits > bestHits || (score.hits == bestHits && time < bestTime)) {
                bestHits = score.hits;
                bestTime = time;
                settings = c;
            }
        }
    }
    FaceDetector detector = makeDetector(source, settings);
    double seconds = 0;
    // One rectangle per face in the same order. fitPlacement, scoreDetections and the shapes
    // collected below all depend on that pairing.
    const std::vector<cv::Rect> trainingRects = detectFaces(detector, trainingFaces, threads, &seconds);
    std::vector<cv::Mat> trainingShapes;
    for (const AnnotatedFace* f : trainingFaces)
        trainingShapes.push_back(f->shape);
    // May come back without an initial shape when no training face was found. That is tested
    // further down, before the parts are first used.
    const PlacementFit placement = fitPlacement(trainingShapes, trainingRects);
    const DetectionScore trainingScore = scoreDetections(trainingRects, trainingFaces);
    progress << "  settings: reduction " << settings.reduction << ", pyramid step " << settings.pyramidStep
             << ", neighbours " << settings.requiredNeighbours << ", smallest face " << settings.smallestFace
             << "; training detection rate " << cv::format("%.3f", trainingScore.rate()) << std::endl;
    if (!validation.empty()) {
        const std::vector<cv::Rect> rects = detectFaces(detector, validationFaces, threads, &seconds);
        const DetectionScore score = scoreDetections(rects, validationFaces);
        // Only detections that match the annotated face enter this mean, so it judges the
        // placement apart from the detector's misses. With no match the message shows 0.0 instead
        // of dividing by zero.
        double placed = 0;
        int placedCount = 0;
        for (size_t k = 0; k < rects.size(); ++k)
            if (detectionMatches(rects[k], validation[k].shape)) {
                placed += normalisedMeanError(placedShape(placement.initialShape, placement.placement, rects[k]),
                                              validation[k].shape);
                ++placedCount;
            }
        progress << "  validation: " << score.hits << " of " << score.images << " faces detected ("
                 << cv::format("%.1f", 100 * score.rate()) << "%), " << cv::format("%.1f", 1000 * seconds)
                 << " ms per photo; placed initial shape NME "
                 << cv::format("%.2f", placedCount ? 100 * placed / placedCount : 0.0) << "%" << std::endl;
    }
    detector.release();

    // HOG detector and its placements, one per filter, from the training
    // faces and their mirror images (a face that one filter finds turned or
    // rolled to the left, its mirror image is found by the one for the right).
    // The 300-W-markup faces place the HOG boxes: with the projected ones
    // the turned filters' placements moved and the 300-W validation faces
    // they find fitted worse (docs/training.md).
    std::vector<const AnnotatedFace*> mirroredFaces;
    for (const AnnotatedFace& f : faces)
        if (f.jaw == JawMarkup::Outline)
            mirroredFaces.push_back(&f);
    // Result k belongs to entry k of mirroredFaces, also where nothing was found; fitting and
    // scoring both rely on it.
    const std::vector<FoundFace> hogFaces = searchHogFaces(mirroredFaces, threads, &seconds);
    const std::vector<ShapePlacement> hogPlacements = fitHogPlacements(mirroredFaces, hogFaces);
    {
        std::vector<cv::Rect> rects;
        for (const FoundFace& f : hogFaces)
            rects.push_back(f.rect);
        progress << "  HOG detector: training detection rate "
                 << cv::format("%.3f", scoreDetections(rects, mirroredFaces).rate()) << ", "
                 << cv::format("%.1f", 1000 * seconds) << " ms per photo; faces by filter";
        // The filters are numbered 0 to 4. Entries without a face are skipped, so the five counts
        // add up to the faces found by them.
        for (int filter = 0; filter < 5; ++filter)
            progress << " " << std::count_if(hogFaces.begin(), hogFaces.end(),
                                             [&](const FoundFace& f) { return f.found() && f.filter == filter; });
        progress << std::endl;
    }
    // Without any placement there is nothing for placementFor to choose from, so the measurement
    // is left out.
    if (!validation.empty() && !hogPlacements.empty()) {
        const std::vector<FoundFace> found = searchHogFaces(validationFaces, threads, &seconds);
        std::vector<cv::Rect> rects;
        double placed = 0;
        int placedCount = 0;
        for (size_t k = 0; k < found.size(); ++k) {
            rects.push_back(found[k].rect);
            if (detectionMatches(found[k].rect, validation[k].shape)) {
                // Each filter has its own placement, so the shape is placed with that of the
                // filter that found the face, and additionally turned by the roll of the find.
                const ShapePlacement& p = placementFor(hogPlacements, found[k].filter);
                placed += normalisedMeanError(placedShape(p.initialShape, p.values, found[k].rect, found[k].roll),
                                              validation[k].shape);
                ++placedCount;
            }
        }
        const DetectionScore score = scoreDetections(rects, validationFaces);
        progress << "  HOG validation: " << score.hits << " of " << score.images << " faces detected ("
                 << cv::format("%.1f", 100 * score.rate()) << "%), " << cv::format("%.1f", 1000 * seconds)
                 << " ms per photo; placed initial shape NME "
                 << cv::format("%.2f", placedCount ? 100 * placed / placedCount : 0.0) << "%" << std::endl;
    }

    // Failure checkers.
    t = Clock::now();
    progress << "Failure checkers:" << std::endl;
    // Validation faces are not in faceView. Their poses are needed to pick the checker that judges
    // each of them.
    const std::vector<cv::Mat> validationPoses = estimatePoses(built, validation, threads);
    std::vector<FailureChecker> checkers(viewCount);
    // All views share this one reference frame and the same triangles; their checkers differ in
    // what they are trained on.
    const cv::Mat checkerShape = checkerReference(views.referenceShape, config.checkerEyeDistance);
    for (int v = 0; v < viewCount; ++v) {
        checkers[v].warp = PiecewiseAffineWarp::fromReference(checkerShape, triangulation);
        // One zero weight per pixel of the warp. The model is written as text and loaded again
        // before the checkers are trained, so they need a complete warp and weights of the right
        // length already.
        checkers[v].weights = cv::Mat::zeros(checkers[v].warp.pixelCount, 1, CV_64F);
    }

    TrackerParts parts;
    parts.basis = built.basis;
    // The scale applies to the model's copy only. built keeps the original eigenvalues, which
    // estimatePoses uses. A scale of 2 turns an eigenvalue of 0.5 into 1.0 in the file.
    parts.eigenvalues = built.eigenvalues * config.priorScale;
    parts.mean = built.mean;
    parts.referenceShape = views.referenceShape;
    parts.viewCentres = views.centres;
    parts.visibility = views.visibility;
    parts.experts = experts;
    parts.detector = makeDetector(source, settings);
    parts.initialShape = placement.initialShape;
    for (int k = 0; k < 4; ++k)
        parts.placement[k] = placement.placement[k];
    parts.hogPlacements = hogPlacements;
    // Has to come before the first call of trackerModelText below, because a tracker without an
    // initial shape has nothing to start its fits from.
    if (parts.initialShape.empty())
        throw TrainingError("the detector found none of the training faces; no placement can be fitted", 3);


    // Fits of the training faces from starts that lock onto the wrong
    // features (or settle on the face), with the model as trained so far:
    // the checker learns to reject what the fitter really ends in.
    parts.checkers = checkers;
    // The CNN detector's keypoint starts: how much further turned and larger
    // the training faces are than their keypoints show.
    {
        const Clock::time_point k = Clock::now();
        std::vector<const AnnotatedFace*> all;
        for (const AnnotatedFace& f : faces)
            all.push_back(&f);
        // The model text is made while keypointCorrection still has its default value, so the
        // correction is measured on uncorrected starts. The result is stored before the next text
        // is made, and the hard-start fits therefore run with it.
        const KeypointCorrectionFit fit = fitKeypointCorrection(trackerModelText(parts), all, threads);
        if (fit.networkLoaded) {
            parts.keypointCorrection = fit.correction;
            progress << "  CNN keypoint starts: " << fit.faces << " training faces found, " << fit.turnedFaces
                     << " of them turned; yaw gain " << cv::format("%.3f", fit.correction.yawGain)
                     << ", scale slope " << cv::format("%.3f", fit.correction.scaleSlope) << " per radian ("
                     << cv::format("%.1f", secondsSince(k)) << " s)" << std::endl;
        } else {
            progress << "  CNN keypoint starts: no network, no correction" << std::endl;
        }
    }
    // A snapshot: what later happens to parts does not reach the fitters. It holds the zero-weight
    // checkers, which is why makeFitter switches off the steps that would ask them.
    const std::string fitterModel = trackerModelText(parts);
    // The faces that train some view (faceView >= 0) give the checkers' fits.
    std::vector<const AnnotatedFace*> allFaces;
    // Leaving faces out gives this list its own numbering. The face index of a fit refers to
    // allFaces, not to faces.
    for (size_t k = 0; k < faces.size(); ++k)
        if (faceView[k] >= 0)
            allFaces.push_back(&faces[k]);
    // Each call reads the text through its own stream and returns an independent tracker, so fits
    // on several threads need not share one. The lambda refers to fitterModel, which must
    // therefore outlive it.
    const auto makeFitter = [&] {
            std::istringstream in(fitterModel);
            // The numbers in the text use a decimal point. The classic locale reads them that way
            // even if the program's global locale uses a comma.
            in.imbue(std::locale::classic());
            // The checkers are not trained yet, so they can neither choose
            // among further starts from a found face nor dismiss one: a
            // frame that detects again fits from the placement alone.
            TrackingSettings settings;
            settings.rolledStarts.clear();
            settings.scaledStarts.clear();
            settings.yawedStarts.clear();
            settings.keypointStartsOnHogFaces = false;
            settings.dismissRejectedStarts = false;
            settings.endRejectedTracks = false;
            auto tracker = std::make_unique<FrameTracker>(settings);
            tracker->tracker().readSection(in);
            tracker->restart();
            return tracker;
        };
    const std::vector<CheckedFit> fits = fitsFromHardStarts(makeFitter, allFaces, false, config.checkerNearMisses,
                                                            config.checkerYaws, config.seed, threads);
    // One list per view, because each view's checker learns only from the fits that ended in that
    // view.
    std::vector<std::vector<LabelledShape>> fitSamples(static_cast<size_t>(viewCount));
    int rightFits = 0, wrongFits = 0;
    for (const CheckedFit& fit : fits) {
        // A fit that counts as neither right nor wrong is dropped, as its label would be doubtful.
        // The range test protects the index into fitSamples.
        if (fit.view < 0 || fit.view >= viewCount || !(fit.right() || fit.wrong()))
            continue;
        // The sample keeps a pointer to the face rather than a copy of its picture, so faces has
        // to live until the checkers are trained.
        fitSamples[static_cast<size_t>(fit.view)].push_back({allFaces[static_cast<size_t>(fit.face)], fit.shape, fit.right()});
        (fit.right() ? rightFits : wrongFits) += 1;
    }
    progress << "  fits from hard starts: " << fits.size() << ", " << rightFits << " right, " << wrongFits
             << " wrong (" << cv::format("%.1f", secondsSince(t)) << " s)" << std::endl;
    // Photos without a human face: every fit on them is a wrong one.
    std::vector<std::vector<AnnotatedFace>> negativeSets;
    negativeSets.reserve(config.negativeFolders.size()); // the samples point into them
    for (const std::string& folder : config.negativeFolders) {
        int heldOut = 0;
        negativeSets.push_back(negativePhotos(folder, &heldOut));
        const std::vector<AnnotatedFace>& photos = negativeSets.back();
        // Uses the same fitters as the faces, so the checkers see the shapes this model really
        // settles on where there is no face.
        const std::vector<NegativeFit> negatives = fitsOnNegatives(makeFitter, photos, threads);
        // Repeating a sample gives it more weight in training: 10 fits with 3 copies add 30
        // samples, all labelled wrong. With 0 copies the fits are counted in the message but train
        // nothing.
        for (const NegativeFit& fit : negatives)
            if (fit.view >= 0 && fit.view < viewCount)
                for (int copy = 0; copy < config.negativeCopies; ++copy)
                    fitSamples[static_cast<size_t>(fit.view)].push_back(
                        {&photos[static_cast<size_t>(fit.photo)], fit.shape, false});
        // The list holds each photo and its mirror image, so 40 entries are reported as 20 photos.
        progress << "  negatives of " << folder << ": " << photos.size() / 2 << " photos and their mirror images ("
                 << heldOut << " held out), " << negatives.size() << " fits" << std::endl;
    }

    for (int v = 0; v < viewCount; ++v) {
        // Training faces go by faceView, which leaves out those set to -1. Validation faces go to
        // the view nearest to their pose, projected ones included, so the limit on projected faces
        // does not apply to them.
        std::vector<const AnnotatedFace*> viewFaces, viewValidation;
        for (size_t k = 0; k < faces.size(); ++k)
            if (faceView[k] == v)
                viewFaces.push_back(&faces[k]);
        for (size_t k = 0; k < validation.size(); ++k)
            if (nearestView(views.centres, validationPoses[k]) == v)
                viewValidation.push_back(&validation[k]);
        CheckerOptions options;
        // Each view draws its own random sequence, yet a run with the same seed repeats it: view 0
        // uses the seed itself, view 2 the seed plus 202. The sum is unsigned, so a large seed
        // wraps around without harm.
        options.seed = config.seed + 101u * static_cast<unsigned>(v);
        options.threads = threads;
        progress << "  view " << v << ":" << std::endl;
        // Trains checkers[v] in place, on top of the warp and zero weights set up earlier. The
        // list in parts is a separate one and is replaced only after the loop.
        trainFailureChecker(checkers[v], viewFaces, options, progress, fitSamples[static_cast<size_t>(v)]);
        if (!viewValidation.empty()) {
            // Scored with a seed offset of its own, the same for all views, so the displaced
            // shapes do not depend on the view's training seed.
            const CheckerScores s = scoreFailureChecker(checkers[v], viewValidation, options.negativesPerFace,
                                                        config.seed + 7u, threads);
            progress << "    validation: accuracy " << cv::format("%.3f", s.accuracy()) << ", accepts "
                     << s.truePositives << " of " << s.positives << " annotated shapes, rejects " << s.trueNegatives
                     << " of " << s.negatives << " displaced ones" << std::endl;
        }
    }
    progress << "  done (" << cv::format("%.1f", secondsSince(t)) << " s)" << std::endl;

    // Files.
    parts.checkers = checkers;
    // Writes what parts holds at this moment, so the trained checkers must have replaced the
    // provisional ones first. The refiners need this file on disk as their starting point.
    writeModelFiles(config.outDir, parts, triangulation, connectivity);
    parts.detector.release();
    // Must be the same name that writeModelFiles builds from the folder; the refiners, the loading
    // check and the evaluation all open the file by it.
    const std::string modelPath = config.outDir + "/face2.tracker.data";
    {
        std::ifstream in(modelPath, std::ios::binary | std::ios::ate);
        progress << "Wrote " << modelPath << " (" << cv::format("%.2f", in.tellg() / 1e6) << " MB), "
                 << config.outDir << "/face.con.data, " << config.outDir << "/face.tri.data" << std::endl;
    }

    // Refiner.
    if (config.trainRefiner)
        refinerStages(config, modelPath, faces, patchOptions, progress);

    // Check: the files load and track held-out photos.
    t = Clock::now();
    { LandmarkTracker probe(modelPath); }
    progress << "Loaded back in " << cv::format("%.2f", secondsSince(t)) << " s" << std::endl;
    if (config.evaluateFaces > 0 && !validation.empty()) {
        // The trackers load the finished file from disk, refiners included if they were trained,
        // so the figures describe what was written and not the parts in memory. The photos come
        // from the validation split, which was kept out of training.
        const TrackSummary s = evaluateTracker(modelPath, validation, config.evaluateFaces, threads);
        progress << "Tracked " << s.faces << " validation photos: " << s.detected << " detected; mean NME "
                 << cv::format("%.2f", 100 * s.meanFirst) << "% at the first frame, "
                 << cv::format("%.2f", 100 * s.meanThird) << "% at the third (median "
                 << cv::format("%.2f", 100 * s.medianThird) << "%, failures above 0.08 "
                 << cv::format("%.1f", 100 * s.failureRate) << "%, AUC@0.08 " << cv::format("%.3f", s.auc)
                 << "; misses count as 1.0)" << std::endl;
    }
    progress << "Done in " << cv::format("%.1f", secondsSince(start)) << " s" << std::endl;
    return 0;
}
