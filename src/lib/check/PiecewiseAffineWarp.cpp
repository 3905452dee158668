/*
 * Resamples the part of an image that lies under a 2D shape into a fixed frame of pixels. A warp
 * is filled either by readSection, which validates what it read, or by fromReference, which
 * computes the same data from a triangulation; both end in allocateWork. From then on each crop
 * turns the given shape into six affine coefficients per triangle, then those into one source
 * position per frame pixel, and samples the image there. The coefficients and maps are members
 * that every crop overwrites, so one object must not crop on two threads at once.
 */
#include "check/PiecewiseAffineWarp.h"

#include "IO.h"
#include "ModelError.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

namespace {

// Tag written in front of a warp section; readers ignore it.
const int kSectionTag = 11;

// validate carries on to code that relies on the check just made, so this must not return. The
// detail goes in as an argument, not as part of the format, so a percent sign in it is harmless.
[[noreturn]] void reportBadWarp(SourceLine where, const std::string& detail)
{
    raiseModelError(where, "ERROR(%s,%d) : Malformed warp section: %s\n", detail.c_str());
}

std::string describe(const cv::Mat& m)
{
    return formatText("%d x %d of type code %d", m.rows, m.cols, m.depth());
}

// Bilinear weights of OpenCV's fixed-point remapping of 8-bit images: per
// sub-pixel position (1/32 pixel in x and y), the weights of the four
// neighbours in units of 2^-15.
struct BilinearWeights {
    // First index fy * 32 + fx; second index 0 to 3 for top left, top right, bottom left, bottom
    // right.
    short w[32 * 32][4];
    BilinearWeights()
    {
        for (int fy = 0; fy < 32; ++fy)
            for (int fx = 0; fx < 32; ++fx) {
                const float vy[2] = {1.0f - fy / 32.0f, fy / 32.0f};
                const float vx[2] = {1.0f - fx / 32.0f, fx / 32.0f};
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b)
                        w[fy * 32 + fx][a * 2 + b] = cv::saturate_cast<short>(vy[a] * vx[b] * 32768.0f);
            }
    }
};

// cv::remap(image, output, mapX, mapY, INTER_LINEAR, BORDER_CONSTANT, 0)
// for an 8-bit single-channel image, with the same fixed-point arithmetic
// and so the same result, but without the block buffers cv::remap
// allocates on every call.
void remapBilinear8u(const cv::Mat& image, cv::Mat& output, const cv::Mat& mapX,
                     const cv::Mat& mapY)
{
    // Built once, on the first call, and only read afterwards.
    static const BilinearWeights table;
    output.create(mapX.size(), CV_8U);
    const int width = image.cols, height = image.rows;
    const unsigned lastX = static_cast<unsigned>(std::max(width - 1, 0));
    const unsigned lastY = static_cast<unsigned>(std::max(height - 1, 0));
    const size_t step = image.step;
    for (int i = 0; i < output.rows; ++i) {
        const float* mx = mapX.ptr<float>(i);
        const float* my = mapY.ptr<float>(i);
        unsigned char* out = output.ptr<unsigned char>(i);
        for (int j = 0; j < output.cols; ++j) {
            // Rounds to the nearest 1/32 pixel: 10.3 becomes 330, which splits into pixel 10 (330
            // >> 5) and fraction 10 (330 & 31). Negative positions split downwards: -0.5 becomes
            // -16, so pixel -1 and fraction 16.
            const int fixedX = cv::saturate_cast<int>(mx[j] * 32.0f);
            const int fixedY = cv::saturate_cast<int>(my[j] * 32.0f);
            const int sx = cv::saturate_cast<short>(fixedX >> 5);
            const int sy = cv::saturate_cast<short>(fixedY >> 5);
            const short* w = table.w[(fixedY & 31) * 32 + (fixedX & 31)];
            int sum;
            // As unsigned, a negative sx or sy becomes huge and fails the test, so one comparison
            // covers both ends. Being below the last column and row guarantees that the right and
            // lower neighbours exist; an image one pixel wide or high never takes this path.
            if (static_cast<unsigned>(sx) < lastX && static_cast<unsigned>(sy) < lastY) {
                const unsigned char* p = image.ptr<unsigned char>(sy) + sx;
                sum = p[0] * w[0] + p[1] * w[1] + p[step] * w[2] + p[step + 1] * w[3];
            } else if (sx >= width || sx + 1 < 0 || sy >= height || sy + 1 < 0) {
                out[j] = 0;
                continue;
            } else { // on the border: neighbours outside the image count as 0
                const auto at = [&](int x, int y) -> int {
                    return x >= 0 && y >= 0 && x < width && y < height ? image.at<unsigned char>(y, x)
                                                                       : 0;
                };
                sum = at(sx, sy) * w[0] + at(sx + 1, sy) * w[1] + at(sx, sy + 1) * w[2] +
                      at(sx + 1, sy + 1) * w[3];
            }
            // Adding half of 2^15 before the shift rounds to nearest instead of down.
            out[j] = cv::saturate_cast<unsigned char>((sum + (1 << 14)) >> 15);
        }
    }
}

} // namespace

