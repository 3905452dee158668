// lq-bench-stills: landmark accuracy on the validation photos (every fifth
// face of each folder, as the trainer holds them out), ours beside dlib's
// HOG detector and 68-point predictor, in one table and one error-curve plot.

#include "BenchData.h"
#include "DlibPeer.h"
#include "ErrorCurve.h"
#include "FaceData.h"
#include "track/FrameTracker.h"
#include "Metrics.h"
#include "ModelError.h"
#include "StillTracking.h"

#include <opencv2/core.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every option except -h and --help takes exactly one value, and --faces may be repeated; the
// parser in main relies on that pairing.
const char* const kUsage =
    "usage: lq-bench-stills [--model FILE] [--dlib-model FILE] [--faces DIR ...]\n"
    "                       [--dlib-upsample N] [--dlib-split-model FILE] [--out FILE.md] [--plot FILE.png]\n"
    "  --faces DIR        folder of NAME.jpg + NAME.pts (LQ_DATA_DIR/faces/helen-train and\n"
    "                     LQ_DATA_DIR/faces/afw); its validation split is measured\n"
    "  --dlib-upsample N  times dlib's detector doubles the photo first (1, as in dlib's examples)\n"
    "  --dlib-split-model FILE  a dlib predictor trained on our training split\n"
    "                     (lindquaver-dlibtrain), measured beside the others\n";

// The table header, each summary and the plot all take this one limit, so the figures in the table
// and the curves stay comparable.
const double kThreshold = 0.08;

// Per face: ours at the first and the third frame (and the third frame's
// fit before refinement), dlib, and dlib's predictor trained on our split.
struct Outcomes {
    // Each vector gets one entry per validation face, in the same order, found or not. The two
    // dlib vectors stay empty when their predictor is not loaded.
    std::vector<FaceOutcome> first, thirdFit, third, dlib, dlibOurSplit;
    void add(const Outcomes& o)
    {
        // Pairs of pointers let one loop append to the real members instead of to copies. The
        // argument must be another object, because a vector cannot insert a range of its own
        // elements.
        for (auto [to, from] : {std::pair{&first, &o.first}, std::pair{&thirdFit, &o.thirdFit},
                                std::pair{&third, &o.third}, std::pair{&dlib, &o.dlib},
                                std::pair{&dlibOurSplit, &o.dlibOurSplit}})
            to->insert(to->end(), from->begin(), from->end());
    }
};

// Gives two to five table rows for one set. The flags must match how the outcomes were collected,
// since a dlib row asked for without its predictor would summarise an empty vector.
std::string rows(const std::string& set, const Outcomes& o, bool refines, bool haveDlib, bool haveSplit)
{
    std::string text = faceTableRow(set, "ours, first frame", summariseFaces(o.first, kThreshold));
    if (refines)
        text += faceTableRow(set, "ours, third frame, fit before refinement", summariseFaces(o.thirdFit, kThreshold));
    text += faceTableRow(set, refines ? "ours, third frame (refined)" : "ours, third frame",
                         summariseFaces(o.third, kThreshold));
    if (haveDlib)
        text += faceTableRow(set, "dlib (HOG detector + 68-point predictor)", summariseFaces(o.dlib, kThreshold));
    if (haveSplit)
        text += faceTableRow(set, "dlib's trainer on our training split (HOG detector + its predictor)",
                             summariseFaces(o.dlibOurSplit, kThreshold));
    return text;
}

// Drops no face, so the ones not found still count in the curve's total.
std::vector<double> errorsOf(const std::vector<FaceOutcome>& faces)
{
    std::vector<double> errors;
    for (const FaceOutcome& f : faces)
        errors.push_back(f.error);
    return errors;
}

} // namespace

