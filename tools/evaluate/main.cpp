// lindquaver-evaluate: accuracy of a tracker model on annotated photos.
//
// Every photo is treated as a still picture shown to the run loop's frame
// policy (FrameTracker, default settings: detection only when needed, no
// failure check) for three frames, the first from a face detection.
// Errors are normalised mean errors over the outer-eye-corner distance of
// the shape the host would see after the frame; a frame in which no face was
// found (a missed detection) counts as error 1.0.

#include "CheckerRoc.h"
#include "ClipEvaluation.h"
#include "DlibPeer.h"
#include "ErrorCurve.h"
#include "FaceFreeEvaluation.h"
#include "FaceData.h"
#include "FacePoses.h"
#include "track/FrameTracker.h"
#include "Metrics.h"
#include "ModeSupport.h"
#include "ModelError.h"
#include "MultiFaceEvaluation.h"
#include "StillTracking.h"
#include "VideoEvaluation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

namespace {

const char* const usageText =
    "usage: lindquaver-evaluate --model FILE --faces DIR [--faces DIR ...]\n"
    "           [--split validation|all] [--plot FILE.png] [--csv FILE.csv]\n"
    "           [--per-face FILE.csv] [--limit N] [--start detection|placed|annotation|box|pose]\n"
    "           [--draw DIR] [--dlib-model FILE] [--no-dlib] [--dlib-upsample N]\n"
    "           [--cascade-fallback] [--by-yaw] [refinement options, below]\n"
    "       lindquaver-evaluate --videos DIR | --video FILE ... (options: --videos --help)\n"
    "       lindquaver-evaluate --clips DIR ... (options: --clips DIR --help)\n"
    "       lindquaver-evaluate --multi-clips DIR ... (options: --multi-clips DIR --help)\n"
    "       lindquaver-evaluate --face-free DIR ... (options: --face-free DIR --help)\n"
    "       lindquaver-evaluate --checker-roc --model FILE --faces DIR ... (options: --checker-roc --help)\n"
    "  --split validation  every fifth face of each folder (default), as held out by the trainer\n"
    "  --split all         every face\n"
    "  --start detection   first frame from the face detector, as the run loop (default)\n"
    "  --start placed      first frame from the model's initial shape aligned to the annotation\n"
    "                      (the fit without detector and placement errors)\n"
    "  --start annotation  first frame from the annotated shape itself (how far the fit drifts)\n"
    "  --start box         first frame from the face box a perfect frontal HOG detector would give\n"
    "                      (its placement fitted to the annotation), through the steps of a found face\n"
    "  --start pose        first frame from the model's mean shape at the annotation's pose\n"
    "  --cascade-fallback  the search ends with the model's cascade where the HOG stages find\n"
    "                      nothing (off in the run loop)\n"
    "  --draw DIR          write every photo with the annotation (green) and the third frame's\n"
    "                      fit (red) into DIR (which must exist)\n"
    "  --by-yaw           also the turned faces' table: by absolute yaw (0-30, 30-45, 45-60, beyond\n"
    "                      60 degrees, from each folder's poses.tsv, which every --faces folder must\n"
    "                      have), the share found (a shape on the face) and the mean distance of points\n"
    "                      17-67 over the square root of the annotation's box area, over the faces\n"
    "                      found (the measure of aflw2000, whose jaw follows the 3D convention)\n"
    "  dlib's HOG detector and 68-point predictor run beside ours where this build has dlib\n"
    "  (--no-dlib: not), on the photo doubled --dlib-upsample times (default 1).\n"
    "  Faces are judged by the faces found: mean and median NME over the found faces, the share\n"
    "  found, and the failure rate and AUC counting a missed face as a failure (error 1.0).\n"
    "  Exit codes (of every mode): 0 done, 2 bad arguments or no usable photos, clips or\n"
    "  videos, 3 the model file cannot be used, 4 an output file cannot be written.\n"
    LQ_REFINEMENT_USAGE;

// A fraction of the eye-corner distance: with the corners 100 pixels apart, a mean error above 8
// pixels is over the threshold. The summaries, tables, CSV and plot all take it from here.
const double failureThreshold = 0.08;
// The labels "frame 3" and the column nme_frame3 are plain text, so they must change together with
// this number.
const int stillFrames = 3;

struct Arguments {
    std::string model;
    std::vector<std::string> folders;
    std::string split = "validation";
    std::string plot;
    std::string csv;
    std::string perFace;
    // 0 means no limit.
    int limit = 0;
    std::string start = "detection";
    std::string drawFolder;
    std::string dlibModel = DlibPeer::defaultModelPath();
    bool useDlib = true;
    bool cascadeFallback = false;
    bool byYaw = false;
    int dlibUpsample = 1;
    // Filled by readRefinementValue and handed to the FrameTracker when it is constructed.
    TrackingSettings policy;
};

// Returns false (after printing why) when the arguments cannot be used.
bool parseArguments(int argc, char** argv, Arguments& arguments, bool& helpOnly)
{
    helpOnly = false;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        // Returns at once with success, so help works without --model and --faces. Arguments are
        // read from left to right, though, and a bad value before --help is still an error.
        if (key == "-h" || key == "--help") {
            helpOnly = true;
            return true;
        }
        if (key == "--no-dlib") {
            arguments.useDlib = false;
            continue;
        }
        if (key == "--cascade-fallback") {
            arguments.cascadeFallback = true;
            continue;
        }
        if (key == "--by-yaw") {
            arguments.byYaw = true;
            continue;
        }
        // Only options that take a value get this far. The check also guards the read of the next
        // argument below.
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-evaluate: " << key << " needs a value (or is unknown)\n";
            return false;
        }
        const std::string value = argv[++k];
        if (key == "--model") {
            arguments.model = value;
        } else if (key == "--faces") {
            arguments.folders.push_back(value);
        } else if (key == "--split") {
            if (value != "validation" && value != "all") {
                std::cerr << "lindquaver-evaluate: --split takes validation or all, not " << value << "\n";
                return false;
            }
            arguments.split = value;
        } else if (key == "--start") {
            // Checked here because main merely compares the string: an unknown word would fall
            // through its branches and start from a detection under a wrong label.
            if (value != "detection" && value != "placed" && value != "annotation" && value != "box" &&
                value != "pose") {
                std::cerr << "lindquaver-evaluate: --start takes detection, placed, annotation, box or pose, not " << value
                          << "\n";
                return false;
            }
            arguments.start = value;
        } else if (key == "--dlib-model") {
            arguments.dlibModel = value;
        } else if (key == "--dlib-upsample") {
            if (value != "0" && value != "1" && value != "2") {
                std::cerr << "lindquaver-evaluate: --dlib-upsample takes 0, 1 or 2, not " << value << "\n";
                return false;
            }
            // The test above admits a single digit, so subtracting '0' gives its value: '2'
            // becomes 2.
            arguments.dlibUpsample = value[0] - '0';
        } else if (key == "--draw") {
            arguments.drawFolder = value;
        } else if (key == "--plot") {
            arguments.plot = value;
        } else if (key == "--csv") {
            arguments.csv = value;
        } else if (key == "--per-face") {
            arguments.perFace = value;
        } else if (key == "--limit") {
            char* end = nullptr;
            const long limit = std::strtol(value.c_str(), &end, 10);
            // Refuses text without digits (end has not moved), trailing characters as in 12x, and
            // negative counts. 0 is accepted.
            if (end == value.c_str() || *end != '\0' || limit < 0) {
                std::cerr << "lindquaver-evaluate: --limit takes a count, not " << value << "\n";
                return false;
            }
            arguments.limit = static_cast<int>(limit);
        } else {
            // Options not matched above are offered to the refinement parser. If it declines,
            // known selects between the two messages.
            bool known = false;
            if (readRefinementValue(key, value, arguments.policy, known))
                continue;
            std::cerr << "lindquaver-evaluate: " << (known ? "bad value of " : "unknown option ") << key << "\n";
            return false;
        }
    }
    // Tested after the loop, since the options may come in any order.
    if (arguments.model.empty() || arguments.folders.empty()) {
        std::cerr << "lindquaver-evaluate: --model and at least one --faces are required\n";
        return false;
    }
    return true;
}

