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

std::string fixed(double v, int digits)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    return s.str();
}

struct Errors {
    std::vector<double> first, third, dlib;
    int detected = 0, dlibDetected = 0;
};

std::string summaryRow(const std::string& set, const std::string& who, const std::vector<double>& e,
                       int detected)
{
    const ErrorSummary s = summariseErrors(e, kThreshold);
    return "| " + set + " | " + who + " | " + std::to_string(s.count) + " | " +
           fixed(100.0 * detected / std::max(1, s.count), 1) + "% | " + fixed(100.0 * s.mean, 2) +
           "% | " + fixed(100.0 * s.median, 2) + "% | " + fixed(100.0 * s.failureRate, 1) + "% | " +
           fixed(s.auc, 3) + " |\n";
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
    table << "| faces | tracker | count | face found | mean NME | median NME | failures (NME > 0.08) | AUC@0.08 |\n"
          << "|---|---|---|---|---|---|---|---|\n";
    Errors all;
    for (const std::string& folder : folders) {
        std::vector<AnnotatedFace> faces = loadFaceFolder(folder), training, validation;
        if (faces.empty()) {
            std::cerr << "lq-bench-stills: no annotated faces in " << folder << "\n";
            return 4;
        }
        splitFaces(faces, training, validation);
        Errors e;
        for (const AnnotatedFace& face : validation) {
            // A face that is not found counts with error 1.0.
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey);
            e.first.push_back(stillFrameError(frames.front(), face.shape));
            e.third.push_back(stillFrameError(frames.back(), face.shape));
            e.detected += frames.front().result.faceFound ? 1 : 0;
            if (haveDlib) {
                const std::vector<cv::Rect> boxes = dlib.detect(face.grey, upsample);
                const int best = largestRect(boxes);
                if (best >= 0) {
                    e.dlib.push_back(normalisedMeanError(
                        dlib.predict(face.grey, boxes[static_cast<size_t>(best)]), face.shape));
                    ++e.dlibDetected;
                } else {
                    e.dlib.push_back(1.0);
                }
            }
        }
        const std::string set = folder.substr(folder.find_last_of('/') + 1) + " validation";
        table << summaryRow(set, "ours, first frame", e.first, e.detected)
              << summaryRow(set, "ours, third frame", e.third, e.detected);
        if (haveDlib)
            table << summaryRow(set, "dlib (HOG detector + 68-point predictor)", e.dlib, e.dlibDetected);
        all.first.insert(all.first.end(), e.first.begin(), e.first.end());
        all.third.insert(all.third.end(), e.third.begin(), e.third.end());
        all.dlib.insert(all.dlib.end(), e.dlib.begin(), e.dlib.end());
        all.detected += e.detected;
        all.dlibDetected += e.dlibDetected;
        std::cerr << set << ": " << validation.size() << " faces\n";
    }
    if (folders.size() > 1) {
        table << summaryRow("**all validation**", "ours, first frame", all.first, all.detected)
              << summaryRow("**all validation**", "ours, third frame", all.third, all.detected);
        if (haveDlib)
            table << summaryRow("**all validation**", "dlib (HOG detector + 68-point predictor)", all.dlib,
                                all.dlibDetected);
    }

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
        std::vector<ErrorCurve> curves{{"ours (third frame)", all.third}};
        if (haveDlib)
            curves.push_back({"dlib", all.dlib});
        if (!writeCurvePlot(plot, curves, kThreshold, "validation faces: cumulative error")) {
            std::cerr << "lq-bench-stills: cannot write " << plot << "\n";
            return 5;
        }
    }
    return 0;
}
