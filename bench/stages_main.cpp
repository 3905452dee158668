// lq-bench-stages: microbenchmarks of the per-frame stages of a continued
// frame on one thread at 640 x 480, on a face tracked through the first
// frames of a shared video.
//
//   lq-bench-stages [--model FILE] [--video FILE] [benchmark options]

#include "BenchData.h"
#include "track/FrameTracker.h"
#include "VideoFrames.h"
#include "ModelError.h"
#include "fit/NormalEquations.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frames 0 to 39 settle the tracker; frame 40 is the one most stage benchmarks work on.
const int kSettleFrames = 40;

// Filled once by prepare and then shared by all benchmarks. They run on the same tracker and
// change its state, so those that need a fixed starting point copy it back from here.
struct Scene {
    // The run loop's path for the whole frame; its tracker for the stages.
    std::unique_ptr<FrameTracker> frames;
    // Points into the tracker owned by frames, so it is valid only as long as frames is not
    // replaced.
    LandmarkTracker* tracker = nullptr;
    std::vector<cv::Mat> video;
    // Tracker state after the settling frames.
    cv::Mat local, global, shape;
    cv::Mat fitted; // the last settling frame's fit before refinement
    int view = 0;
    // Reference-frame state of the fit at window 7 just before its passes.
    cv::Mat referenceLocal, referenceGlobal;
};

Scene scene;

const TrackingSettings& settings() { return scene.frames->settings(); }
// The window size of a continued frame (the narrow list has one).
int narrowWindow() { return settings().narrowWindows.back(); }

// Tracks the settling frames, saves the resulting state, then rebuilds by hand the state in which
// the fit enters its optimisation passes. Returns false with a message when the video is too
// short, the model does not load or the face is lost.
bool prepare(const std::string& model, const std::string& video)
{
    // 70 frames at most: 40 to settle and 30 for the continued-frame benchmark to cycle through.
    // At least 42 are required.
    scene.video = loadPaddedVideo(video, kSettleFrames + 30);
    if (static_cast<int>(scene.video.size()) < kSettleFrames + 2) {
        std::cerr << "lq-bench-stages: cannot read enough frames of " << video << "\n";
        return false;
    }
    try {
        // The continued frame alone: the confirmation that every 30th frame
        // adds is the whole-frame scan below (and lq-bench-compare's
        // confirmation frame).
        TrackingSettings alone;
        alone.framesPerConfirmation = 0;
        scene.frames = std::make_unique<FrameTracker>(model, alone);
    } catch (const ModelError&) {
        std::cerr << "lq-bench-stages: cannot load the tracker model " << model << "\n";
        return false;
    }
    scene.tracker = &scene.frames->tracker();
    const TrackingSettings& s = settings();
    LandmarkTracker& t = *scene.tracker;
    bool tracked = false;
    for (int k = 0; k < kSettleFrames; ++k)
        tracked = scene.frames->track(scene.video[static_cast<size_t>(k)]).tracked;
    // Only the outcome of the last settling frame counts; a face lost and found again before that
    // is accepted.
    if (!tracked) {
        std::cerr << "lq-bench-stages: the face is not tracked at frame " << kSettleFrames << "\n";
        return false;
    }
    LandmarkFitter& f = t.fitter;
    // Deep copies, because the fitter goes on writing into its own matrices.
    scene.local = f.localParams.clone();
    scene.global = f.globalParams.clone();
    scene.shape = t.shape.clone();
    scene.fitted = scene.frames->fittedShape().clone();
    scene.view = f.selectView();

    // The fit's preparation at window 7, up to its optimisation passes.
    f.fit(scene.video[kSettleFrames], s.narrowWindows, s.iterations, s.clamp,
          s.tolerance); // fills the response maps
    // The fit has moved the parameters, so they are set back to the settled state; the response
    // maps it filled are kept for the pass benchmarks.
    scene.local.copyTo(f.localParams);
    scene.global.copyTo(f.globalParams);
    f.shapeModel.computeShape2D(f.localParams, f.globalParams, f.currentShape);
    // Maps the reference shape onto the current one in the image; its inverse therefore carries
    // the current shape into the reference frame.
    const Similarity toImage = estimateSimilarity(f.referenceShape, f.currentShape);
    const Similarity toReference = invertSimilarity(toImage);
    transformShape(f.currentShape, toReference);
    // The global parameters get the same transform as the shape, so that both still describe the
    // same face position.
    f.shapeModel.applySimilarity(toReference.a, toReference.b, toReference.tx, toReference.ty,
                                 f.globalParams);
    // No pass has moved the shape yet, so the sampled and the current shape start out equal.
    f.currentShape.copyTo(f.sampledShape);
    scene.referenceLocal = f.localParams.clone();
    scene.referenceGlobal = f.globalParams.clone();
    return true;
}

