// The section readers of the tracker model's parts on arbitrary bytes. The
// first byte picks the reader; the rest is the section. After a successful
// read the object is used once, so that a section that loads but cannot be
// used shows up too. Anything but a ModelError is a fault.
#include "FuzzSupport.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "fit/Patch.h"
#include "model/ShapeModel.h"
#include "detect/ShapePlacement.h"
#include "SyntheticFitter.h"

#include <fstream>
#include <locale>
#include <sstream>

namespace {

// The order is part of the input format: seeds store the value as their first byte, and the target
// reduces that byte modulo ReaderCount. Inserting or reordering entries makes saved inputs reach
// another reader.
enum Reader : std::uint8_t { Shape, SinglePatch, Multi, Fitter, Placement, ReaderCount };

// Landmarks of the model a placement section is read for.
const int kPlacementLandmarks = 4;

void useShape(ShapeModel& model)
{
    // Starts from the model's own identity parameters, so the basis and mean just read are
    // combined without inventing parameter sizes here.
    cv::Mat local, global, shape2D;
    model.identityParameters(local, global);
    model.computeShape2D(local, global, shape2D);
}

void usePatch(Patch& patch)
{
    // Two pixels larger than the patch each way: a 3x3 patch gets a 5x5 window and fits at 3x3
    // positions.
    cv::Mat window(patch.weights.rows + 2, patch.weights.cols + 2, CV_32F);
    cv::randu(window, 0.0, 255.0);
    cv::Mat response;
    patch.computeResponse(window, response);
}

void useMultiPatch(MultiPatch& multi)
{
    if (multi.patches.empty())
        return; // the fitter samples no window for it: the size is not used
    // Sized from the section's width and height, not from the patches' own weights, so a
    // disagreement between them is exercised here.
    cv::Mat window(multi.height + 2, multi.width + 2, CV_32F);
    cv::randu(window, 0.0, 255.0);
    cv::Mat response;
    multi.computeResponse(window, response);
}

// One fit of a small frame, started from the identity pose moved into it.
void useFitter(LandmarkFitter& fitter)
{
    static const cv::Mat frame = [] {
        cv::Mat image(96, 96, CV_8U);
        cv::randu(image, 0, 256);
        return image;
    }();
    // Elements 4 and 5 are the translation; 48 is the middle of the 96-pixel frame. This comes
    // after readSection, and before fit, which starts from these values.
    fitter.globalParams.at<double>(4) = 48.0;
    fitter.globalParams.at<double>(5) = 48.0;
    fitter.fit(frame, {7}, 2, 3.0, 0.01);
}

Patch samplePatch(int type, int w, int h)
{
    Patch patch;
    patch.type = type;
    patch.scale = -0.75;
    patch.bias = 0.25;
    // OpenCV takes rows first, hence h before w.
    patch.weights.create(h, w, CV_32F);
    cv::randu(patch.weights, -1.0, 1.0);
    return patch;
}

void writeSeed(const std::string& dir, const std::string& name, Reader reader,
               const std::function<void(std::ostream&)>& write)
{
    std::ofstream out(dir + "/" + name, std::ios::binary);
    IO::prepareOutput(out);
    // Raw byte, the counterpart of data[0] in the target. Readers are below ReaderCount, so the
    // modulo there leaves them unchanged.
    out.put(static_cast<char>(reader));
    write(out);
}

void writeSeeds(const std::string& dir)
{
    ShapeModel shape;
    // Four landmarks in 3D, all x, then all y, then all z: a square of side 20 with depths 0 and
    // 1.
    shape.mean = (cv::Mat_<double>(12, 1) << -10, 10, 10, -10, -10, -10, 10, 10, 0, 1, 0, 1);
    // Two orthonormal columns of 12 rows, one for each eigenvalue below.
    shape.basis = cv::Mat::eye(12, 2, CV_64F);
    shape.eigenvalues = (cv::Mat_<double>(2, 1) << 4.0, 1.0);
    writeSeed(dir, "shape", Shape, [&](std::ostream& out) { shape.writeSection(out); });
    const Patch patch = samplePatch(Patch::Gradient, 3, 3);
    writeSeed(dir, "patch", SinglePatch, [&](std::ostream& out) { patch.writeSection(out); });
    MultiPatch multi;
    multi.width = multi.height = 3;
    for (int type : {Patch::Intensity, Patch::Gradient, Patch::BinaryPattern})
        multi.patches.push_back(samplePatch(type, 3, 3));
    writeSeed(dir, "multipatch", Multi, [&](std::ostream& out) { multi.writeSection(out); });
    SyntheticFitterOptions options;
    options.points = 4;
    options.variances = {10.0};
    options.patchSize = 3;
    options.views = 2;
    writeSeed(dir, "fitter", Fitter, [&](std::ostream& out) { out << syntheticFitterSection(options); });
    ShapePlacement placement;
    placement.initialShape = (cv::Mat_<double>(2 * kPlacementLandmarks, 1) << -1, 1, 1, -1, -1, -1, 1, 1);
    placement.values[0] = 0.01;
    placement.values[3] = 0.1;
    writeSeed(dir, "placement", Placement, [&](std::ostream& out) {
        // Only the payload is written, because the target wraps the bytes in a ModelExtension
        // itself.
        out << placementSection(kHogPlacementSection, {placement, placement}).payload;
    });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    in.imbue(std::locale::classic());
    // Covers the use as well as the read: a ModelError from either is an accepted outcome, while
    // other exceptions escape to the fuzzer.
    try {
        // Every byte value selects a reader: 7 % 5 is 2, Multi.
        switch (data[0] % ReaderCount) {
        case Shape: {
            ShapeModel model;
            model.readSection(in);
            useShape(model);
            break;
        }
        case SinglePatch: {
            Patch patch;
            patch.readSection(in);
            usePatch(patch);
            break;
        }
        case Fitter: {
            LandmarkFitter fitter;
            fitter.readSection(in);
            useFitter(fitter);
            break;
        }
        case Placement: {
            // str() returns the whole buffer whatever the read position, here everything after the
            // first byte.
            const ModelExtension section{kHogPlacementSection, in.str()};
            const std::vector<ShapePlacement> placements =
                readPlacementSection({section}, kHogPlacementSection, kPlacementLandmarks);
            cv::Mat shape;
            // Filter numbers 0 to 4 are tried however many placements loaded, so they can exceed
            // the list, as with the seed's two. An empty list skips the loop.
            for (int filter = 0; filter < 5 && !placements.empty(); ++filter)
                placementFor(placements, filter).place(cv::Rect(10, 20, 80, 80), 0.4, shape);
            break;
        }
        // Reached only by Multi, the one remainder without a case of its own.
        default: {
            MultiPatch multi;
            multi.readSection(in);
            useMultiPatch(multi);
            break;
        }
        }
    } catch (const ModelError&) {
    }
    return 0;
}