// The outcome of one photo. The entries marked per frame have stillFrames elements, and an empty
// shape is how later code recognises that no face was found.
struct StillResult {
    std::string name;
    bool detected = false;                 // the first frame found a face
    std::vector<double> errors;            // per frame
    std::vector<double> pointErrors;       // last frame, per landmark (empty without a face)
    cv::Mat shape;                         // last frame's shape (empty without a face)
    cv::Mat fitted;                        // last frame's fit before refinement (empty without a face)
    cv::Mat firstShape;                    // first frame's shape (empty without a face)
    std::vector<bool> tracked;             // per frame
    std::vector<double> milliseconds;      // per frame
    std::vector<FaceOutcome> faces;        // per frame, as judged against the annotation
    FaceOutcome firstFit;                  // the first frame's fit before refinement
    FaceOutcome lastFit;                   // the last frame's fit before refinement
};

// startShape: empty to start from a detection, else the first frame's start.
StillResult evaluateStill(FrameTracker& tracker, const AnnotatedFace& face, const cv::Mat& startShape,
                          const FoundFace& startFace = FoundFace())
{
    StillResult result;
    result.name = face.name;
    // A found startFace takes precedence over startShape. With the default FoundFace and an empty
    // startShape, the first frame begins from a detection.
    const std::vector<StillFrame> frames = startFace.found()
                                               ? trackStillFromFace(tracker, face.grey, stillFrames, startFace)
                                               : trackStill(tracker, face.grey, stillFrames, startShape);
    // Describes the first frame alone; a face found in a later frame does not change it.
    result.detected = frames.front().result.faceFound;
    for (const StillFrame& frame : frames) {
        result.tracked.push_back(frame.result.tracked);
        result.milliseconds.push_back(frame.milliseconds);
        // Two judgements are kept of the same frame: the plain error feeds the curves, the
        // per-face file and the drawn label, while the FaceOutcome feeds the summaries and tables.
        result.errors.push_back(stillFrameError(frame, face.shape));
        result.faces.push_back(judgeFace(frame.result.faceFound, frame.shape, face.shape));
    }
    // The fits use the faceFound flag of their own frame, so a photo without a face is a miss both
    // before and after refinement.
    result.firstFit = judgeFace(frames.front().result.faceFound, frames.front().fitted, face.shape);
    result.lastFit = judgeFace(frames.back().result.faceFound, frames.back().fitted, face.shape);
    // Without a face in the last frame these fields stay empty, which main and drawResult test
    // for.
    if (frames.back().result.faceFound) {
        result.pointErrors = normalisedPointErrors(frames.back().shape, face.shape);
        result.shape = frames.back().shape;
        result.fitted = frames.back().fitted;
    }
    // Tested separately from the last frame, because the face may be found in one of them and not
    // in the other.
    if (frames.front().result.faceFound)
        result.firstShape = frames.front().shape;
    return result;
}