// Puts back the settled parameters in image coordinates, as fit expects them; the reference-frame
// pair serves optimize instead.
void restoreImageState()
{
    LandmarkFitter& f = scene.tracker->fitter;
    scene.local.copyTo(f.localParams);
    scene.global.copyTo(f.globalParams);
}

// The whole continued frame with the run's settings (argument 1), and with
// one run of the refiner instead of the mirrored ensemble (0).
void BM_ContinuedFrame(benchmark::State& state)
{
    FrameTracker& frames = *scene.frames;
    const TrackingSettings run = frames.settings();
    TrackingSettings measured = run;
    if (state.range(0) == 0)
        measured.ensemble.mirrored = false;
    frames.setSettings(measured);
    const int first = kSettleFrames, count = static_cast<int>(scene.video.size()) - first;
    int k = 0;
    for (auto _ : state) {
        const FrameResult result = frames.track(scene.video[static_cast<size_t>(first + k)]);
        benchmark::DoNotOptimize(result);
        k = (k + 1) % count;
    }
    frames.setSettings(run);
}

void BM_Relocation(benchmark::State& state)
{
    LandmarkTracker& t = *scene.tracker;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.relocateFace(scene.video[kSettleFrames]));
}

void BM_TemplateUpdate(benchmark::State& state)
{
    LandmarkTracker& t = *scene.tracker;
    // The update is measured after a relocation on the same frame, as one untimed preparation
    // before the loop.
    scene.shape.copyTo(t.shape);
    t.relocateFace(scene.video[kSettleFrames]);
    for (auto _ : state)
        benchmark::DoNotOptimize(t.updateTemplate(scene.video[kSettleFrames], false));
}

// Recomputes the maps from the windows the last fit left in its buffers, so cutting those windows
// from the image is not part of the time.
void BM_ResponseMaps(benchmark::State& state)
{
    LandmarkFitter& f = scene.tracker->fitter;
    std::vector<MultiPatch>& experts = f.patchExperts[static_cast<size_t>(scene.view)];
    const int n = f.shapeModel.pointCount();
    const int w = narrowWindow();
    ResponseWorkspace work; // as the fitter's: one for all experts
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            MultiPatch& expert = experts[static_cast<size_t>(i)];
            cv::Mat& map = f.responseMaps[static_cast<size_t>(i)];
            if (map.rows != w)
                continue; // inactive in this view
            // The window exceeds the patch by w - 1 to give w positions per side: a patch 11 wide
            // with w = 7 needs 17 pixels. This is only a view into the buffer, with no pixels
            // copied.
            const cv::Mat window = f.windowBuffers[static_cast<size_t>(i)](
                cv::Rect(0, 0, expert.width + w - 1, expert.height + w - 1));
            expert.computeResponse(window, map, work);
        }
        benchmark::ClobberMemory();
    }
}

void BM_OptimizePass(benchmark::State& state)
{
    const TrackingSettings& s = settings();
    LandmarkFitter& f = scene.tracker->fitter;
    const bool rigid = state.range(0) != 0;
    for (auto _ : state) {
        // Set back in every iteration, as the pass would otherwise start from its own previous
        // result. These small copies are part of the measured time.
        scene.referenceLocal.copyTo(f.localParams);
        scene.referenceGlobal.copyTo(f.globalParams);
        f.optimize(scene.view, narrowWindow(), s.iterations, rigid, s.tolerance, s.clamp);
        benchmark::ClobberMemory();
    }
    state.SetLabel(rigid ? "rigid" : "non-rigid");
}

