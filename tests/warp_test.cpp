/*
 * Checks a piecewise affine warp on a small square of five points, from building it to cropping
 * images and storing it as text. Building fixes the frame data: mask, triangle map and the alpha
 * and beta weights. Each crop then takes a shape, refreshes the per-triangle coefficients and the
 * two pixel maps, and samples the image through them into a picture of the mask's size. The
 * section holds the fixed data but not the maps or coefficients, so reading must size those again.
 * Several tests compare data pointers, because which matrices share a buffer is part of the
 * behaviour they hold in place.
 */
#include "AllocationCounter.h"
#include "ErrorLines.h"
#include "IO.h"
#include "ModelError.h"
#include "check/PiecewiseAffineWarp.h"
#include "WarpSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace {

// The square's top and right triangles: the lower-left half of the frame
// lies outside the mask.
PiecewiseAffineWarp makeHalfSquareWarp()
{
    // The clone gives the warp a two-row triangle matrix of its own instead of a view into a
    // larger one.
    return PiecewiseAffineWarp::fromReference(squareShape(2.0, 3.0, 10.0),
                                              squareTriangles().rowRange(0, 2).clone());
}

// The upper bound of randu is exclusive, so 8-bit pixels cover 0 to 255. Varied pixels make a crop
// shifted by one pixel show up, which a constant picture would hide.
cv::Mat randomImage(cv::Size size, int type)
{
    cv::Mat image(size, type);
    cv::randu(image, 0, 256);
    return image;
}

// Stands in for comparing two warps value by value: equal texts mean that everything the section
// stores is equal.
std::string sectionText(const PiecewiseAffineWarp& warp)
{
    std::ostringstream out;
    warp.writeSection(out);
    return out.str();
}

} // namespace

TEST(WarpBuilder, FrameCoversTheTrianglesWithConsistentData)
{
    const PiecewiseAffineWarp warp = makeHalfSquareWarp();
    EXPECT_EQ(warp.originX, 2.0);
    EXPECT_EQ(warp.originY, 3.0);
    // A side of 10 covers pixels 0 to 10 with both edges counted, hence 11 rows and columns.
    ASSERT_EQ(warp.mask.size(), cv::Size(11, 11));
    EXPECT_EQ(warp.mask.type(), CV_8U);
    // With the rule j >= i checked below, the rows hold 11, 10, ... 1 pixels, 66 in all.
    EXPECT_EQ(warp.pixelCount, cv::countNonZero(warp.mask));
    // Top and right triangles: pixel (i, j) is inside when j >= i (anti-diagonal included).
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j) {
            EXPECT_EQ(warp.mask.at<unsigned char>(i, j) != 0, j >= i) << i << "," << j;
            // The triangle map and the mask must agree at every pixel: a valid triangle index
            // inside, -1 outside.
            const int t = warp.triangleMap.at<int>(i, j);
            if (warp.mask.at<unsigned char>(i, j))
                EXPECT_TRUE(t == 0 || t == 1);
            else
                EXPECT_EQ(t, -1);
        }
    EXPECT_EQ(warp.mapX.size(), warp.mask.size());
    // cv::Size gives the width first: six affine coefficients across, one row for each of the two
    // triangles.
    EXPECT_EQ(warp.coefficients.size(), cv::Size(6, 2));
}

