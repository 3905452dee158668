// Heap allocations of a continued frame of the frame policy, with the
// shipped model (refiner included) on the first frames of a shared video: the
// fit, the refinement, the parameters estimated afresh from the refined shape
// and the template step write into storage sized before. Work areas that
// follow the face's size (the re-location's scores, for one) grow to the
// largest size they meet and stay, so the frames are tracked twice and the
// second run is counted. The one allowance is OpenCV's: cv::resize, which
// reduces the frame for the re-location, allocates its interpolation tables
// on every call.

#include "AllocationCounter.h"
#include "track/FrameTracker.h"
#include "track/TemplateSearch.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";
const std::string kVideo = LQ_DATA_DIR "/video/face-d3.mp4";
const int kFrames = 60;
// cv::resize's tables (INTER_LINEAR on one thread): its coordinate and
// coefficient buffers.
const long kResizeAllocations = 2;

} // namespace

TEST(FrameAllocations, ContinuedFrameAllocatesNothingButTheFrameReduction)
{
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";
    if (!std::ifstream(kVideo))
        GTEST_SKIP() << "shared video " << kVideo << " not found (LQ_DATA_DIR)";
    if (!std::ifstream(kModel))
        GTEST_SKIP() << "no shipped model at " << kModel;
    if (!TemplateSearch::sumsExactlyHere())
        GTEST_SKIP() << "without AVX-512 VNNI the re-location runs cv::matchTemplate, whose "
                        "temporaries are OpenCV's";
    const std::vector<cv::Mat> frames = loadPaddedVideo(kVideo, kFrames);
    ASSERT_EQ(static_cast<int>(frames.size()), kFrames);
    // One thread: OpenCV's parallel loops would split their own allocations
    // between the threads differently from run to run.
    cv::setNumThreads(1);

    TrackingSettings settings; // the run loop's, refinement and steadiness on
    ASSERT_TRUE(settings.refine && settings.continueFromRefined);
    FrameTracker tracker(kModel, settings);
    ASSERT_FALSE(tracker.tracker().refiner.empty()) << "the shipped model refines";
    for (const cv::Mat& frame : frames)
        tracker.track(frame);
    tracker.restart();

    std::vector<long> counts;
    std::vector<FrameResult> results;
    for (const cv::Mat& frame : frames) {
        FrameResult result;
        counts.push_back(countAllocations([&] { result = tracker.track(frame); }));
        results.push_back(result);
    }
    int continued = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        const FrameResult& r = results[k];
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_TRUE(r.tracked);
        // A detection or a confirmation scans the frame with dlib's
        // detector, which allocates: not a continued frame.
        if (r.startedFromDetection || r.confirming || r.restarted)
            continue;
        ++continued;
        EXPECT_LE(counts[k], kResizeAllocations);
    }
    EXPECT_GE(continued, kFrames - 3) << "the start and a confirmation every 30 frames";
}
