// Probe (not for the repo): fits of aflw2000 validation faces from yawed starts.
#include "FaceData.h"
#include "FacePoses.h"
#include "track/FrameTracker.h"
#include "Parallel.h"
#include "StillTracking.h"
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <sstream>
// Takes the model, the photo folder, a comma-separated list of starts and an optional fourth
// value. Each chosen face is fitted once per start, and each fit gives one row of comma-separated
// output.
int main(int argc, char** argv)
{
    const std::string model = argv[1];
    const std::string folder = argv[2];
    std::vector<double> yaws;
    std::stringstream in(argv[3]);
    std::string item;
    while (std::getline(in, item, ',')) yaws.push_back(std::atof(item.c_str()));
    const bool align = argc > 4 && std::atoi(argv[4]) != 0;
    std::vector<AnnotatedFace> all = loadFaceFolder(folder), tr, faces;
    std::string error;
    readFolderPoses(folder, all, error);
    splitFaces(all, tr, faces);
    // One tracker per worker, as a fit changes the tracker's state; the count must match the 6
    // given to parallelFor.
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    for (int w = 0; w < 6; ++w) trackers.push_back(std::make_unique<FrameTracker>(model));
    // One slot per face keeps the output in face order whichever thread finishes first.
    std::vector<std::string> lines(faces.size());
    parallelFor(static_cast<int>(faces.size()), 6, [&](int k, int worker) {
        LandmarkTracker& t = trackers[worker]->tracker();
        const AnnotatedFace& f = faces[k];
        FoundFace box = annotationBox(t, f.shape);
        // If the variable is set, the detector's box replaces the annotated one, and a face it
        // does not find gives no rows.
        if (std::getenv("PROBE_DETECT")) {
            box = t.faceSearch.find(f.grey, nullptr);
            if (!box.found()) return;
        }
        cv::Mat grey = f.grey;
        t.greyFrame = grey;
        cv::Mat shape;
        for (double d : yaws) {
            // Resets the parameters from the box, so a start does not inherit the previous fit.
            t.startParameters(box);
            cv::Mat sl = t.fitter.localParams.clone(), sg = t.fitter.globalParams.clone(), from;
            // Values above 900 are codes, not angles: the pose is estimated from the annotated
            // shape and the local parameters are zeroed. 2000, 3000, 4000 and 5000 then put the
            // listed global entries back to those of the box start; other codes keep the whole
            // estimate.
            if (d > 900) { // pose start
                t.fitter.shapeModel.estimateParameters(f.shape, t.fitter.localParams, t.fitter.globalParams);
                t.fitter.localParams.setTo(0.0);
                cv::Mat& g = t.fitter.globalParams;
                const int code = static_cast<int>(d);
                if (code == 2000) g.at<double>(0) = sg.at<double>(0);
                if (code == 3000) { g.at<double>(4) = sg.at<double>(4); g.at<double>(5) = sg.at<double>(5); }
                if (code == 4000) { g.at<double>(1) = sg.at<double>(1); g.at<double>(3) = sg.at<double>(3); }
                if (code == 5000) { g.at<double>(0) = sg.at<double>(0); g.at<double>(4) = sg.at<double>(4); g.at<double>(5) = sg.at<double>(5); }
            } else if (d != 0) {
                cv::Mat turned;
                // The list is in degrees and the call takes radians: 30 becomes about 0.524. A
                // start of 0 skips the turn.
                turnPoseTo(t.fitter.shapeModel, t.fitter.localParams, t.fitter.globalParams, d * CV_PI / 180, from, turned);
            }
            static const char* wenv = std::getenv("PROBE_WINDOWS");
            std::vector<int> windows = {11, 9, 7};
            // A list such as "11,9" replaces the default window sizes entirely.
            if (wenv) { windows.clear(); std::stringstream ws(wenv); std::string w; while (std::getline(ws, w, ',')) windows.push_back(std::atoi(w.c_str())); }
            t.fitter.fit(grey, windows, 5, 3.0, 0.01);
            t.fitter.shapeModel.computeShape2D(t.fitter.localParams, t.fitter.globalParams, shape);
            const int view = t.fitter.selectView();
            const double score = t.checker.score(view, grey, shape);
            const double alignment = t.fitter.alignmentScore(grey);
            const double err = boxNormalisedInnerError(shape, f.shape);
            cv::Mat pl, pg;
            // Separate matrices keep the fitted parameters intact, as the row below still prints
            // one of them.
            t.fitter.shapeModel.estimateParameters(f.shape, pl, pg);
            const double ratio = pg.at<double>(0) / sg.at<double>(0);
            char line[256];
            std::snprintf(line, sizeof line, "%s,%.1f,%.0f,%d,%.4f,%.5f,%.5f,%.1f,%.3f,%d\n", f.name.c_str(), f.yaw, d, view, score,
                          alignment, err, t.fitter.globalParams.at<double>(2) * 180 / CV_PI, ratio, box.filter);
            // Drops the newline that ends the formatted text, so the scores per view can follow on
            // the same row.
            lines[k] += std::string(line, std::strlen(line) - 1);
            for (int v = 0; v < static_cast<int>(t.fitter.patchExperts.size()); ++v) {
                char cell[32];
                std::snprintf(cell, sizeof cell, ",%.4f", t.checker.score(v, grey, shape));
                lines[k] += cell;
            }
            lines[k] += "\n";
        }
    });
    std::printf("photo,yaw,start,view,score,alignment,error,fityaw,ratio,filter,s0,s1,s2,s3,s4,s5,s6,s7,s8\n");
    for (const std::string& l : lines) std::printf("%s", l.c_str());
}