TEST(WarpCrop, ReferenceShapeIsTheIdentityOfTheReferenceFrame)
{
    // Not const, because a crop writes the warp's maps, coefficients and current shape.
    PiecewiseAffineWarp warp = makeSquareWarp(2.0, 3.0, 10.0);
    const cv::Mat image = randomImage(cv::Size(20, 20), CV_8U);
    cv::Mat output;
    // The crop holds on to the buffer of the shape it gets; the clone keeps the current shape
    // apart from the reference shape.
    warp.crop(image, output, warp.referenceShape.clone());
    ASSERT_EQ(output.size(), warp.mask.size());
    for (int i = 0; i < output.rows; ++i)
        for (int j = 0; j < output.cols; ++j) {
            // The full set of triangles covers the whole frame, so unlike the half square no pixel
            // is left out of the comparison.
            ASSERT_NE(warp.mask.at<unsigned char>(i, j), 0);
            EXPECT_NEAR(warp.mapX.at<float>(i, j), j + warp.originX, 1e-5);
            EXPECT_NEAR(warp.mapY.at<float>(i, j), i + warp.originY, 1e-5);
            // The maps land on whole pixels, so bilinear sampling returns the pixel itself: output
            // (0, 0) is image row 3, column 2, which is the origin (2, 3) as x and y.
            EXPECT_EQ(output.at<unsigned char>(i, j), image.at<unsigned char>(i + 3, j + 2));
        }
}

TEST(WarpCrop, GlobalAffineShapeMapsEveryPixelByThatAffine)
{
    PiecewiseAffineWarp warp = makeSquareWarp(2.0, 3.0, 10.0);
    // x' = 2x - 0.5y + 7, y' = 0.25x + 1.5y - 4: affine on every triangle alike.
    cv::Mat shape = warp.referenceShape.clone();
    // Shapes store the five x values first and then the five y values, so point k has its y at row
    // k + 5. The point (2, 3) goes to x = 4 - 1.5 + 7 = 9.5 and y = 0.5 + 4.5 - 4 = 1.
    for (int k = 0; k < 5; ++k) {
        const double x = warp.referenceShape.at<double>(k, 0);
        const double y = warp.referenceShape.at<double>(k + 5, 0);
        shape.at<double>(k, 0) = 2 * x - 0.5 * y + 7;
        shape.at<double>(k + 5, 0) = 0.25 * x + 1.5 * y - 4;
    }
    cv::Mat output;
    // Only the maps are of interest here, so a constant image will do.
    warp.crop(cv::Mat(40, 40, CV_8U, cv::Scalar(1)), output, shape);
    EXPECT_EQ(warp.currentShape.data, shape.data); // the crop keeps the given shape, no copy
    for (int i = 0; i < warp.mask.rows; ++i)
        for (int j = 0; j < warp.mask.cols; ++j) {
            const double x = j + warp.originX, y = i + warp.originY;
            EXPECT_NEAR(warp.mapX.at<float>(i, j), 2 * x - 0.5 * y + 7, 1e-4);
            EXPECT_NEAR(warp.mapY.at<float>(i, j), 0.25 * x + 1.5 * y - 4, 1e-4);
        }
}

TEST(WarpCrop, OutsideTheMaskIsZeroAndOutputHasTheMaskSize)
{
    PiecewiseAffineWarp warp = makeHalfSquareWarp();
    // The reference square reaches x = 12 and y = 13, so the 5 x 7 image ends inside it while the
    // other two contain it. The output size must follow the mask in all three cases.
    for (const cv::Size imageSize : {cv::Size(5, 7), cv::Size(20, 20), cv::Size(300, 200)}) {
        // A uniform 200 makes a stray read from the image visible as a non-zero value outside the
        // mask.
        const cv::Mat image(imageSize, CV_8U, cv::Scalar(200));
        cv::Mat output;
        warp.crop(image, output, warp.referenceShape.clone());
        ASSERT_EQ(output.size(), warp.mask.size()) << imageSize;
        EXPECT_EQ(output.type(), CV_8U);
        for (int i = 0; i < output.rows; ++i)
            for (int j = 0; j < output.cols; ++j)
                if (!warp.mask.at<unsigned char>(i, j)) {
                    // At -1 a bilinear sample puts its whole weight one pixel outside the image,
                    // where a zero border yields 0.
                    EXPECT_EQ(warp.mapX.at<float>(i, j), -1.0f);
                    EXPECT_EQ(warp.mapY.at<float>(i, j), -1.0f);
                    EXPECT_EQ(output.at<unsigned char>(i, j), 0) << imageSize;
                }
    }
    // Inside the mask of the large image the grey value comes through.
    cv::Mat output;
    warp.crop(cv::Mat(20, 20, CV_8U, cv::Scalar(200)), output, warp.referenceShape.clone());
    // Pixel (0, 10) is the top right corner of the frame, which the top and right triangles do
    // cover.
    EXPECT_EQ(output.at<unsigned char>(0, 10), 200);
}