// Options are read first, then the models, then each folder is measured into its own outcomes and
// pooled for the total and the plot. Exit codes: 2 for options, 3 for the tracker model, 4 for a
// folder without faces, 5 for an output file. A dlib predictor that does not load only costs its
// rows and curve.
int main(int argc, char** argv)
{
    std::string model = "./lib/face2.tracker.data", dlibModel = DlibPeer::defaultModelPath();
    std::string out, plot, splitModel;
    std::vector<std::string> folders;
    int upsample = 1;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        // Tested before the check for a value, because help is the one option that stands alone.
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (k + 1 >= argc) {
            std::cerr << "lq-bench-stills: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        // Takes the next argument whatever it looks like: "--out --plot" sets the output name to
        // "--plot".
        const std::string value = argv[++k];
        if (key == "--model")
            model = value;
        else if (key == "--dlib-model")
            dlibModel = value;
        else if (key == "--dlib-split-model")
            splitModel = value;
        else if (key == "--faces")
            folders.push_back(value);
        else if (key == "--out")
            out = value;
        else if (key == "--plot")
            plot = value;
        else if (key == "--dlib-upsample" && (value == "0" || value == "1" || value == "2"))
            upsample = value[0] - '0';
        else {
            // Also reached by a known option with a value out of range, such as "--dlib-upsample
            // 3".
            std::cerr << "lq-bench-stills: bad option " << key << " " << value << "\n" << kUsage;
            return 2;
        }
    }
    // One --faces is enough to replace both default folders.
    if (folders.empty())
        folders = {dataFolder() + "/faces/helen-train", dataFolder() + "/faces/afw"};
    cv::setNumThreads(1);

    FrameTracker tracker;
    try {
        tracker.load(model);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-stills: cannot load the tracker model " << model << "\n";
        return 3;
    }
    DlibPeer dlib;
    std::string error;
    // The test for dlib comes first, so load is not called in a build without it.
    const bool haveDlib = DlibPeer::available() && dlib.load(dlibModel, error);
    if (!haveDlib)
        std::cerr << "lq-bench-stills: "
                  << (DlibPeer::available() ? error : std::string("built without dlib"))
                  << "; our tracker only\n";

    DlibPeer split;
    // Does not depend on haveDlib: the split predictor can be measured even when the standard one
    // fails to load.
    const bool haveSplit = !splitModel.empty() && DlibPeer::available() && split.load(splitModel, error);
    if (!splitModel.empty() && !haveSplit)
        std::cerr << "lq-bench-stills: " << error << "; without dlib's predictor of our split\n";
    // Valid only after the load above. It decides which rows and curves appear and how the third
    // frame is labelled.
    const bool refines = !tracker.tracker().refiner.empty();

    std::ostringstream table;
    table << faceTableHeader(kThreshold);
    Outcomes all;
    for (const std::string& folder : folders) {
        std::vector<AnnotatedFace> faces = loadFaceFolder(folder), training, validation;
        // Ends the whole run, and the rows of earlier folders are not printed, since the table
        // goes out only after the loop.
        if (faces.empty()) {
            std::cerr << "lq-bench-stills: no annotated faces in " << folder << "\n";
            return 4;
        }
        splitFaces(faces, training, validation);
        Outcomes o;
        for (const AnnotatedFace& face : validation) {
            // A face that is not found counts with error 1.0.
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey);
            // Needs at least one frame from trackStill. The front entry supplies the first-frame
            // figures and the back entry both third-frame figures, which share one found flag.
            o.first.push_back(judgeFace(frames.front().result.faceFound, frames.front().shape, face.shape));
            o.thirdFit.push_back(judgeFace(frames.back().result.faceFound, frames.back().fitted, face.shape));
            o.third.push_back(judgeFace(frames.back().result.faceFound, frames.back().shape, face.shape));
            if (haveDlib) {
                // An empty shape means that no face was found. It is still judged and stored, so
                // dlib is measured over as many faces as ours.
                const cv::Mat shape = dlib.largestFaceShape(face.grey, upsample);
                o.dlib.push_back(judgeFace(!shape.empty(), shape, face.shape));
            }
            if (haveSplit) {
                // Same photo and same upsampling as above, so the two dlib rows differ only in the
                // predictor file loaded.
                const cv::Mat shape = split.largestFaceShape(face.grey, upsample);
                o.dlibOurSplit.push_back(judgeFace(!shape.empty(), shape, face.shape));
            }
        }
        // "data/faces/afw" becomes "afw validation". Without a slash, npos + 1 wraps to 0 and the
        // whole name is kept.
        const std::string set = folder.substr(folder.find_last_of('/') + 1) + " validation";
        table << rows(set, o, refines, haveDlib, haveSplit);
        // Pools faces, not folder averages: with folders of 400 and 60 faces, the larger one
        // supplies 400 of the 460 entries.
        all.add(o);
        std::cerr << set << ": " << validation.size() << " faces\n";
    }
    // With a single folder these rows would only repeat the ones above.
    if (folders.size() > 1)
        table << rows("**all validation**", all, refines, haveDlib, haveSplit);

    std::cout << table.str();
    if (!out.empty()) {
        std::ofstream file(out);
        file << table.str();
        // A failed open also makes the write fail, so one test covers both. The table is already
        // on standard output by then.
        if (!file) {
            std::cerr << "lq-bench-stills: cannot write " << out << "\n";
            return 5;
        }
    }
    if (!plot.empty()) {
        std::vector<ErrorCurve> curves;
        if (refines)
            curves.push_back({"ours before refinement", errorsOf(all.thirdFit)});
        // The curves use the pooled outcomes of all folders, and this one is drawn with or without
        // a refiner.
        curves.push_back({refines ? "ours after refinement" : "ours (third frame)", errorsOf(all.third)});
        if (haveDlib)
            curves.push_back({"dlib", errorsOf(all.dlib)});
        if (haveSplit)
            curves.push_back({"dlib's trainer on our split", errorsOf(all.dlibOurSplit)});
        if (!writeCurvePlot(plot, curves, kThreshold, "validation faces: cumulative error")) {
            std::cerr << "lq-bench-stills: cannot write " << plot << "\n";
            return 5;
        }
    }
    return 0;
}
