// lq-bench-sizes: the per-frame cost by camera size and by face size, on
// one thread, and where it goes.
//
//   lq-bench-sizes [--model FILE] [--video FILE] [--face-video FILE] [--frames N] [--out FILE.md]
//                  [--face-scale F]
//
// --face-scale F measures the face scaled by F alone (no camera sizes), for
// a profile of one size (perf record).
// Camera sizes: the frames of --video (face-d6) scaled so that their height
// is the camera's (320x240 ... 3840x2160) and centred on black, so the face
// keeps its share of the picture. Face sizes: the frames of --face-video
// (face-d0, a 205-pixel face in a 512x512 frame) scaled by 1, 2, 4 and 8, as
// `brovik -s` does. Per frame, on the same frames: the loop's grey
// conversion (LoopPictures, as a video file without a window gives it), the
// continued frame (FrameTracker, the run loop's policy on a video file;
// counted where the frame continued from a tracked one and ran no
// confirmation), the loop's whole frame without decoding (the picture work
// and the tracking stage with its publication on a tracker of the stage's
// own: without a window; and with the window's picture: the copy to draw
// into, the overlay and the picture scaled for a 1920 x 1080 screen), and
// on every tenth frame a detection frame (a second
// tracker asked to start afresh). Then the stages of a continued frame on
// the tracker's state after its last frame, each repeated (median): the
// re-location (the frame reduced and searched), the fit at window 7, the
// refinement, the failure check, the template cut and the confirmation's
// whole-frame scan.

#include "BenchData.h"
#include "CameraFrame.h"
#include "Figures.h"
#include "track/FrameTracker.h"
#include "LoopPictures.h"
#include "ModelError.h"
#include "Options.h"
#include "Overlay.h"
#include "Preview.h"
#include "refine/RefinementEnsemble.h"
#include "Stats.h"
#include "TrackingStage.h"
#include "VideoFrames.h"
#include "lindquaver/Tracker.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = BenchClock;