TEST(WarpCrop, TriangleWithCoincidentVerticesMapsToThatVertex)
{
    PiecewiseAffineWarp warp = makeSquareWarp(2.0, 3.0, 10.0);
    cv::Mat shape(10, 1, CV_64F);
    // All five points fall on (7.25, 4.5), so each target triangle has zero area. The mapping must
    // still give finite values, namely that point for every pixel.
    shape.rowRange(0, 5).setTo(7.25);
    shape.rowRange(5, 10).setTo(4.5);
    cv::Mat output;
    warp.crop(cv::Mat(20, 20, CV_32F, cv::Scalar(3.0f)), output, shape);
    // The output takes the image's type, here float instead of 8-bit grey.
    EXPECT_EQ(output.type(), CV_32F);
    for (int i = 0; i < warp.mask.rows; ++i)
        for (int j = 0; j < warp.mask.cols; ++j) {
            EXPECT_FLOAT_EQ(warp.mapX.at<float>(i, j), 7.25f);
            EXPECT_FLOAT_EQ(warp.mapY.at<float>(i, j), 4.5f);
        }
}

TEST(WarpCrop, GreyFramesAreSampledExactlyAsByCvRemap)
{
    PiecewiseAffineWarp warp = makeSquareWarp(2.0, 3.0, 10.0);
    // The fixed seed gives the same images and shapes on each run, so a reported size and trial
    // can be repeated.
    cv::RNG rng(5);
    // One-pixel and one-column images leave hardly any sample with all four neighbours inside,
    // which exercises the border handling.
    const cv::Size sizes[] = {{1, 1}, {1, 9}, {7, 5}, {20, 20}, {64, 48}};
    for (const cv::Size size : sizes)
        for (int trial = 0; trial < 20; ++trial) {
            cv::Mat image(size, CV_8U);
            rng.fill(image, cv::RNG::UNIFORM, 0, 256);
            // Corners anywhere from a little outside to beyond the image.
            cv::Mat shape(10, 1, CV_64F);
            for (int k = 0; k < 5; ++k) {
                shape.at<double>(k, 0) = rng.uniform(-4.0, size.width + 4.0);
                shape.at<double>(k + 5, 0) = rng.uniform(-4.0, size.height + 4.0);
            }
            // Rounding twice the value and halving it gives multiples of 0.5: 3.3 becomes 6.6,
            // then 7, then 3.5. Corners on such positions reach exact pixel hits and even weights
            // that random values would almost never produce.
            if (trial == 0) // on whole and half pixels exactly
                for (int k = 0; k < 10; ++k)
                    shape.at<double>(k, 0) = std::round(shape.at<double>(k, 0) * 2) / 2;
            cv::Mat output, expected;
            warp.crop(image, output, shape);
            // Remapping through the warp's own maps leaves the sampling as the only thing
            // compared; an error in the maps would affect both pictures alike. The zero constant
            // border is part of what the crop must match.
            cv::remap(image, expected, warp.mapX, warp.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(0));
            ASSERT_EQ(output.size(), expected.size());
            EXPECT_EQ(cv::countNonZero(output != expected), 0) << size << " trial " << trial;
        }
}

