// lq-bench-stills: landmark accuracy on the validation photos (every fifth
// face of each folder, as the trainer holds them out), ours beside dlib's
// HOG detector and 68-point predictor, in one table and one error-curve plot.

#include "BenchData.h"
#include "DlibPeer.h"
#include "ErrorCurve.h"
#include "FaceData.h"
#include "FrameTracker.h"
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

const char* const kUsage =
    "usage: lq-bench-stills [--model FILE] [--dlib-model FILE] [--faces DIR ...]\n"
    "                       [--dlib-upsample N] [--out FILE.md] [--plot FILE.png]\n"
    "  --faces DIR        folder of NAME.jpg + NAME.pts (LQ_DATA_DIR/faces/helen-train and\n"
    "                     LQ_DATA_DIR/faces/afw); its validation split is measured\n"
    "  --dlib-upsample N  times dlib's detector doubles the photo first (1, as in dlib's examples)\n";

const double kThreshold = 0.08;

// Per face: ours at the first and the third frame, and dlib.
struct Outcomes {
    std::vector<FaceOutcome> first, third, dlib;
    void add(const Outcomes& o)
    {
        first.insert(first.end(), o.first.begin(), o.first.end());
        third.insert(third.end(), o.third.begin(), o.third.end());
        dlib.insert(dlib.end(), o.dlib.begin(), o.dlib.end());
    }
};

std::string rows(const std::string& set, const Outcomes& o, bool haveDlib)
{
    std::string text = faceTableRow(set, "ours, first frame", summariseFaces(o.first, kThreshold)) +
                       faceTableRow(set, "ours, third frame", summariseFaces(o.third, kThreshold));
    if (haveDlib)
        text += faceTableRow(set, "dlib (HOG detector + 68-point predictor)", summariseFaces(o.dlib, kThreshold));
    return text;
}

std::vector<double> errorsOf(const std::vector<FaceOutcome>& faces)
{
    std::vector<double> errors;
    for (const FaceOutcome& f : faces)
        errors.push_back(f.error);
    return errors;
}

} // namespace

int main(int argc, char** argv)
{
    std::string model = "./lib/face2.tracker.data", dlibModel = DlibPeer::defaultModelPath();
    std::string out, plot;
    std::vector<std::string> folders;
    int upsample = 1;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (k + 1 >= argc) {
            std::cerr << "lq-bench-stills: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++k];
        if (key == "--model")
            model = value;
        else if (key == "--dlib-model")
            dlibModel = value;
        else if (key == "--faces")
            folders.push_back(value);
        else if (key == "--out")
            out = value;
        else if (key == "--plot")
            plot = value;
        else if (key == "--dlib-upsample" && (value == "0" || value == "1" || value == "2"))
            upsample = value[0] - '0';
        else {
            std::cerr << "lq-bench-stills: bad option " << key << " " << value << "\n" << kUsage;
            return 2;
        }
    }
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
    const bool haveDlib = DlibPeer::available() && dlib.load(dlibModel, error);
    if (!haveDlib)
        std::cerr << "lq-bench-stills: "
                  << (DlibPeer::available() ? error : std::string("built without dlib"))
                  << "; our tracker only\n";

    std::ostringstream table;
    table << faceTableHeader(kThreshold);
    Outcomes all;
    for (const std::string& folder : folders) {
        std::vector<AnnotatedFace> faces = loadFaceFolder(folder), training, validation;
        if (faces.empty()) {
            std::cerr << "lq-bench-stills: no annotated faces in " << folder << "\n";
            return 4;
        }
        splitFaces(faces, training, validation);
        Outcomes o;
        for (const AnnotatedFace& face : validation) {
            // A face that is not found counts with error 1.0.
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey);
            o.first.push_back(judgeFace(frames.front().result.faceFound, frames.front().shape, face.shape));
            o.third.push_back(judgeFace(frames.back().result.faceFound, frames.back().shape, face.shape));
            if (haveDlib) {
                const cv::Mat shape = dlib.largestFaceShape(face.grey, upsample);
                o.dlib.push_back(judgeFace(!shape.empty(), shape, face.shape));
            }
        }
        const std::string set = folder.substr(folder.find_last_of('/') + 1) + " validation";
        table << rows(set, o, haveDlib);
        all.add(o);
        std::cerr << set << ": " << validation.size() << " faces\n";
    }
    if (folders.size() > 1)
        table << rows("**all validation**", all, haveDlib);

    std::cout << table.str();
    if (!out.empty()) {
        std::ofstream file(out);
        file << table.str();
        if (!file) {
            std::cerr << "lq-bench-stills: cannot write " << out << "\n";
            return 5;
        }
    }
    if (!plot.empty()) {
        std::vector<ErrorCurve> curves{{"ours (third frame)", errorsOf(all.third)}};
        if (haveDlib)
            curves.push_back({"dlib", errorsOf(all.dlib)});
        if (!writeCurvePlot(plot, curves, kThreshold, "validation faces: cumulative error")) {
            std::cerr << "lq-bench-stills: cannot write " << plot << "\n";
            return 5;
        }
    }
    return 0;
}