std::vector<cv::Mat> readFrames(const std::string& path, int count)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path);
    cv::Mat frame;
    while (static_cast<int>(frames.size()) < count && capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

// How a source frame becomes a measured frame.
struct Scene {
    std::string name;
    std::function<void(const cv::Mat& source, cv::Mat& frame)> make;
};

Scene cameraScene(cv::Size camera)
{
    Scene scene;
    scene.name = std::to_string(camera.width) + "x" + std::to_string(camera.height);
    scene.make = [camera](const cv::Mat& source, cv::Mat& frame) { placeOnCamera(source, camera, frame); };
    return scene;
}

Scene scaledScene(double factor)
{
    Scene scene;
    scene.name = "x" + fmt(factor, 0);
    scene.make = [factor](const cv::Mat& source, cv::Mat& frame) {
        // brovik -s: the frame resampled linearly.
        if (factor == 1.0)
            source.copyTo(frame);
        else
            cv::resize(source, frame, cv::Size(static_cast<int>(source.cols * factor),
                                               static_cast<int>(source.rows * factor)),
                       0, 0, cv::INTER_LINEAR);
    };
    return scene;
}

struct SceneResult {
    std::string name;
    cv::Size frameSize;
    int frames = 0, tracked = 0;
    double faceWidth = 0.0; // median width of the tracked shape's box, pixels
    std::vector<double> pictures, continued, loopFrame, shownFrame, detection;
    // Stage medians, ms.
    double relocation = 0, fit = 0, refinement = 0, check = 0, templateCut = 0, wholeScan = 0, overlay = 0;
};

double repeatedMedian(int count, const std::function<void()>& step)
{
    std::vector<double> times;
    for (int k = 0; k < count; ++k) {
        const Clock::time_point start = Clock::now();
        step();
        times.push_back(millisecondsSince(start));
    }
    return median(times);
}

double boxWidth(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    double lo, hi;
    cv::minMaxLoc(shape.rowRange(0, n), &lo, &hi);
    return hi - lo;
}

SceneResult measure(const Scene& scene, const std::vector<cv::Mat>& sources, const std::string& model)
{
    SceneResult r;
    r.name = scene.name;
    TrackingSettings settings; // the run loop's on a video file
    FrameTracker loop(model, settings), detecting(model, settings);
    // The binding's stage, as the run loop drives it (with its own tracker).
    RunOptions options = defaultRunOptions();
    options.modelPath = model;
    options.videoPath = "frames"; // a video file: synchronous detection
    TrackingStage stage, shownStage;
    stage.start(options);
    shownStage.start(options);
    cv::Mat windowPicture, windowWork;

    cv::Mat frame, shown;
    std::vector<double> widths;
    std::unique_ptr<LoopPictures> pictures, shownPictures;
    for (size_t k = 0; k < sources.size(); ++k) {
        scene.make(sources[k], frame);
        if (!pictures) {
            r.frameSize = frame.size();
            pictures = std::make_unique<LoopPictures>(1.0, frame.size(), false, false);
            shownPictures = std::make_unique<LoopPictures>(1.0, frame.size(), false, true);
        }
        ++r.frames;
        Clock::time_point start = Clock::now();
        pictures->prepare(frame);
        r.pictures.push_back(millisecondsSince(start));

        start = Clock::now();
        const FrameResult result = loop.track(pictures->grey());
        const double ms = millisecondsSince(start);
        r.tracked += result.tracked ? 1 : 0;
        if (result.tracked && !result.startedFromDetection && !result.confirming) {
            r.continued.push_back(ms);
            widths.push_back(boxWidth(loop.shape()));
        }

        // The loop's whole frame without a window (--nodisplay), on a tracker
        // of the stage's own, and with one: the copy to draw into, the
        // overlay, and the picture scaled for a 1920 x 1080 screen as the
        // window takes it (without the window system's own drawing).
        start = Clock::now();
        pictures->prepare(frame);
        stage.processFrame(pictures->colour(), pictures->grey());
        r.loopFrame.push_back(millisecondsSince(start));
        start = Clock::now();
        shownPictures->prepare(frame);
        shownStage.processFrame(shownPictures->colour(), shownPictures->grey());
        const cv::Size onScreen = Preview::shownSize(frame.size(), cv::Size(1920, 1080));
        if (onScreen != frame.size())
            Preview::scaleForWindow(shownPictures->colour(), onScreen, windowPicture, windowWork);
        else
            shownPictures->colour().copyTo(windowPicture);
        r.shownFrame.push_back(millisecondsSince(start));

        if (k % 10 == 5) {
            detecting.restart();
            start = Clock::now();
            const FrameResult found = detecting.track(pictures->grey());
            if (found.faceFound)
                r.detection.push_back(millisecondsSince(start));
        }
    }
    r.faceWidth = median(widths);

    // The stages, on the last frame from the state the tracker ended in.
    const cv::Mat& grey = pictures->grey();
    LandmarkTracker& t = loop.tracker();
    const TrackingSettings& s = loop.settings();
    const cv::Mat local = t.fitter.localParams.clone(), global = t.fitter.globalParams.clone();
    const cv::Mat shape = t.shape.clone(), fitted = loop.fittedShape().clone();
    const int view = t.fitter.selectView();
    const int repeats = 15;
    r.relocation = repeatedMedian(repeats, [&] { t.relocateFace(grey); });
    r.fit = repeatedMedian(repeats, [&] {
        local.copyTo(t.fitter.localParams);
        global.copyTo(t.fitter.globalParams);
        t.fitter.fit(grey, s.narrowWindows, s.iterations, s.clamp, s.tolerance);
    });
    local.copyTo(t.fitter.localParams);
    global.copyTo(t.fitter.globalParams);
    if (!t.refiner.empty() && !fitted.empty()) {
        const std::vector<int> mirror = mirrorPermutation(t.fitter.shapeModel.mean);
        RefinementEnsemble runs;
        cv::Mat refined;
        r.refinement = repeatedMedian(repeats, [&] {
            fitted.copyTo(refined);
            runs.refine(t.refiner, grey, refined, s.ensemble, mirror);
        });
    }
    r.check = repeatedMedian(repeats, [&] { t.checker.score(view, grey, shape); });
    shape.copyTo(t.shape);
    r.templateCut = repeatedMedian(repeats, [&] { t.updateTemplate(grey, true); });
    r.wholeScan = repeatedMedian(5, [&] { t.faceSearch.wholeFrameFaces(grey); });
    lindquaver::Tracker mesh; // the mesh files, as the stage draws them
    mesh.load(lindquaver::ModelFiles{model, options.connectivityPath, options.triangulationPath});
    cv::Mat canvas;
    frame.copyTo(canvas);
    r.overlay = repeatedMedian(repeats, [&] {
        drawOverlay(canvas, shape, mesh.connectivity(), loop.visibility(view), mesh.triangulation());
    });
    return r;
}

std::string camerasTable(const std::vector<SceneResult>& results)
{
    const SceneResult* base = nullptr;
    for (const SceneResult& r : results)
        if (r.name == "640x480")
            base = &r;
    std::ostringstream md;
    md << "| camera | face width px | tracked | continued frame median ms (90th pct) | continued / 640x480 | "
          "detection frame median ms | loop's whole frame, no window, median ms | of which grey conversion ms | "
          "loop's whole frame with the window's picture, median ms |\n"
       << "|---|---|---|---|---|---|---|---|---|\n";
    for (const SceneResult& r : results) {
        md << "| " << r.name << " | " << fmt(r.faceWidth, 0) << " | " << r.tracked << " / " << r.frames << " | "
           << fmt(median(r.continued)) << " (" << fmt(percentile(r.continued, 0.9)) << ") | "
           << (base ? fmt(median(r.continued) / median(base->continued)) : std::string("–")) << " | "
           << fmt(median(r.detection)) << " | " << fmt(median(r.loopFrame)) << " | " << fmt(median(r.pictures))
           << " | " << fmt(median(r.shownFrame)) << " |\n";
    }
    return md.str();
}

std::string facesTable(const std::vector<SceneResult>& results)
{
    std::ostringstream md;
    md << "| scale | frame | face width px | tracked | continued frame median ms (90th pct) | continued / x1 |\n"
       << "|---|---|---|---|---|---|\n";
    for (const SceneResult& r : results)
        md << "| " << r.name << " | " << r.frameSize.width << "x" << r.frameSize.height << " | "
           << fmt(r.faceWidth, 0) << " | " << r.tracked << " / " << r.frames << " | " << fmt(median(r.continued))
           << " (" << fmt(percentile(r.continued, 0.9)) << ") | "
           << fmt(median(r.continued) / median(results.front().continued)) << " |\n";
    return md.str();
}

std::string stagesTable(const std::vector<SceneResult>& results)
{
    std::ostringstream md;
    md << "| frames | picture work | re-location | fit at 7 | refinement | failure check | template cut | "
          "confirmation scan | overlay |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const SceneResult& r : results)
        md << "| " << r.name << " | " << fmt(median(r.pictures)) << " | " << fmt(r.relocation) << " | "
           << fmt(r.fit) << " | " << fmt(r.refinement) << " | " << fmt(r.check) << " | " << fmt(r.templateCut)
           << " | " << fmt(r.wholeScan) << " | " << fmt(r.overlay, 3) << " |\n";
    return md.str();
}

} // namespace