TEST(WarpCrop, SteadyStateReusesItsBuffers)
{
    PiecewiseAffineWarp warp = makeSquareWarp();
    const cv::Mat image = randomImage(cv::Size(30, 30), CV_8U);
    cv::Mat output;
    // The first crop may allocate; the pointers are taken after it, as the state later crops must
    // keep.
    warp.crop(image, output, warp.referenceShape.clone());
    const uchar* maps[] = {warp.mapX.data, warp.mapY.data, warp.coefficients.data, output.data};
    // Built before the counted call, so that its own allocation is not charged to the crop.
    const cv::Mat moved = shiftedShape(warp.referenceShape, 1.5, -0.5);
    if (allocationCountingSupported()) {
        EXPECT_EQ(countAllocations([&] { warp.crop(image, output, moved); }), 0);
    } else {
        // Without allocation counting the crop still has to run, since the pointer checks below
        // depend on a second crop.
        warp.crop(image, output, moved);
    }
    EXPECT_EQ(warp.mapX.data, maps[0]);
    EXPECT_EQ(warp.mapY.data, maps[1]);
    EXPECT_EQ(warp.coefficients.data, maps[2]);
    EXPECT_EQ(output.data, maps[3]);
}

TEST(WarpSection, RoundTripKeepsEveryValue)
{
    PiecewiseAffineWarp warp = makeHalfSquareWarp();
    warp.originX = 0.1; // not exact in binary: must survive the text
    warp.referenceShape.at<double>(4, 0) = 1.0 / 3.0;
    // Taken after both edits, so the text carries 0.1 and 1/3 and the comparison covers them.
    const std::string text = sectionText(warp);
    std::istringstream in(text);
    PiecewiseAffineWarp read;
    read.readSection(in);
    EXPECT_EQ(sectionText(read), text);
    EXPECT_EQ(read.originX, 0.1);
    EXPECT_EQ(read.referenceShape.at<double>(4, 0), 1.0 / 3.0);
    // A freshly read warp starts with its reference shape as the current one, sharing the buffer.
    EXPECT_EQ(read.currentShape.data, read.referenceShape.data);
    // The section stores no maps or coefficients, so these sizes show that reading prepared them
    // from the mask and the triangle count.
    EXPECT_EQ(read.mapX.size(), read.mask.size());
    EXPECT_EQ(read.mapX.type(), CV_32F);
    EXPECT_EQ(read.coefficients.size(), cv::Size(6, read.triangles.rows));
    EXPECT_EQ(cv::norm(read.alpha, warp.alpha, cv::NORM_INF), 0.0);
}

TEST(WarpSection, IntegerMaskOfZerosAndOnesIsAccepted)
{
    const PiecewiseAffineWarp warp = makeHalfSquareWarp();
    // The section with the mask written as a code-4 matrix.
    std::ostringstream out;
    // The values follow the order in which the section is read: the header line, then shape,
    // triangles, triangle map, mask, alpha and beta. The 2 and 3 repeat the origin of the half
    // square.
    out << "7 " << warp.pixelCount << " 2 3\n";
    IO::writeMatrix(out, warp.referenceShape);
    IO::writeMatrix(out, warp.triangles);
    IO::writeMatrix(out, warp.triangleMap);
    cv::Mat intMask;
    warp.mask.convertTo(intMask, CV_32S);
    IO::writeMatrix(out, intMask);
    IO::writeMatrix(out, warp.alpha);
    IO::writeMatrix(out, warp.beta);
    std::istringstream in(out.str());
    PiecewiseAffineWarp read;
    read.readSection(in);
    // Whatever type the mask was written in, it is held as 8-bit after reading, the type that the
    // other tests access it by.
    ASSERT_EQ(read.mask.type(), CV_8U);
    EXPECT_EQ(cv::norm(read.mask, warp.mask, cv::NORM_INF), 0.0);
}