PiecewiseAffineWarp& PiecewiseAffineWarp::operator=(const PiecewiseAffineWarp& other)
{
    // Without this, self-assignment would still reach allocateWork and lose the current shape and
    // maps.
    if (this == &other)
        return *this;
    pixelCount = other.pixelCount;
    originX = other.originX;
    originY = other.originY;
    referenceShape = other.referenceShape.clone();
    triangles = other.triangles.clone();
    triangleMap = other.triangleMap.clone();
    mask = other.mask.clone();
    alpha = other.alpha.clone();
    beta = other.beta.clone();
    // The work matrices are not copied: the copy starts at its own reference shape and needs a
    // crop before its maps mean anything.
    allocateWork();
    return *this;
}

// The order of the reads is the file format and must match writeSection.
void PiecewiseAffineWarp::readSection(std::istream& stream)
{
    IO::readInt(stream); // section tag, not checked
    pixelCount = IO::readInt(stream);
    originX = IO::readDouble(stream);
    originY = IO::readDouble(stream);
    IO::readMatrix(stream, referenceShape);
    IO::readMatrix(stream, triangles);
    IO::readMatrix(stream, triangleMap);
    IO::readMatrix(stream, mask);
    IO::readMatrix(stream, alpha);
    IO::readMatrix(stream, beta);
    // Has to come before the mask conversion and allocateWork, which rely on the types and sizes
    // checked here.
    validate();
    if (mask.type() == CV_32S) {
        // Stored as integers: non-zero still marks a face pixel, now as 1.
        cv::Mat bytes;
        // compare marks the non-zero entries with 255, and the division brings them to 1.
        // buildMaps accepts byte masks only.
        cv::compare(mask, 0, bytes, cv::CMP_NE);
        mask = bytes / 255;
    }
    allocateWork();
}