// The non-rigid pass's normal equations on the Jacobian and mean-shift its
// last iteration left, with each kernel this processor runs.
void BM_NormalEquations(benchmark::State& state)
{
    const TrackingSettings& s = settings();
    // The benchmark argument indexes both this array and the names below, so their order and the
    // registered range must agree.
    const Kernel kernels[] = {Kernel::Plain, Kernel::Avx2};
    const Kernel kernel = kernels[state.range(0)];
    if (!kernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    LandmarkFitter& f = scene.tracker->fitter;
    scene.referenceLocal.copyTo(f.localParams);
    scene.referenceGlobal.copyTo(f.globalParams);
    f.optimize(scene.view, narrowWindow(), s.iterations, false, s.tolerance, s.clamp);
    // Copies provide outputs of the right size and leave the fitter's own matrices alone.
    cv::Mat system = f.hessian.clone(), rhs = f.gradient.clone();
    for (auto _ : state) {
        normalEquations(f.jacobian, f.meanShift, system, rhs, kernel);
        benchmark::ClobberMemory();
    }
    const char* names[] = {"plain", "avx2"};
    state.SetLabel(names[state.range(0)]);
}

void BM_Fit7(benchmark::State& state)
{
    const TrackingSettings& s = settings();
    LandmarkFitter& f = scene.tracker->fitter;
    for (auto _ : state) {
        // Each fit starts from the same settled parameters, so all iterations do the same work.
        restoreImageState();
        f.fit(scene.video[kSettleFrames], s.narrowWindows, s.iterations, s.clamp, s.tolerance);
        benchmark::ClobberMemory();
    }
}

void BM_FailureCheck(benchmark::State& state)
{
    LandmarkTracker& t = *scene.tracker;
    // Uses the saved view and shape, so the result does not depend on what earlier benchmarks did
    // to the tracker.
    for (auto _ : state)
        benchmark::DoNotOptimize(t.checker.check(scene.view, scene.video[kSettleFrames], scene.shape));
}

void BM_Detection(benchmark::State& state)
{
    LandmarkTracker& t = *scene.tracker;
    for (auto _ : state)
        benchmark::DoNotOptimize(t.detector.detect(scene.video[kSettleFrames]));
}

void BM_HogWholeFrameScan(benchmark::State& state)
{
    // A search of its own, independent of the tracker in scene.
    FaceSearch search;
    for (auto _ : state)
        benchmark::DoNotOptimize(search.run(FaceSearch::Stage::Whole, scene.video[kSettleFrames], nullptr));
}

// The refiner's cascade on the fit of the frame it was fitted on.
void BM_Refinement(benchmark::State& state)
{
    ShapeRefiner& refiner = scene.tracker->refiner;
    if (refiner.empty()) {
        state.SkipWithError("the model has no refiner");
        return;
    }
    cv::Mat shape = scene.fitted.clone();
    for (auto _ : state) {
        // refine works on the shape in place, so each round needs the unrefined fit again. The
        // sizes match, so the copy allocates nothing.
        scene.fitted.copyTo(shape);
        // The last settling frame, number 39, is the one this fit belongs to.
        refiner.refine(scene.video[kSettleFrames - 1], shape);
        benchmark::ClobberMemory();
    }
}

// The refinement as the frame policy runs it (RefinementEnsemble): one run
// (argument 0), with the mirrored run as a run does by default (1), with the
// mirrored run and two perturbed ones (2).
void BM_RefinementEnsemble(benchmark::State& state)
{
    ShapeRefiner& refiner = scene.tracker->refiner;
    if (refiner.empty()) {
        state.SkipWithError("the model has no refiner");
        return;
    }
    RefinementEnsembleSettings ensemble = settings().ensemble;
    ensemble.mirrored = state.range(0) >= 1;
    ensemble.perturbed = state.range(0) >= 2 ? 2 : 0;
    const std::vector<int> mirror = mirrorPermutation(scene.tracker->fitter.shapeModel.mean);
    RefinementEnsemble runs;
    cv::Mat shape = scene.fitted.clone();
    for (auto _ : state) {
        scene.fitted.copyTo(shape);
        runs.refine(refiner, scene.video[kSettleFrames - 1], shape, ensemble, mirror);
        benchmark::ClobberMemory();
    }
}

// The model's parameters estimated from the published shape, which a frame
// that continues from the refined shape adds to the refinement.
void BM_ParameterEstimation(benchmark::State& state)
{
    ShapeModel& model = scene.tracker->fitter.shapeModel;
    cv::Mat local, global;
    for (auto _ : state) {
        model.estimateParameters(scene.shape, local, global);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(model.estimateIterations()) + " rounds");
}

} // namespace

BENCHMARK(BM_ContinuedFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Relocation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemplateUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseMaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OptimizePass)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalEquations)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fit7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FailureCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Refinement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefinementEnsemble)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParameterEstimation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HogWholeFrameScan)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    std::string model = "./lib/face2.tracker.data";
    std::string video = dataFolder() + "/video/face-d3.mp4";
    // Takes what is not ours for the benchmark library, which expects the program name first. A
    // --model or --video without a value also lands here and is then refused as unrecognized.
    std::vector<char*> rest{argv[0]};
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--model") == 0 && k + 1 < argc)
            model = argv[++k];
        else if (std::strcmp(argv[k], "--video") == 0 && k + 1 < argc)
            video = argv[++k];
        else
            rest.push_back(argv[k]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    // Initialize has removed the options it knows, so anything left besides the program name is an
    // error. Checked before prepare, so that a typing mistake does not cost the loading and
    // tracking first.
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 2;
    cv::setNumThreads(1);
    // The benchmarks read scene without checking it, so they may run only after this has
    // succeeded.
    if (!prepare(model, video))
        return 3;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
