// The shape refiner's section on arbitrary bytes: ShapeRefiner::readSection
// from a string stream, then, for a section that loads, a refinement of its
// reference shape placed into a small frame (read in the picture itself and,
// where the section asks for one, in a face frame), so that a section that
// loads but breaks the per-frame code shows up too. Anything but a ModelError
// is a fault.
#include "FuzzSupport.h"
#include "ModelError.h"
#include "refine/ShapeRefiner.h"

#if __has_include("SyntheticRefiner.h")
#include "SyntheticRefiner.h"
#define LQ_HAVE_SYNTHETIC_REFINER 1
#endif

#include <cmath>
#include <fstream>
#include <locale>
#include <sstream>

namespace {

void writeSeeds(const std::string& dir)
{
#ifdef LQ_HAVE_SYNTHETIC_REFINER
    SyntheticRefinerOptions small;
    std::ofstream(dir + "/synthetic-small", std::ios::binary) << syntheticRefinerSection(small);
    SyntheticRefinerOptions deep = small;
    deep.levels = 3;
    deep.depth = 4;
    deep.basis = 1;
    ShapeRefiner framed = makeSyntheticRefiner(deep);
    framed.frame.eyeDistance = 8.0;
    framed.frame.size = 24;
    framed.frame.blur = 1.0;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    framed.writeSection(text);
    std::ofstream(dir + "/synthetic-framed", std::ios::binary) << text.str();
#else
    (void)dir;
#endif
}

const cv::Mat& testFrame()
{
    static const cv::Mat frame = [] {
        cv::Mat image(64, 80, CV_8U);
        cv::randu(image, 0, 256);
        return image;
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
        ShapeRefiner refiner;
        refiner.readSection(in);
        // The reference shape, 20 pixels to the reference unit, in the middle
        // of the frame; and one far outside it.
        for (const double offset : {40.0, -5000.0}) {
            cv::Mat shape = refiner.referenceShape * 20.0 + offset;
            refiner.refine(testFrame(), shape);
        }
    } catch (const ModelError&) {
    }
    return 0;
}
