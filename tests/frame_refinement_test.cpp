// Refinement as a step of the frame policy (FrameTracker): without a refiner
// the published shape is the fit; with one it is the refined fit, blended
// with the previous frame's refinement in the fit's own frame and held
// steady against small displacements, while the tracking goes on from the
// fit (or, where asked, from the refined shape); by default the refiner runs
// on the picture and on its mirror image. Synthetic model, synthetic
// refiner: the test holds the step to its definition, not to a precision.

#include "track/FrameTracker.h"
#include "IO.h"
#include "LoopFakes.h"
#include "refine/RefinementEnsemble.h"
#include "refine/ShapeRefiner.h"
#include "SyntheticRefiner.h"
#include "SyntheticTracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const cv::Size kFrameSize(320, 240);
const cv::Rect kFace(110, 70, 100, 100);

bool sameValues(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The face moving a little from frame to frame.
std::vector<cv::Mat> movingFace(int frames)
{
    std::vector<cv::Mat> out;
    for (int k = 0; k < frames; ++k)
        out.push_back(syntheticFaceFrame(kFrameSize, kFace + cv::Point(2 * k, k)));
    return out;
}

// symmetric: a mean shape with a mirror permutation.
std::string writeModel(bool withRefiner, bool symmetric = false)
{
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string path =
        scratchDirectory("frame-refinement-" + test) + (withRefiner ? "/refining" : "/plain");
    SyntheticTrackerOptions options;
    if (symmetric)
        options.fitter.firstAngle = 0.5 * CV_PI;
    LandmarkTracker model;
    buildSyntheticTracker(model, options);
    if (withRefiner) {
        SyntheticRefinerOptions refiner;
        refiner.points = options.fitter.points;
        refiner.leafScale = 0.02;
        model.setRefiner(makeSyntheticRefiner(refiner));
    }
    std::ofstream out(path, std::ios::binary);
    IO::prepareOutput(out);
    model.writeSection(out);
    return path;
}

// Settings that publish the refiner's output itself.
TrackingSettings plainRefinement()
{
    TrackingSettings s;
    s.ensemble.mirrored = false;
    s.refinementBlend = 1.0;
    s.steadiness = 0.0;
    s.continueFromRefined = false;
    return s;
}

struct Shapes {
    std::vector<cv::Mat> published, fitted;
};

Shapes track(FrameTracker& tracker, const std::vector<cv::Mat>& frames)
{
    Shapes run;
    for (const cv::Mat& frame : frames) {
        EXPECT_TRUE(tracker.track(frame).tracked);
        run.published.push_back(tracker.shape().clone());
        run.fitted.push_back(tracker.fittedShape().clone());
    }
    return run;
}

} // namespace

TEST(FrameRefinement, WithoutARefinerTheFitIsPublished)
{
    const std::vector<cv::Mat> frames = movingFace(4);
    FrameTracker plain(writeModel(false));
    const Shapes run = track(plain, frames);
    LandmarkTracker reference(writeModel(false));
    for (size_t t = 0; t < frames.size(); ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(reference.track(frames[t], t == 0 ? std::vector<int>{11, 9, 7} : std::vector<int>{7}, -1, 5,
                                  3.0, 0.01, false),
                  0);
        EXPECT_TRUE(sameValues(run.published[t], reference.shape));
        EXPECT_TRUE(sameValues(run.fitted[t], reference.shape));
    }
}

TEST(FrameRefinement, RefinedFitIsPublishedAndTrackingGoesOnFromTheFit)
{
    const std::vector<cv::Mat> frames = movingFace(4);
    const std::string model = writeModel(true);
    FrameTracker refining(model, plainRefinement());
    TrackingSettings off = plainRefinement();
    off.refine = false;
    FrameTracker unrefined(model, off);
    const Shapes run = track(refining, frames);
    const Shapes fits = track(unrefined, frames);
    ShapeRefiner refiner = refining.tracker().refiner;
    ASSERT_FALSE(refiner.empty());
    for (size_t t = 0; t < frames.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(sameValues(run.fitted[t], fits.published[t])) << "the fits do not depend on the refinement";
        cv::Mat expected = run.fitted[t].clone();
        refiner.refine(frames[t], expected);
        EXPECT_TRUE(sameValues(run.published[t], expected));
        EXPECT_FALSE(sameValues(run.published[t], run.fitted[t])) << "the synthetic refiner moves the fit";
    }
}