std::vector<FaceOutcome> facesAtFrame(const std::vector<StillResult>& results, int frame)
{
    // The frame index counts from 0, so the frame labelled 3 is index 2. The order of the photos
    // is kept.
    std::vector<FaceOutcome> faces;
    for (const StillResult& r : results)
        faces.push_back(r.faces[static_cast<size_t>(frame)]);
    return faces;
}

void printSummary(const char* label, const std::vector<StillResult>& results, int frame)
{
    // Counts the frames that the tracker itself reports as tracked, which is a separate figure
    // from the faces found in the summary below.
    int tracked = 0;
    double milliseconds = 0.0;
    for (const StillResult& r : results) {
        tracked += r.tracked[frame] ? 1 : 0;
        milliseconds += r.milliseconds[frame];
    }
    const FoundFaceSummary s = summariseFaces(facesAtFrame(results, frame), failureThreshold);
    // An empty result list divides by 1 instead of 0. The time is averaged over all photos, with
    // or without a face.
    const double count = results.empty() ? 1.0 : static_cast<double>(results.size());
    std::printf("%s: faces %d, found %d (%.1f%%, %d off the face), tracked %d; found faces: mean NME %.2f%%, "
                "median NME %.2f%%; all faces (a miss counts 1.0 and as a failure): mean NME %.2f%%, median NME "
                "%.2f%%, failure rate@%.2f %.1f%%, AUC@%.2f %.3f; %.1f ms per frame\n",
                label, s.faces, s.found, 100.0 * s.found / count, s.offFace, tracked, 100.0 * s.foundMean,
                100.0 * s.foundMedian, 100.0 * s.all.mean, 100.0 * s.all.median, failureThreshold,
                100.0 * s.all.failureRate, failureThreshold, s.all.auc, milliseconds / count);
}

