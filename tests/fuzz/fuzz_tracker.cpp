// Whole tracker model files on arbitrary bytes: LandmarkTracker::readSection
// from a string stream, then, for a file that loads, two tracked frames
// (detection, then re-location) with the failure check on, so that a model
// that loads but breaks the per-frame code shows up as well. Anything but a
// ModelError is a fault.
#include "FuzzSupport.h"
#include "IO.h"
#include "track/LandmarkTracker.h"
#include "detect/ShapePlacement.h"

#if __has_include("SyntheticTracker.h")
#include "SyntheticTracker.h"
#define LQ_HAVE_SYNTHETIC_TRACKER 1
#endif

#include <fstream>
#include <locale>
#include <sstream>

namespace {

void writeSeeds(const std::string& dir)
{
#ifdef LQ_HAVE_SYNTHETIC_TRACKER
    SyntheticTrackerOptions small;
    small.fitter.points = 4;
    small.fitter.variances = {10.0};
    small.fitter.patchSize = 3;
    std::ofstream(dir + "/synthetic-small", std::ios::binary) << syntheticTrackerModelText(small);
    SyntheticTrackerOptions twoViews = small;
    twoViews.fitter.views = 2;
    std::ofstream(dir + "/synthetic-two-views", std::ios::binary)
        << syntheticTrackerModelText(twoViews);
    std::ofstream(dir + "/synthetic-with-extensions", std::ios::binary)
        << syntheticTrackerModelText(small) << "extension first 7\n1 2 3 4\n"
        << "extension second 0\n\n";
    // A model with the HOG detector's placement: detection frames run the HOG search.
    LandmarkTracker withHog;
    std::istringstream core(syntheticTrackerModelText(small));
    core.imbue(std::locale::classic());
    withHog.readSection(core);
    ShapePlacement placement;
    placement.initialShape = withHog.starts.initialShape.clone();
    for (int k = 0; k < 4; ++k)
        placement.values[k] = withHog.starts.placement[k];
    withHog.extensions.push_back(placementSection(kHogPlacementSection, {placement}));
    std::ofstream out(dir + "/synthetic-hog-placement", std::ios::binary);
    IO::prepareOutput(out);
    withHog.writeSection(out);
#else
    (void)dir;
#endif
}

const cv::Mat& testFrame()
{
    static const cv::Mat frame = [] {
#ifdef LQ_HAVE_SYNTHETIC_TRACKER
        return syntheticFaceFrame(cv::Size(96, 96), cv::Rect(24, 24, 48, 48));
#else
        cv::Mat image(96, 96, CV_8U);
        cv::randu(image, 0, 256);
        return image;
#endif
    }();
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in.imbue(std::locale::classic());
    try {
        LandmarkTracker tracker;
        tracker.readSection(in);
        const std::vector<int> windowSizes = {7};
        for (int frame = 0; frame < 2; ++frame)
            tracker.track(testFrame(), windowSizes, -1, 2, 3.0, 0.01, true);
    } catch (const ModelError&) {
    }
    return 0;
}