// By default the refiner also runs on the mirror image (RefinementEnsemble,
// with the model's mirror permutation) and the runs are averaged.
TEST(FrameRefinement, RefinerRunsOnThePictureAndItsMirrorImageByDefault)
{
    const std::vector<cv::Mat> frames = movingFace(3);
    const std::string model = writeModel(true, true);
    TrackingSettings mirrored = plainRefinement();
    mirrored.ensemble = RefinementEnsembleSettings();
    ASSERT_TRUE(TrackingSettings().ensemble.mirrored) << "the run loop's default";
    FrameTracker tracker(model, mirrored);
    const Shapes run = track(tracker, frames);
    ShapeRefiner refiner = tracker.tracker().refiner;
    const std::vector<int> mirror = mirrorPermutation(tracker.tracker().fitter.shapeModel.mean);
    ASSERT_FALSE(mirror.empty()) << "the synthetic mean shape is symmetric";
    RefinementEnsemble ensemble;
    for (size_t t = 0; t < frames.size(); ++t) {
        SCOPED_TRACE(t);
        cv::Mat expected = run.fitted[t].clone(), once = run.fitted[t].clone();
        ensemble.refine(refiner, frames[t], expected, mirrored.ensemble, mirror);
        refiner.refine(frames[t], once);
        EXPECT_TRUE(sameValues(run.published[t], expected));
        EXPECT_GT(cv::norm(run.published[t], once, cv::NORM_INF), 1e-6) << "the mirrored run counts";
    }
}

TEST(FrameRefinement, RefinementBlendsWithThePreviousFramesInTheFitsFrame)
{
    const std::vector<cv::Mat> frames = movingFace(3);
    const std::string model = writeModel(true);
    TrackingSettings blended = plainRefinement();
    blended.refinementBlend = 0.25;
    FrameTracker tracker(model, blended);
    const Shapes run = track(tracker, frames);
    ShapeRefiner refiner = tracker.tracker().refiner;
    const cv::Mat& reference = refiner.referenceShape;
    cv::Mat previous; // the blended refinement of the frame before
    for (size_t t = 0; t < frames.size(); ++t) {
        SCOPED_TRACE(t);
        cv::Mat refined = run.fitted[t].clone(), offset;
        refiner.refine(frames[t], refined);
        referenceOffset(reference, run.fitted[t], refined, run.fitted[t], offset);
        // The first frame, from a detection, starts the blend afresh.
        if (!previous.empty())
            offset = 0.25 * offset + 0.75 * previous;
        cv::Mat expected = run.fitted[t].clone();
        addReferenceOffset(reference, expected, offset);
        EXPECT_LT(cv::norm(run.published[t], expected, cv::NORM_INF), 1e-9);
        previous = offset;
    }

    // A detection frame starts afresh: what it publishes is the refiner's own output.
    tracker.requestDetection();
    ASSERT_TRUE(tracker.track(frames[0]).startedFromDetection);
    cv::Mat afresh = tracker.fittedShape().clone();
    refiner.refine(frames[0], afresh);
    EXPECT_LT(cv::norm(tracker.shape(), afresh, cv::NORM_INF), 1e-9);
}

TEST(FrameRefinement, SteadinessDampsSmallDisplacementsAndPassesLargeOnes)
{
    // The same picture twice: the second frame's refined shape moves a little
    // from the first's, and the steadiness damps that move.
    const cv::Mat still = syntheticFaceFrame(kFrameSize, kFace);
    const std::string model = writeModel(true);
    FrameTracker loose(model, plainRefinement());
    TrackingSettings steady = plainRefinement();
    steady.steadiness = 0.5;
    FrameTracker held(model, steady);
    const Shapes loosely = track(loose, {still, still});
    const Shapes damped = track(held, {still, still});
    EXPECT_TRUE(sameValues(loosely.published[0], damped.published[0])) << "the first frame has nothing to hold to";
    const double freeMove = cv::norm(loosely.published[1], loosely.published[0]);
    const double dampedMove = cv::norm(damped.published[1], damped.published[0]);
    ASSERT_GT(freeMove, 0.0);
    EXPECT_LT(dampedMove, 0.5 * freeMove);

    // A face that jumps: its displacement passes whole.
    const cv::Mat jumped = syntheticFaceFrame(kFrameSize, kFace + cv::Point(60, 0));
    held.track(still);
    const cv::Mat before = held.shape().clone();
    ASSERT_TRUE(held.track(jumped).tracked);
    cv::Mat refinedJump = held.fittedShape().clone();
    ShapeRefiner refiner = held.tracker().refiner;
    refiner.refine(jumped, refinedJump);
    EXPECT_LT(cv::norm(held.shape(), refinedJump, cv::NORM_INF), 1e-9) << "moved far, not held back";
    EXPECT_GT(cv::norm(held.shape(), before, cv::NORM_INF), 30.0);
}

TEST(FrameRefinement, NextFrameCanContinueFromTheRefinedShape)
{
    const std::vector<cv::Mat> frames = movingFace(3);
    const std::string model = writeModel(true);
    TrackingSettings fromRefined = plainRefinement();
    fromRefined.continueFromRefined = true;
    FrameTracker a(model, plainRefinement()), b(model, fromRefined);
    const Shapes fromFit = track(a, frames), fromShape = track(b, frames);
    EXPECT_TRUE(sameValues(fromFit.fitted[0], fromShape.fitted[0]));
    EXPECT_FALSE(sameValues(fromFit.fitted[1], fromShape.fitted[1])) << "the second fit starts elsewhere";
}