// The photo with the annotated points (green) and the fitted ones (red).
bool drawResult(const std::string& folder, const AnnotatedFace& face, const StillResult& result, int index)
{
    // The grey photo is converted to colour first, since the points could not be told apart in a
    // single channel.
    cv::Mat image;
    cv::cvtColor(face.grey, image, cv::COLOR_GRAY2BGR);
    const int n = face.shape.rows / 2;
    for (int i = 0; i < n; ++i) {
        const cv::Point2d a(face.shape.at<double>(i), face.shape.at<double>(n + i));
        cv::circle(image, a, 2, cv::Scalar(0, 200, 0), -1, cv::LINE_AA);
        // Without a fit only the annotation is drawn. The yellow line joins each pair of points to
        // show the size and direction of the error, and goes in before the red dot so that the dot
        // stays on top.
        if (!result.shape.empty()) {
            const cv::Point2d f(result.shape.at<double>(i), result.shape.at<double>(n + i));
            cv::line(image, a, f, cv::Scalar(0, 200, 200), 1, cv::LINE_AA);
            cv::circle(image, f, 2, cv::Scalar(0, 0, 255), -1, cv::LINE_AA);
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "NME %.2f%%", 100.0 * result.errors.back());
    cv::putText(image, text, cv::Point(5, 15), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 255), 1, cv::LINE_AA);
    // The buffer is reused for the file name, so the label has to be drawn before this line. Index
    // 7 gives /0007.png, numbered by position in the evaluated set and not by the photo's own
    // name.
    std::snprintf(text, sizeof text, "/%04d.png", index);
    // OpenCV can report a failed write by returning false or by throwing; the caller sees false in
    // both cases.
    try {
        return cv::imwrite(folder + text, image);
    } catch (const cv::Exception&) {
        return false;
    }
}

// Where the error lies: mean point error per face part over the faces found.
std::vector<std::vector<double>> foundPointErrors(const std::vector<FaceOutcome>& faces)
{
    // One entry per outcome in the same order, copied as it stands, including those of faces that
    // were not found.
    std::vector<std::vector<double>> errors;
    for (const FaceOutcome& f : faces)
        errors.push_back(f.pointErrors);
    return errors;
}