int main(int argc, char** argv)
{
    std::string model = "./lib/face2.tracker.data";
    std::string video = dataFolder() + "/video/face-d6.mp4";
    std::string faceVideo = dataFolder() + "/video/face-d0.mp4";
    std::string out;
    int frames = 150;
    for (int k = 1; k < argc; ++k)
        if (std::string(argv[k]) == "--help" || std::string(argv[k]) == "-h") {
            std::cout << "usage: lq-bench-sizes [--model FILE] [--video FILE] [--face-video FILE] [--frames N] "
                         "[--out FILE.md] [--face-scale F]\n";
            return 0;
        }
    double onlyScale = 0.0; // all sizes
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string key = argv[k], value = argv[k + 1];
        if (key == "--model")
            model = value;
        else if (key == "--video")
            video = value;
        else if (key == "--face-video")
            faceVideo = value;
        else if (key == "--out")
            out = value;
        else if (key == "--frames")
            frames = std::max(20, std::atoi(value.c_str()));
        else if (key == "--face-scale" && (value == "1" || value == "2" || value == "4" || value == "8"))
            onlyScale = std::atof(value.c_str());
        else {
            std::cerr << "lq-bench-sizes: unknown option " << key << "\n";
            return 2;
        }
    }
    cv::setNumThreads(1);
    const std::vector<cv::Mat> cameraSources = readFrames(video, frames);
    const std::vector<cv::Mat> faceSources = readFrames(faceVideo, frames);
    if (cameraSources.size() < 20 || faceSources.size() < 20) {
        std::cerr << "lq-bench-sizes: cannot read enough frames of " << video << " and " << faceVideo << "\n";
        return 3;
    }
    std::vector<SceneResult> cameras, faces;
    try {
        for (const cv::Size camera : {cv::Size(320, 240), cv::Size(640, 480), cv::Size(1280, 720),
                                      cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
            if (onlyScale > 0.0)
                break;
            cameras.push_back(measure(cameraScene(camera), cameraSources, model));
            std::cerr << cameras.back().name << ": continued " << fmt(median(cameras.back().continued)) << " ms\n";
        }
        for (const double factor : {1.0, 2.0, 4.0, 8.0}) {
            if (onlyScale > 0.0 && factor != onlyScale)
                continue;
            faces.push_back(measure(scaledScene(factor), faceSources, model));
            std::cerr << faces.back().name << ": continued " << fmt(median(faces.back().continued)) << " ms\n";
        }
    } catch (const ModelError&) {
        std::cerr << "lq-bench-sizes: cannot load the tracker model " << model << "\n";
        return 4;
    }
    std::vector<SceneResult> all = cameras;
    all.insert(all.end(), faces.begin(), faces.end());

    std::ostringstream md;
    md << "By camera size (" << baseName(video) << ", " << cameraSources.size()
       << " frames, scaled to the camera's height and centred on black):\n\n"
       << camerasTable(cameras) << "\nBy face size (" << baseName(faceVideo) << ", " << faceSources.size()
       << " frames, the whole frame scaled as `brovik -s` does):\n\n"
       << facesTable(faces) << "\nStages of a continued frame, median ms (on the last frame of each run):\n\n"
       << stagesTable(all);
    std::cout << md.str();
    if (!out.empty()) {
        std::ofstream file(out);
        file << md.str();
        if (!file) {
            std::cerr << "lq-bench-sizes: cannot write " << out << "\n";
            return 5;
        }
    }
    return 0;
}