void PiecewiseAffineWarp::validate() const
{
    if (referenceShape.type() != CV_64F || referenceShape.cols != 1 || referenceShape.rows % 2 != 0)
        reportBadWarp(LQ_HERE, "the reference shape is " + describe(referenceShape) +
                                    ", not 2n x 1 of type code 6");
    // Row k holds x and row k + n holds y of landmark k, so a vertex index below n keeps both
    // reads in computeCoefficients inside the matrix.
    const int n = referenceShape.rows / 2;
    const int count = triangles.rows;
    if (count != 0 && (triangles.type() != CV_32S || triangles.cols != 3))
        reportBadWarp(LQ_HERE,
                      "the triangles are " + describe(triangles) + ", not T x 3 of type code 4");
    for (int t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            const int vertex = triangles.at<int>(t, k);
            if (vertex < 0 || vertex >= n)
                reportBadWarp(LQ_HERE, formatText("triangle %d names landmark %d of %d", t, vertex, n));
        }
    for (const cv::Mat* m : {&alpha, &beta}) {
        // Without triangles the coefficient matrices must be empty too; otherwise they need one
        // row per triangle, because they are read by triangle index.
        const bool fits = count == 0 ? m->empty()
                                     : (m->type() == CV_64F && m->rows == count && m->cols == 3);
        if (!fits)
            reportBadWarp(LQ_HERE, std::string(m == &alpha ? "alpha" : "beta") + " is " +
                                        describe(*m) + formatText(", not %d x 3 of type code 6", count));
    }
    if (mask.type() != CV_8U && mask.type() != CV_32S)
        reportBadWarp(LQ_HERE, "the mask is " + describe(mask) + ", not of type code 0 or 4");
    if (triangleMap.size() != mask.size() || (!triangleMap.empty() && triangleMap.type() != CV_32S))
        reportBadWarp(LQ_HERE, "the triangle map is " + describe(triangleMap) +
                                    " and the mask " + describe(mask));
    int facePixels = 0;
    for (int i = 0; i < mask.rows; ++i)
        for (int j = 0; j < mask.cols; ++j) {
            const bool inside =
                mask.type() == CV_8U ? mask.at<unsigned char>(i, j) != 0 : mask.at<int>(i, j) != 0;
            if (!inside)
                continue;
            ++facePixels;
            // Only face pixels need a valid index, as buildMaps looks up no other; outside the
            // mask any value, such as -1, passes. With no triangles every face pixel is malformed.
            const int t = triangleMap.at<int>(i, j);
            if (t < 0 || t >= count)
                reportBadWarp(LQ_HERE, formatText("mask pixel (%d, %d) lies in triangle %d of %d", i,
                                                   j, t, count));
        }
    // FailureChecker sizes its weights and texture vector by pixelCount but fills the vector by
    // walking the mask, so the two must agree.
    if (facePixels != pixelCount)
        reportBadWarp(LQ_HERE, formatText("the pixel count is %d but the mask has %d face pixels",
                                           pixelCount, facePixels));
}

// Assigns new matrices rather than calling create, which would keep a buffer of the right size
// even if a copy-constructed warp shares it. Their contents are undefined until crop. currentShape
// is only a second header on the reference data, so it must not be written through.
void PiecewiseAffineWarp::allocateWork()
{
    mapX = cv::Mat(mask.size(), CV_32F);
    mapY = cv::Mat(mask.size(), CV_32F);
    coefficients = cv::Mat(triangles.rows, 6, CV_64F);
    currentShape = referenceShape;
}

void PiecewiseAffineWarp::writeSection(std::ostream& stream) const
{
    const std::streamsize precision = stream.precision();
    // 17 significant digits let a double read back to the same value; the caller's precision is
    // restored afterwards.
    stream.precision(std::numeric_limits<double>::max_digits10);
    stream << kSectionTag << '\n' << pixelCount << ' ' << originX << ' ' << originY << '\n';
    stream.precision(precision);
    IO::writeMatrix(stream, referenceShape);
    IO::writeMatrix(stream, triangles);
    IO::writeMatrix(stream, triangleMap);
    IO::writeMatrix(stream, mask);
    IO::writeMatrix(stream, alpha);
    IO::writeMatrix(stream, beta);
}