// turned: with --by-yaw, the third frame's outcome by the turned faces'
// measure per face (else empty), written as the columns yaw and box_error.
bool writePerFace(const std::string& path, const std::vector<StillResult>& results,
                  const std::vector<AnnotatedFace>& faces, const std::vector<TurnedOutcome>& turned)
{
    std::ofstream out(path);
    if (!out)
        return false;
    // Fixes the decimal point to "." whatever the global locale is; a decimal comma would be read
    // as a column separator.
    out.imbue(std::locale::classic());
    out << "photo,detected,nme_frame1,nme_frame3" << (turned.empty() ? "" : ",yaw,box_error") << "\n";
    // results, faces and a non-empty turned must be parallel, entry k belonging to the same photo
    // in each.
    for (size_t k = 0; k < results.size(); ++k) {
        const StillResult& r = results[k];
        out << r.name << "," << (r.detected ? 1 : 0) << "," << r.errors[0] << "," << r.errors[stillFrames - 1];
        // A face that was not found is written with box_error 1.0, so the row keeps its full
        // number of columns.
        if (!turned.empty())
            out << "," << faces[k].yaw << "," << (turned[k].found ? turned[k].error : 1.0);
        out << "\n";
    }
    return static_cast<bool>(out);
}

} // namespace

// The first matching mode below takes over and parses the arguments itself, so its options never
// reach parseArguments. The remaining path evaluates photos in a fixed order: load and select the
// faces, load the model, run the photos, print the tables, then write the optional files.
int main(int argc, char** argv)
{
    // --video / --videos: steadiness on videos, beside dlib (VideoEvaluation.h).
    if (isVideoMode(argc, argv))
        return runVideoEvaluation(argc, argv);
    // --multi-clips: clips of several faces at once (MultiFaceEvaluation.h).
    if (isMultiFaceMode(argc, argv))
        return runMultiFaceEvaluation(argc, argv);
    // --clips: moving-face clips with ground truth (ClipEvaluation.h).
    if (isClipMode(argc, argv))
        return runClipEvaluation(argc, argv);
    // --face-free: frames and clips without a face (FaceFreeEvaluation.h).
    if (isFaceFreeMode(argc, argv))
        return runFaceFreeEvaluation(argc, argv);
    // --checker-roc: the failure checker on right and wrong fits (CheckerRoc.h).
    if (isCheckerRocMode(argc, argv))
        return runCheckerRoc(argc, argv);
    Arguments arguments;
    bool helpOnly = false;
    // The usage goes to stderr after an error and to stdout when it was asked for, so requested
    // help can be piped.
    if (!parseArguments(argc, argv, arguments, helpOnly)) {
        std::cerr << usageText;
        return 2;
    }
    if (helpOnly) {
        std::cout << usageText;
        return 0;
    }

    std::vector<AnnotatedFace> faces;
    for (const std::string& folder : arguments.folders) {
        // Loaded folder by folder, and one folder without usable photos ends the run, so the
        // printed figures cover each folder that was named.
        std::vector<AnnotatedFace> all = loadFaceFolder(folder);
        if (all.empty()) {
            std::cerr << "lindquaver-evaluate: no annotated photos (NAME.jpg with NAME.pts) in " << folder << "\n";
            return 2;
        }
        std::string error;
        // The poses are attached before the split and the insertion below, so that the faces
        // selected there carry their yaw.
        if (!readFolderPoses(folder, all, error)) {
            std::cerr << "lindquaver-evaluate: " << error << "\n";
            return 2;
        }
        // One face with a yaw is enough for a folder to pass; faces without one are counted and
        // left out of the yaw table later.
        if (arguments.byYaw && !std::any_of(all.begin(), all.end(), hasYaw)) {
            std::cerr << "lindquaver-evaluate: --by-yaw needs the poses of " << folder << " (" << folder
                      << "/poses.tsv)\n";
            return 2;
        }
        if (arguments.split == "validation") {
            // The split is made within each folder, so every folder is sampled by its own order.
            // The training part is not used and is dropped here.
            std::vector<AnnotatedFace> training;
            splitFaces(all, training, faces);
        } else {
            faces.insert(faces.end(), all.begin(), all.end());
        }
    }
    // Applies to the joined list and keeps its beginning: with 80 selected faces in each of two
    // folders, --limit 100 keeps 80 of the first and 20 of the second.
    if (arguments.limit > 0 && static_cast<int>(faces.size()) > arguments.limit)
        faces.resize(arguments.limit);
    // The code below reads faces.front(), so an empty selection has to stop here.
    if (faces.empty()) {
        std::cerr << "lindquaver-evaluate: no photos in the " << arguments.split << " split\n";
        return 2;
    }

    FrameTracker tracker(arguments.policy);
    try {
        tracker.load(arguments.model);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaluate: cannot use the model file " << arguments.model << "\n";
        return 3;
    }
    // Done after the load, on the tracker that holds the model.
    if (arguments.cascadeFallback)
        useCascadeFallback(tracker.tracker());

    // A shape has two rows per landmark: a model with 68 landmarks needs annotations of 136 rows.
    // The first photo's annotation is compared, since point errors need matching points.
    if (tracker.landmarkCount() * 2 != faces.front().shape.rows) {
        std::cerr << "lindquaver-evaluate: the model has " << tracker.landmarkCount()
                  << " landmarks, the annotations " << faces.front().shape.rows / 2 << "\n";
        return 3;
    }

    DlibPeer dlib;
    bool haveDlib = false;
    if (arguments.useDlib) {
        std::string error;
        // As in the video mode, a missing dlib or predictor file drops the comparison and not the
        // run.
        haveDlib = DlibPeer::available() && dlib.load(arguments.dlibModel, error);
        if (!haveDlib)
            std::cerr << "lindquaver-evaluate: " << (DlibPeer::available() ? error : std::string("built without dlib"))
                      << "; our tracker only\n";
    }

    // Receives one entry per photo in the order of faces; the per-face file and the drawings rely
    // on this order.
    std::vector<StillResult> results;
    results.reserve(faces.size());
    // Beside the run from the detector: the first frame's fit from the
    // annotation (the fit without the detector) and dlib, per face.
    std::vector<FaceOutcome> fromAnnotation, fromAnnotationRefined, dlibFaces;
    // The same by the turned faces' measure (--by-yaw).
    std::vector<TurnedOutcome> turnedOurs, turnedFits, turnedFromAnnotation, turnedDlib;
    for (size_t k = 0; k < faces.size(); ++k) {
        // An extra run from the annotated shape, made only when the main run starts from a
        // detection. With the other starts these vectors stay empty, and the rows built from them
        // are left out of the tables.
        if (arguments.start == "detection") {
            const StillResult fromShape = evaluateStill(tracker, faces[k], faces[k].shape);
            // firstFit is taken before refinement and faces.front() after it, so the two rows show
            // what refinement adds to the same frame.
            fromAnnotation.push_back(fromShape.firstFit);
            fromAnnotationRefined.push_back(fromShape.faces.front());
            if (arguments.byYaw)
                turnedFromAnnotation.push_back(
                    judgeTurnedFace(faces[k], !fromShape.firstShape.empty(), fromShape.firstShape));
        }
        if (haveDlib) {
            // An empty matrix means that dlib found no face, which is then judged as a miss.
            const cv::Mat shape = dlib.largestFaceShape(faces[k].grey, arguments.dlibUpsample);
            dlibFaces.push_back(judgeFace(!shape.empty(), shape, faces[k].shape));
            if (arguments.byYaw)
                turnedDlib.push_back(judgeTurnedFace(faces[k], !shape.empty(), shape));
        }
        // Stays empty for the starts detection and box.
        cv::Mat startShape;
        if (arguments.start == "annotation") {
            startShape = faces[k].shape;
        } else if (arguments.start == "pose") {
            ShapeModel& model = tracker.tracker().fitter.shapeModel;
            cv::Mat local, global;
            model.estimateParameters(faces[k].shape, local, global);
            // The estimate splits the annotation into local shape parameters and a global pose.
            // Zeroing the local part and keeping the pose yields the mean shape where the
            // annotated face is, without its individual form.
            local.setTo(0.0);
            model.computeShape2D(local, global, startShape);
        } else if (arguments.start == "placed") {
            // Cloned because transformShape changes its argument in place, and an ordinary cv::Mat
            // copy would share data with the model's initial shape and spoil it for the next
            // photo.
            startShape = tracker.tracker().starts.initialShape.clone();
            transformShape(startShape, estimateSimilarity(startShape, faces[k].shape));
        }
        // For every start other than box this is a default FoundFace, which evaluateStill passes
        // over in favour of startShape.
        const FoundFace startFace =
            arguments.start == "box" ? annotationBox(tracker.tracker(), faces[k].shape) : FoundFace();
        results.push_back(evaluateStill(tracker, faces[k], startShape, startFace));
        if (arguments.byYaw) {
            // Judges the last frame, like the frame 3 rows, with an empty shape counting as not
            // found.
            turnedOurs.push_back(judgeTurnedFace(faces[k], !results.back().shape.empty(), results.back().shape));
            turnedFits.push_back(judgeTurnedFace(faces[k], !results.back().fitted.empty(), results.back().fitted));
        }
        // A drawing that cannot be written ends the run at once, before any table is printed,
        // unlike the output files at the end.
        if (!arguments.drawFolder.empty() && !drawResult(arguments.drawFolder, faces[k], results.back(), static_cast<int>(k))) {
            std::cerr << "lindquaver-evaluate: cannot write into " << arguments.drawFolder << "\n";
            return 4;
        }
        // Progress goes to stderr, which keeps stdout for the report alone.
        if ((k + 1) % 50 == 0)
            std::fprintf(stderr, "evaluated %zu/%zu photos\n", k + 1, faces.size());
    }

    std::printf("model %s, %zu photos (%s split), first frame from %s\n", arguments.model.c_str(), faces.size(),
                arguments.split.c_str(), arguments.start.c_str());
    // The index counts from 0 while the label counts from 1.
    printSummary("frame 1", results, 0);
    printSummary("frame 3", results, stillFrames - 1);
    const std::string set = std::to_string(faces.size()) + " photos (" + arguments.split + ")";
    const std::string ours = "ours from the " + arguments.start;
    // Where the model refines: the third frame's fit before refinement too.
    const bool refines = !tracker.tracker().refiner.empty();
    // Collected even when the model does not refine, but printed and plotted only when it does.
    std::vector<FaceOutcome> fits;
    for (const StillResult& r : results)
        fits.push_back(r.lastFit);
    std::printf("\n%s", faceTableHeader(failureThreshold).c_str());
    std::printf("%s", faceTableRow(set, ours + ", frame 1", summariseFaces(facesAtFrame(results, 0), failureThreshold)).c_str());
    if (refines)
        std::printf("%s", faceTableRow(set, ours + ", frame 3, fit before refinement", summariseFaces(fits, failureThreshold)).c_str());
    // The label mentions refinement only where the model has it, so a plain fit is not presented
    // as a refined one.
    std::printf("%s", faceTableRow(set, ours + ", frame 3" + (refines ? ", after refinement" : ""),
                                   summariseFaces(facesAtFrame(results, stillFrames - 1), failureThreshold)).c_str());
    if (haveDlib)
        std::printf("%s", faceTableRow(set, "dlib (HOG detector + 68-point predictor)", summariseFaces(dlibFaces, failureThreshold)).c_str());
    std::printf("\nmean point error by face part over the faces found (dlib: the faces its detector finds):\n\n%s",
                regionTableHeader().c_str());
    if (refines)
        std::printf("%s", regionTableRow(ours + ", frame 3, fit before refinement", regionErrors(foundPointErrors(fits))).c_str());
    std::printf("%s", regionTableRow(ours + ", frame 3" + (refines ? ", after refinement" : ""),
                                     regionErrors(foundPointErrors(facesAtFrame(results, stillFrames - 1)))).c_str());
    // Empty unless the start was a detection, so the row appears only with that start.
    if (!fromAnnotation.empty())
        std::printf("%s", regionTableRow("ours from the annotation, frame 1 (the fit alone)",
                                         regionErrors(foundPointErrors(fromAnnotation))).c_str());
    if (!fromAnnotation.empty() && refines)
        std::printf("%s", regionTableRow("ours from the annotation, frame 1, after refinement",
                                         regionErrors(foundPointErrors(fromAnnotationRefined))).c_str());
    if (haveDlib)
        std::printf("%s", regionTableRow("dlib", regionErrors(foundPointErrors(dlibFaces))).c_str());
    if (arguments.byYaw) {
        // who and outcomes are parallel lists: every label pushed needs its outcomes pushed in the
        // same block, or the columns would carry the wrong names.
        std::vector<std::string> who = {"ours, frame 3"};
        std::vector<std::vector<TurnedOutcome>> outcomes = {turnedOurs};
        if (refines) {
            who.push_back("fit before refinement");
            outcomes.push_back(turnedFits);
        }
        if (!turnedFromAnnotation.empty()) {
            who.push_back("from the annotation, frame 1");
            outcomes.push_back(turnedFromAnnotation);
        }
        if (haveDlib) {
            who.push_back("dlib");
            outcomes.push_back(turnedDlib);
        }
        // Counted over the selected faces, after the split and the limit, so the number fits the
        // table printed with it.
        const long withoutYaw = std::count_if(faces.begin(), faces.end(), [](const AnnotatedFace& f) { return !hasYaw(f); });
        std::printf("\nturned faces (first frame from %s): found = a shape on the face; error = mean distance of "
                    "points 17-67 over sqrt(box area) of the annotation, over the faces found; %ld faces without a "
                    "usable yaw left out\n\n%s",
                    arguments.start.c_str(), withoutYaw, yawTable(who, outcomes).c_str());
    }
    // Pushes the buffered report out before the files are written, so that it precedes any error
    // message when both streams go to the same place.
    std::fflush(stdout);

    // The third curve exists only for a refining model, and the access to curves[2] below sits
    // under the same condition.
    std::vector<ErrorCurve> curves(refines ? 3 : 2);
    curves[0].label = "frame 1";
    curves[1].label = refines ? "frame 3, after refinement" : "frame 3";
    for (const StillResult& r : results) {
        // Photos without a face stay in the curves with their error of 1.0, so a curve does not
        // improve when faces are missed.
        curves[0].errors.push_back(r.errors[0]);
        curves[1].errors.push_back(r.errors[stillFrames - 1]);
    }
    if (refines) {
        curves[2].label = "frame 3, fit before refinement";
        for (const FaceOutcome& f : fits)
            curves[2].errors.push_back(f.error);
    }
    // A failed file sets the status but does not stop the others from being tried; one failure is
    // enough for exit code 4.
    int status = 0;
    // The path is tested first, so nothing is written for an option that was not given.
    if (!arguments.csv.empty() && !writeCurveCsv(arguments.csv, curves, failureThreshold, 160)) {
        std::cerr << "lindquaver-evaluate: cannot write " << arguments.csv << "\n";
        status = 4;
    }
    if (!arguments.plot.empty() &&
        !writeCurvePlot(arguments.plot, curves, failureThreshold,
                        "cumulative error, " + std::to_string(faces.size()) + " photos (" + arguments.split + ")")) {
        std::cerr << "lindquaver-evaluate: cannot write " << arguments.plot << "\n";
        status = 4;
    }
    // turnedOurs is empty without --by-yaw, and writePerFace then leaves out the yaw and box_error
    // columns.
    if (!arguments.perFace.empty() && !writePerFace(arguments.perFace, results, faces, turnedOurs)) {
        std::cerr << "lindquaver-evaluate: cannot write " << arguments.perFace << "\n";
        status = 4;
    }
    return status;
}