TEST(WarpSection, InconsistentDataIsReportedAsMalformed)
{
    struct Case {
        const char* what;
        std::function<void(PiecewiseAffineWarp&)> damage;
    };
    // Each entry breaks one rule, mostly right at its limit. With five points the valid vertex
    // indices are 0 to 4, so 5 is the first refused; with two triangles the first refused index is
    // 2. An index of -1 is legal in the triangle map only outside the mask, and (0, 10) lies
    // inside.
    const Case cases[] = {
        {"triangle map smaller than the mask",
         [](PiecewiseAffineWarp& w) { w.triangleMap = w.triangleMap.rowRange(0, 5).clone(); }},
        {"vertex index not below n", [](PiecewiseAffineWarp& w) { w.triangles.at<int>(1, 2) = 5; }},
        {"negative vertex index", [](PiecewiseAffineWarp& w) { w.triangles.at<int>(0, 0) = -1; }},
        {"triangle index at a mask pixel not below T",
         [](PiecewiseAffineWarp& w) { w.triangleMap.at<int>(0, 10) = 2; }},
        {"triangle index -1 at a mask pixel",
         [](PiecewiseAffineWarp& w) { w.triangleMap.at<int>(0, 10) = -1; }},
        {"pixel count off by one", [](PiecewiseAffineWarp& w) { w.pixelCount += 1; }},
        {"alpha with two columns",
         [](PiecewiseAffineWarp& w) { w.alpha = w.alpha.colRange(0, 2).clone(); }},
        {"beta with one row too few",
         [](PiecewiseAffineWarp& w) { w.beta = w.beta.rowRange(0, 1).clone(); }},
        {"beta of floats", [](PiecewiseAffineWarp& w) { w.beta.convertTo(w.beta, CV_32F); }},
        {"reference shape as a row",
         [](PiecewiseAffineWarp& w) { w.referenceShape = w.referenceShape.t(); }},
        {"mask of doubles", [](PiecewiseAffineWarp& w) { w.mask.convertTo(w.mask, CV_64F); }},
    };
    for (const Case& c : cases) {
        // A new warp for each case keeps one damage from carrying over and hiding whether the next
        // is detected.
        PiecewiseAffineWarp warp = makeHalfSquareWarp();
        c.damage(warp);
        std::istringstream in(sectionText(warp));
        PiecewiseAffineWarp read;
        // The failed check is named on standard output and not read from the exception, so the
        // capture must begin before the read.
        testing::internal::CaptureStdout();
        EXPECT_THROW(read.readSection(in), ModelError) << c.what;
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(namesCheckIn(printed, "src/lib/check/PiecewiseAffineWarp.cpp"))
            << c.what << ": " << printed;
    }
}

TEST(WarpSection, TruncatedSectionIsReportedAsMalformed)
{
    const std::string text = sectionText(makeHalfSquareWarp());
    // Half the text ends before the last matrices, so reading runs out of input instead of meeting
    // a wrong value.
    std::istringstream in(text.substr(0, text.size() / 2));
    PiecewiseAffineWarp read;
    testing::internal::CaptureStdout();
    EXPECT_THROW(read.readSection(in), ModelError);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Malformed or truncated model file"),
              std::string::npos);
}

TEST(WarpCopies, AssignmentCopiesDeeplyAndCopyConstructionShares)
{
    PiecewiseAffineWarp source = makeHalfSquareWarp();
    PiecewiseAffineWarp assigned;
    assigned = source;
    // Copy construction copies the cv::Mat headers, so both warps refer to the same pixels;
    // assignment gives the target buffers of its own.
    const PiecewiseAffineWarp constructed(source);
    EXPECT_EQ(constructed.mask.data, source.mask.data);
    EXPECT_NE(assigned.mask.data, source.mask.data);
    EXPECT_NE(assigned.mapX.data, source.mapX.data);
    // The deep copy keeps the sharing inside the warp: its current shape points at its own
    // reference shape, not at the source's.
    EXPECT_EQ(assigned.currentShape.data, assigned.referenceShape.data);
    EXPECT_EQ(sectionText(assigned), sectionText(source));
    // Clearing the source in place also clears the constructed copy's mask, while the assigned one
    // must keep its full pixel count.
    source.mask.setTo(0);
    EXPECT_EQ(cv::countNonZero(assigned.mask), assigned.pixelCount);
}