void PiecewiseAffineWarp::crop(const cv::Mat& image, cv::Mat& output, const cv::Mat& shape)
{
    CV_Assert(shape.type() == CV_64F && shape.rows == referenceShape.rows && shape.cols == 1);
    // Shares the caller's data without copying; the steps below only read it.
    currentShape = shape;
    // buildMaps reads the coefficients, so this order is fixed.
    computeCoefficients();
    buildMaps();
    if (mapX.empty()) { // a frame without pixels: nothing to sample
        output.create(mask.size(), image.type());
        return;
    }
    // The grey frames of the failure check are sampled without allocating;
    // other image types go through cv::remap itself.
    if (image.type() == CV_8UC1 && !image.empty())
        remapBilinear8u(image, output, mapX, mapY);
    else
        cv::remap(image, output, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
}

// Puts alpha = a0 + a1 x + a2 y, and beta likewise, into p = A + alpha (B - A) + beta (C - A) for
// the current vertices and collects the terms, so each pixel costs only two affine sums. Example:
// reference triangle (0,0), (4,0), (0,4) has a = (0, 0.25, 0) and b = (0, 0, 0.25). With current
// vertices (10,20), (18,20), (10,28), c becomes 10, 2, 0, 20, 0, 2, and frame point (1,1) maps to
// (12,22).
void PiecewiseAffineWarp::computeCoefficients()
{
    const int n = referenceShape.rows / 2;
    const int count = triangles.rows;
    coefficients.create(count, 6, CV_64F);
    for (int t = 0; t < count; ++t) {
        const int* vertex = triangles.ptr<int>(t);
        const double* a = alpha.ptr<double>(t);
        const double* b = beta.ptr<double>(t);
        const double xa = currentShape.at<double>(vertex[0], 0);
        const double ya = currentShape.at<double>(vertex[0] + n, 0);
        const double dxb = currentShape.at<double>(vertex[1], 0) - xa;
        const double dxc = currentShape.at<double>(vertex[2], 0) - xa;
        const double dyb = currentShape.at<double>(vertex[1] + n, 0) - ya;
        const double dyc = currentShape.at<double>(vertex[2] + n, 0) - ya;
        double* c = coefficients.ptr<double>(t);
        c[0] = xa + a[0] * dxb + b[0] * dxc;
        c[1] = b[1] * dxc + a[1] * dxb;
        c[2] = b[2] * dxc + a[2] * dxb;
        c[3] = ya + a[0] * dyb + b[0] * dyc;
        c[4] = b[1] * dyc + a[1] * dyb;
        c[5] = b[2] * dyc + a[2] * dyb;
    }
}

void PiecewiseAffineWarp::buildMaps()
{
    CV_Assert(mask.empty() || (mask.type() == CV_8U && triangleMap.type() == CV_32S &&
                               triangleMap.size() == mask.size()));
    mapX.create(mask.size(), CV_32F);
    mapY.create(mask.size(), CV_32F);
    // Neighbouring pixels mostly share a triangle, so the row pointer is looked up only on a
    // change. Face pixels have indices from 0 up, so -1 forces a lookup at the first one.
    int current = -1;
    const double* c = nullptr;
    for (int i = 0; i < mask.rows; ++i) {
        const unsigned char* inside = mask.ptr<unsigned char>(i);
        const int* triangle = triangleMap.ptr<int>(i);
        float* outX = mapX.ptr<float>(i);
        float* outY = mapY.ptr<float>(i);
        const double y = i + originY;
        for (int j = 0; j < mask.cols; ++j) {
            if (inside[j] == 0) {
                // Position (-1,-1) has fraction 0, so its whole weight falls on a pixel outside
                // the image and the output is 0.
                outX[j] = -1.0f;
                outY[j] = -1.0f;
                continue;
            }
            if (triangle[j] != current) {
                current = triangle[j];
                c = coefficients.ptr<double>(current);
            }
            // The coefficients expect reference coordinates, not frame indices, hence the origin
            // offset.
            const double x = j + originX;
            outX[j] = static_cast<float>(c[0] + c[1] * x + c[2] * y);
            outY[j] = static_cast<float>(c[3] + c[4] * x + c[5] * y);
        }
    }
}

PiecewiseAffineWarp PiecewiseAffineWarp::fromReference(const cv::Mat& referenceShape,
                                                       const cv::Mat& triangles)
{
    CV_Assert(referenceShape.type() == CV_64F && referenceShape.cols == 1 &&
              referenceShape.rows >= 2 && referenceShape.rows % 2 == 0);
    CV_Assert(triangles.empty() || (triangles.type() == CV_32S && triangles.cols == 3));
    const int n = referenceShape.rows / 2;
    const int count = triangles.empty() ? 0 : triangles.rows;

    PiecewiseAffineWarp warp;
    warp.referenceShape = referenceShape.clone();
    // An empty input still becomes a 0 x 3 integer matrix, so rows and type hold as for any other
    // warp.
    warp.triangles = count ? triangles.clone() : cv::Mat(0, 3, CV_32S);
    const auto px = [&](int k) { return warp.referenceShape.at<double>(k, 0); };
    const auto py = [&](int k) { return warp.referenceShape.at<double>(k + n, 0); };

    // Bounding box of the vertices in use (all landmarks without triangles).
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    const auto include = [&](int k) {
        // Checked before px and py read the landmark.
        CV_Assert(k >= 0 && k < n);
        minX = std::min(minX, px(k));
        maxX = std::max(maxX, px(k));
        minY = std::min(minY, py(k));
        maxY = std::max(maxY, py(k));
    };
    for (int t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k)
            include(warp.triangles.at<int>(t, k));
    if (count == 0)
        for (int k = 0; k < n; ++k)
            include(k);
    // An infinite bound could not be converted to an int size below.
    CV_Assert(std::isfinite(minX) && std::isfinite(maxX) && std::isfinite(minY) &&
              std::isfinite(maxY));
    warp.originX = std::floor(minX);
    warp.originY = std::floor(minY);
    // Counts whole pixels with both ends included: x from 2.3 to 5.7 gives origin 2 and width 5 -
    // 2 + 1 = 4.
    const int width = static_cast<int>(std::floor(maxX) - warp.originX) + 1;
    const int height = static_cast<int>(std::floor(maxY) - warp.originY) + 1;

    // Barycentric coordinates: p = a + alpha (b - a) + beta (c - a), solved
    // for alpha and beta as affine functions of p.
    warp.alpha = cv::Mat::zeros(count, 3, CV_64F);
    warp.beta = cv::Mat::zeros(count, 3, CV_64F);
    std::vector<char> hasArea(static_cast<size_t>(count), 0);
    for (int t = 0; t < count; ++t) {
        const int* v = warp.triangles.ptr<int>(t);
        const double xa = px(v[0]), ya = py(v[0]);
        const double dxb = px(v[1]) - xa, dyb = py(v[1]) - ya;
        const double dxc = px(v[2]) - xa, dyc = py(v[2]) - ya;
        // Twice the signed area. Its sign depends on the vertex order and cancels in the divisions
        // below, so either winding works.
        const double det = dxb * dyc - dxc * dyb;
        if (std::fabs(det) < 1e-12)
            continue;
        double* a = warp.alpha.ptr<double>(t);
        double* b = warp.beta.ptr<double>(t);
        a[1] = dyc / det;
        a[2] = -dxc / det;
        // Chosen so that alpha is 0 at vertex a; b[0] does the same for beta.
        a[0] = -(a[1] * xa + a[2] * ya);
        b[1] = -dyb / det;
        b[2] = dxb / det;
        b[0] = -(b[1] * xa + b[2] * ya);
        hasArea[static_cast<size_t>(t)] = 1;
    }

    const double tolerance = 1e-9;
    warp.mask = cv::Mat::zeros(height, width, CV_8U);
    warp.triangleMap = cv::Mat(height, width, CV_32S, cv::Scalar(-1));
    for (int i = 0; i < height; ++i) {
        const double y = i + warp.originY;
        for (int j = 0; j < width; ++j) {
            const double x = j + warp.originX;
            for (int t = 0; t < count; ++t) {
                // The all-zero rows of a flat triangle give u = w = 0 at every pixel, which would
                // pass the inside test and claim the whole frame.
                if (!hasArea[static_cast<size_t>(t)])
                    continue;
                const double* a = warp.alpha.ptr<double>(t);
                const double* b = warp.beta.ptr<double>(t);
                const double u = a[0] + a[1] * x + a[2] * y;
                const double w = b[0] + b[1] * x + b[2] * y;
                // The tolerance keeps pixels on an edge from being lost to rounding. In the
                // triangle (0,0), (4,0), (0,4), pixel (2,2) has u = w = 0.5, a sum of exactly 1,
                // and counts as inside.
                if (u >= -tolerance && w >= -tolerance && u + w <= 1.0 + tolerance) {
                    warp.mask.at<unsigned char>(i, j) = 1;
                    warp.triangleMap.at<int>(i, j) = t;
                    break;
                }
            }
        }
    }
    // Counted from the finished mask, so it meets the rule that validate enforces on warps read
    // from a stream.
    warp.pixelCount = cv::countNonZero(warp.mask);
    warp.allocateWork();
    return warp;
}
