/*
 * Checks the landmark fit from its parts up to the whole: similarity transforms, the text section,
 * choice of view, window sampling, single optimisation passes and complete fits. The fitters are
 * synthetic and small, so expected values follow from arithmetic or from a second, independent
 * calculation. Shapes are single columns holding all x values, then all y values, so landmark i
 * has its y at row n + i. Pass tests put hand-made response maps into a fitter and call optimize
 * directly; fit tests render dots at a known shape and start from displaced parameters. Work
 * buffers are inspected after a fit, which therefore has to leave them in place.
 */
#include "fit/LandmarkFitter.h"

#include "AllocationCounter.h"
#include "ErrorLines.h"
#include "IO.h"
#include "SyntheticFitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Values are stored as doubles in one column, the layout the fitter's shapes, parameters and view
// centres share. A shape is written with its x values first: {1, 5, 3, 2, 8, 2} is the three
// points (1, 2), (5, 8) and (3, 2).
cv::Mat column(std::initializer_list<double> values)
{
    cv::Mat m(static_cast<int>(values.size()), 1, CV_64F);
    int i = 0;
    for (double v : values)
        m.at<double>(i++) = v;
    return m;
}

// Order of the values: scale, the three angles about x, y and z, then the translation in x and y.
// They are written into the existing matrix, so its storage stays the same, and the list must not
// be longer than the six rows there.
void setGlobal(LandmarkFitter& f, std::initializer_list<double> values)
{
    int i = 0;
    for (double v : values)
        f.globalParams.at<double>(i++) = v;
}

// Goes through the shape model with the parameters as they are now, so a caller that wants the
// shape before a change has to take it before that change.
cv::Mat imageShape(LandmarkFitter& f)
{
    cv::Mat shape;
    f.shapeModel.computeShape2D(f.localParams, f.globalParams, shape);
    return shape;
}

// With its default arguments checkRange returns false for NaN and for infinities instead of
// throwing, so a failure shows up as an ordinary failed expectation.
bool allFinite(const cv::Mat& m) { return cv::checkRange(m); }

// Largest distance between corresponding landmarks of two 2D shapes.
double largestDistance(const cv::Mat& a, const cv::Mat& b)
{
    const int n = a.rows / 2;
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
        worst = std::max(worst, std::hypot(a.at<double>(i) - b.at<double>(i),
                                           a.at<double>(n + i) - b.at<double>(n + i)));
    return worst;
}


} // namespace

// ---------------------------------------------------------------------------
// Similarity transforms

TEST(Similarity, ShapeOntoItselfIsTheIdentity)
{
    const LandmarkFitter f = makeSyntheticFitter();
    const Similarity s = estimateSimilarity(f.referenceShape, f.referenceShape);
    EXPECT_NEAR(s.a, 1.0, 1e-12);
    EXPECT_NEAR(s.b, 0.0, 1e-12);
    EXPECT_NEAR(s.tx, 0.0, 1e-9);
    EXPECT_NEAR(s.ty, 0.0, 1e-9);
}

// The transform is built from a scale of 1.3 and a turn of 0.4 radians, which gives a of about
// 1.197 and b of about 0.506. Estimating it back from the moved points has no noise to absorb,
// hence the tight tolerances.
TEST(Similarity, RecoversAKnownTransformAndItsInverse)
{
    const LandmarkFitter f = makeSyntheticFitter();
    Similarity known;
    known.a = 1.3 * std::cos(0.4);
    known.b = 1.3 * std::sin(0.4);
    known.tx = 17.0;
    known.ty = -5.5;
    // A deep copy is needed: transformShape works in place, and a plain cv::Mat assignment would
    // move the reference shape along with it.
    cv::Mat moved = f.referenceShape.clone();
    transformShape(moved, known);
    // transformShape itself, on one point: (a x - b y + tx, b x + a y + ty).
    const int n = f.referenceShape.rows / 2;
    const double x = f.referenceShape.at<double>(1), y = f.referenceShape.at<double>(n + 1);
    EXPECT_DOUBLE_EQ(moved.at<double>(1), known.a * x - known.b * y + known.tx);
    EXPECT_DOUBLE_EQ(moved.at<double>(n + 1), known.b * x + known.a * y + known.ty);

    const Similarity s = estimateSimilarity(f.referenceShape, moved);
    EXPECT_NEAR(s.a, known.a, 1e-12);
    EXPECT_NEAR(s.b, known.b, 1e-12);
    EXPECT_NEAR(s.tx, known.tx, 1e-9);
    EXPECT_NEAR(s.ty, known.ty, 1e-9);

    // The inverse composed with the transform is the identity, both ways round.
    const Similarity inverse = invertSimilarity(s);
    cv::Mat back = moved.clone();
    transformShape(back, inverse);
    EXPECT_LT(cv::norm(back, f.referenceShape, cv::NORM_INF), 1e-10);
    // Composition written out by hand: (a, b) multiply like complex numbers, and the translation
    // of s is turned and scaled by the inverse before the inverse's own is added. Agreement with
    // 1, 0, 0, 0 does not depend on transformShape.
    const double a = inverse.a * s.a - inverse.b * s.b;
    const double b = inverse.b * s.a + inverse.a * s.b;
    const double tx = inverse.a * s.tx - inverse.b * s.ty + inverse.tx;
    const double ty = inverse.b * s.tx + inverse.a * s.ty + inverse.ty;
    EXPECT_NEAR(a, 1.0, 1e-12);
    EXPECT_NEAR(b, 0.0, 1e-12);
    EXPECT_NEAR(tx, 0.0, 1e-10);
    EXPECT_NEAR(ty, 0.0, 1e-10);
}

TEST(Similarity, DegenerateSourcesGiveATranslationOnly)
{
    // The points (1, 2), (5, 8) and (3, 2) have their mean at (3, 4), from which the expected
    // translations below are derived.
    const cv::Mat target = column({1, 5, 3, 2, 8, 2});
    struct Case {
        const char* name;
        cv::Mat source;
        double tx, ty;
    };
    // Without any spread in the source neither scale nor turn can be determined, so a = 1 and b =
    // 0 are expected and the translation is target mean minus source mean. For the source point
    // (7, -1) that is 3 - 7 = -4 and 4 + 1 = 5. With no points there is no mean, and the answer is
    // the identity.
    const Case cases[] = {
        {"all points at the origin", column({0, 0, 0, 0, 0, 0}), 3.0, 4.0},
        {"all points equal", column({7, 7, 7, -1, -1, -1}), 3.0 - 7.0, 4.0 + 1.0},
        {"no points", cv::Mat(0, 1, CV_64F), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty source is paired with itself, because source and target need the same number of
        // points.
        const Similarity s = estimateSimilarity(c.source, c.source.rows ? target : c.source);
        EXPECT_EQ(s.a, 1.0);
        EXPECT_EQ(s.b, 0.0);
        EXPECT_NEAR(s.tx, c.tx, 1e-12);
        EXPECT_NEAR(s.ty, c.ty, 1e-12);
    }
    // A degenerate target is a legitimate answer: everything maps to one point.
    const Similarity collapse = estimateSimilarity(target, column({2, 2, 2, 9, 9, 9}));
    EXPECT_NEAR(collapse.a, 0.0, 1e-12);
    EXPECT_NEAR(collapse.b, 0.0, 1e-12);
    // Inverting a similarity normally divides by a * a + b * b, which is zero up to rounding here.
    // No particular inverse is expected, only one without NaN or infinity.
    const Similarity inverse = invertSimilarity(collapse);
    EXPECT_TRUE(std::isfinite(inverse.a) && std::isfinite(inverse.b) &&
                std::isfinite(inverse.tx) && std::isfinite(inverse.ty));
}

// ---------------------------------------------------------------------------
// Reading and writing

TEST(FitterSection, ReadsAndWritesTheExactInverse)
{
    SyntheticFitterOptions options;
    options.views = 2;
    const std::string text = syntheticFitterSection(options);
    LandmarkFitter f;
    std::istringstream in(text);
    f.readSection(in);
    const int n = options.points, m = static_cast<int>(options.variances.size());
    EXPECT_EQ(f.shapeModel.pointCount(), n);
    ASSERT_EQ(f.patchExperts.size(), 2u);
    EXPECT_EQ(f.patchExperts[1].size(), static_cast<size_t>(n));
    // Experts are indexed by view first and landmark second.
    EXPECT_EQ(f.patchExperts[1][3].width, options.patchSize);
    EXPECT_EQ(f.viewCentres[1].at<double>(1), options.viewStep);
    EXPECT_EQ(f.visibility[1].type(), CV_32S);

    // Work matrices and the defined starting parameters.
    EXPECT_EQ(f.localParams.size(), cv::Size(1, m));
    EXPECT_EQ(cv::countNonZero(f.localParams), 0);
    EXPECT_EQ(cv::norm(f.globalParams, column({1, 0, 0, 0, 0, 0})), 0.0);
    // cv::Size takes columns before rows: the Jacobian has 2n rows and 6 + m columns, six global
    // parameters followed by m local ones. With n = 6 and m = 2 it is 12 rows by 8 columns.
    EXPECT_EQ(f.jacobian.size(), cv::Size(6 + m, 2 * n));
    EXPECT_EQ(f.hessian.size(), cv::Size(6 + m, 6 + m));
    EXPECT_EQ(f.paramUpdate.size(), cv::Size(1, 6 + m));
    EXPECT_EQ(f.meanShift.size(), cv::Size(1, 2 * n));
    // There is one entry per landmark from the start, but its storage appears only once a fit
    // samples a window.
    EXPECT_EQ(f.windowBuffers.size(), static_cast<size_t>(n));
    EXPECT_TRUE(f.windowBuffers[0].empty());

    std::ostringstream out;
    IO::prepareOutput(out);
    f.writeSection(out);
    // Text is compared character by character, so the order of the fields and the formatting of
    // the numbers count as well as their values.
    EXPECT_EQ(out.str(), text);

    // The section tag is ignored, whatever its value.
    std::istringstream tagged("-123" + text.substr(text.find('\n')));
    LandmarkFitter g;
    g.readSection(tagged);
    EXPECT_EQ(g.patchExperts.size(), 2u);
}

// A sound fitter is spoiled in one respect, written out and read into a fresh one. The writer has
// to let the bad value through, since the error is expected from the reading side and has to name
// the source file given in the case.
TEST(FitterSection, RejectsSectionsTheFitCouldNotUse)
{
    // Each is reported by the unit whose check fails.
    struct Case {
        const char* name;
        std::function<void(LandmarkFitter&)> spoil;
        const char* unit = "src/lib/fit/LandmarkFitter.cpp";
    };
    const Case cases[] = {
        {"no views",
         [](LandmarkFitter& f) {
             // The three per-view lists are emptied together, so the section consistently
             // describes zero views and not lists of different lengths.
             f.viewCentres.clear();
             f.visibility.clear();
             f.patchExperts.clear();
         }},
        {"reference shape too short", [](LandmarkFitter& f) { f.referenceShape = column({1, 2, 3}); }},
        {"reference shape of floats",
         [](LandmarkFitter& f) { f.referenceShape.convertTo(f.referenceShape, CV_32F); }},
        {"view centre of two values", [](LandmarkFitter& f) { f.viewCentres[0] = column({0, 0}); }},
        {"view centre as a row", [](LandmarkFitter& f) { f.viewCentres[0] = f.viewCentres[0].t(); }},
        {"visibility of doubles",
         [](LandmarkFitter& f) { f.visibility[0].convertTo(f.visibility[0], CV_64F); }},
        {"visibility with two columns",
         [](LandmarkFitter& f) { f.visibility[0] = cv::Mat::ones(6, 2, CV_32S); }},
        {"expert whose template is not its size",
         [](LandmarkFitter& f) { f.patchExperts[0][2].width = 5; }, "src/lib/fit/Patch.cpp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LandmarkFitter f = makeSyntheticFitter();
        c.spoil(f);
        std::ostringstream out;
        IO::prepareOutput(out);
        f.writeSection(out);
        std::istringstream in(out.str());
        LandmarkFitter target;
        // The target starts out empty, so nothing left over from an earlier successful read can
        // hide a missing check.
        const std::string message = modelErrorOf([&] { target.readSection(in); });
        EXPECT_TRUE(isMalformedLine(message, c.unit)) << message;
    }
}

// ---------------------------------------------------------------------------
// View selection

TEST(SelectView, NearestCentreWithTheLowerIndexOnTies)
{
    SyntheticFitterOptions options;
    options.views = 3;
    LandmarkFitter f = makeSyntheticFitter(options);
    f.viewCentres[0] = column({0, -0.5, 0});
    f.viewCentres[1] = column({0, 0.5, 0});
    f.viewCentres[2] = column({1, 1, 1});
    struct Case {
        double x, y, z;
        int view;
    };
    // Squared distances decide: for (0.3, 0, 0.3) views 0 and 1 both give 0.09 + 0.25 + 0.09 =
    // 0.43 and the lower index wins, while view 2 is at 1.98. For (0.9, 1, 1.2) view 2 is at 0.05
    // and view 1 at 2.5.
    const Case cases[] = {
        {0, 0, 0, 0},      // equally far from views 0 and 1
        {0.3, 0, 0.3, 0},  // still a tie, angles about x and z count alike for both
        {0, 0.4, 0, 1},
        {0, -0.6, 0, 0},
        {0.9, 1, 1.2, 2},
    };
    for (const Case& c : cases) {
        setGlobal(f, {1, c.x, c.y, c.z, 0, 0});
        EXPECT_EQ(f.selectView(), c.view) << c.x << ' ' << c.y << ' ' << c.z;
    }

    // A lone view is chosen however far its centre lies from the pose; there is no distance limit.
    LandmarkFitter single = makeSyntheticFitter();
    single.viewCentres[0] = column({5, 5, 5});
    setGlobal(single, {1, 0, 0, 0, 0, 0});
    EXPECT_EQ(single.selectView(), 0);
}

// ---------------------------------------------------------------------------
// Window sampling

namespace {

// Bilinear value of a CV_8U image at (x, y), pixels outside replicated from the border.
double bilinearReplicated(const cv::Mat& image, double x, double y)
{
    // Rounding has to go down, not towards zero: x = -0.25 gives x0 = -1 and fx = 0.75, whereas a
    // plain cast would give x0 = 0 and a negative weight.
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    // Each neighbour is clamped on its own, after the weights were taken from the unclamped
    // position. At x = -0.25 columns -1 and 0 both become column 0, so the result is the border
    // pixel itself.
    auto at = [&](int xx, int yy) {
        xx = std::min(std::max(xx, 0), image.cols - 1);
        yy = std::min(std::max(yy, 0), image.rows - 1);
        return static_cast<double>(image.at<unsigned char>(yy, xx));
    };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

} // namespace

TEST(FitWindows, SampledWindowsFollowTheSimilarityWithReplicatedBorders)
{
    LandmarkFitter f = makeSyntheticFitter();
    // A template 4 wide and 3 high gives, at window size 7, windows of 10 x 9:
    // the column centre is the real value 4.5, the row centre 4.
    MultiPatch expert;
    // Width and height differ on purpose for the check: a window measures 7 + 4 - 1 = 10 by 7 + 3
    // - 1 = 9, so exchanged rows and columns would show, and one centre falls between two pixels
    // while the other is on one.
    expert.width = 4;
    expert.height = 3;
    Patch patch;
    patch.weights = cv::Mat(3, 4, CV_32F);
    cv::randu(patch.weights, 0.0, 1.0);
    patch.scale = -1.0;
    expert.patches.push_back(patch);
    for (MultiPatch& e : f.patchExperts[0])
        e = expert;

    cv::Mat image(20, 24, CV_8U);
    // A fixed seed keeps the image the same from run to run. The upper bound is exclusive, so the
    // grey values cover 0 to 255.
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    // Scale 0.3 and a turn about z: the shape reaches past the image's edges.
    setGlobal(f, {0.3, 0.0, 0.0, 0.4, 12.0, 9.5});
    const cv::Mat shape = imageShape(f);
    // Counts the landmarks within about two pixels of an edge or beyond it. Unless there is at
    // least one, the windows would stay inside the image and border replication would go untested,
    // hence the assertion after the loop.
    int nearBorder = 0;
    const int n = shape.rows / 2;
    for (int i = 0; i < n; ++i) {
        const double x = shape.at<double>(i), y = shape.at<double>(n + i);
        nearBorder += (x < 2 || y < 2 || x > image.cols - 3 || y > image.rows - 3);
    }
    ASSERT_GT(nearBorder, 0);

    // Only a and b of this similarity are used below: they turn and scale the steps within a
    // window, while the window's centre is the landmark's own position and not the transformed
    // reference point.
    const Similarity s = estimateSimilarity(f.referenceShape, shape);
    // Zero iterations: the windows are sampled and the maps computed, but the parameters do not
    // move, so the shape taken above is still the one the windows lie around.
    f.fit(image, {7}, 0, 3.0, 0.01);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // A buffer may be larger than the window in use, so only a lower bound is required and the
        // window is read from its top left corner.
        ASSERT_GE(f.windowBuffers[i].rows, 9);
        ASSERT_GE(f.windowBuffers[i].cols, 10);
        const cv::Mat window = f.windowBuffers[i](cv::Rect(0, 0, 10, 9));
        double worst = 0.0;
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 10; ++c) {
                // Offsets from the window's centre: pixel (0, 0) is at (-4.5, -4), which lands in
                // the image at (-4.5 a + 4 b, -4.5 b - 4 a) from the landmark.
                const double cc = c - 4.5, rr = r - 4.0;
                const double expected =
                    bilinearReplicated(image, s.a * cc - s.b * rr + shape.at<double>(i),
                                       s.b * cc + s.a * rr + shape.at<double>(n + i));
                worst = std::max(worst, std::fabs(window.at<float>(r, c) - expected));
            }
        EXPECT_LT(worst, 2e-3);
        EXPECT_EQ(f.responseMaps[i].size(), cv::Size(7, 7));
    }
}

// ---------------------------------------------------------------------------
// Optimisation passes on hand-made response maps

namespace {

// A fitter in the state the fit leaves before its passes: parameters given in
// the reference frame, sampledShape = the current shape, and for every
// landmark a w x w map that is zero except at peak(i).
struct PassFixture {
    LandmarkFitter f = makeSyntheticFitter();
    int w = 7;

    // Parameters must be set before this call, because sampledShape is computed from them. Changes
    // to a response map must come after it, because every map is replaced.
    void prepare(int size, const std::function<cv::Point(int)>& peak)
    {
        w = size;
        f.shapeModel.computeShape2D(f.localParams, f.globalParams, f.sampledShape);
        for (size_t i = 0; i < f.responseMaps.size(); ++i) {
            f.responseMaps[i] = cv::Mat::zeros(w, w, CV_64F);
            // cv::Point is x, y while at() takes row, column, hence the exchanged order in the
            // next line.
            const cv::Point p = peak(static_cast<int>(i));
            f.responseMaps[i].at<double>(p.y, p.x) = 1.0;
        }
    }
};

} // namespace

TEST(OptimizePass, RigidPassTranslatesOntoCommonPeaks)
{
    struct Case {
        int w;
        int peakX, peakY; // map pixel of every landmark's peak
        double tx, ty;    // expected translation
    };
    // Expected translation is the peak minus the centre pixel (w - 1) / 2 in integer division. For
    // w = 7 the centre is 3, so the peak (5, 2) asks for (2, -1); for w = 8 it is 3 too, so (1, 6)
    // asks for (-2, 3).
    const Case cases[] = {
        {7, 5, 2, 2, -1},
        {8, 3, 3, 0, 0}, // even size: the centre is pixel 3
        {8, 1, 6, -2, 3},
        {11, 9, 9, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        PassFixture p;
        // Non-zero local parameters, so that a rigid pass which reset or changed them would be
        // noticed.
        p.f.localParams.at<double>(0) = 0.7;
        p.f.localParams.at<double>(1) = -0.4;
        const cv::Mat local = p.f.localParams.clone();
        p.prepare(c.w, [&](int) { return cv::Point(c.peakX, c.peakY); });
        p.f.optimize(0, c.w, 5, true, 1e-9, 3.0);
        EXPECT_NEAR(p.f.globalParams.at<double>(4), c.tx, 1e-9);
        EXPECT_NEAR(p.f.globalParams.at<double>(5), c.ty, 1e-9);
        // Equal offsets at every landmark are a pure translation, so scale and angles have to stay
        // where they began.
        EXPECT_NEAR(p.f.globalParams.at<double>(0), 1.0, 1e-9);
        for (int k = 1; k <= 3; ++k)
            EXPECT_NEAR(p.f.globalParams.at<double>(k), 0.0, 1e-9);
        // The rigid pass never touches the local parameters nor their increment rows.
        EXPECT_EQ(cv::norm(p.f.localParams, local, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::countNonZero(p.f.paramUpdate.rowRange(6, p.f.paramUpdate.rows)), 0);
    }
}

TEST(OptimizePass, IterationCountAndTolerance)
{
    PassFixture p;
    p.prepare(7, [](int) { return cv::Point(5, 2); });
    // Cloned because the pass updates globalParams; a shared header would compare the matrix with
    // itself.
    const cv::Mat global = p.f.globalParams.clone();
    p.f.optimize(0, 7, 0, true, 0.0, 3.0);
    EXPECT_EQ(cv::norm(p.f.globalParams, global, cv::NORM_INF), 0.0);

    // One iteration is one full step: the delta maps are met at once.
    p.f.optimize(0, 7, 1, true, 1e9, 3.0);
    // The huge tolerance does not suppress the step: it is applied before it can end the loop.
    // Peak (5, 2) against centre 3 gives (2, -1).
    EXPECT_NEAR(p.f.globalParams.at<double>(4), 2.0, 1e-9);
    EXPECT_NEAR(p.f.globalParams.at<double>(5), -1.0, 1e-9);
}

TEST(OptimizePass, MeanShiftUsesAKernelOfStandardDeviationWOverSix)
{
    // Two equal peaks, one under the landmark and one two map pixels to the
    // right: the offset is the kernel-weighted mean, 2 k / (1 + k).
    for (int w : {7, 9}) {
        SCOPED_TRACE(w);
        const int c = (w - 1) / 2;
        PassFixture p;
        p.prepare(w, [&](int) { return cv::Point(c, c); });
        for (cv::Mat& map : p.f.responseMaps)
            map.at<double>(c, c + 2) = 1.0;
        // A single iteration, so the mean shift left behind belongs to the starting position,
        // where each landmark sits exactly on its map's centre.
        p.f.optimize(0, w, 1, true, 0.0, 3.0);
        const double sigma2 = w * w / 36.0;
        // The second peak is two pixels away, hence the squared distance 4. For w = 7, sigma2 is
        // 49 / 36 = 1.361, k is about 0.230 and the expected offset about 0.374; for w = 9 they
        // are 2.25, 0.411 and 0.583.
        const double k = std::exp(-0.5 * 4.0 / sigma2);
        EXPECT_NEAR(p.f.meanShift.at<double>(0), 2.0 * k / (1.0 + k), 1e-12);
        EXPECT_NEAR(p.f.meanShift.at<double>(6), 0.0, 1e-12);
    }
}

TEST(OptimizePass, NonRigidStepIsTheRegularisedLeastSquaresSolution)
{
    // One step minimises |J d - meanShift|^2 + sum rho_j (p_j + d_j)^2 with
    // rho_j = 0.5 sigma^2 / lambda_j; solved here as a stacked least-squares
    // problem, independently of the normal equations.
    PassFixture p;
    p.f.localParams.at<double>(0) = 4.0;
    p.f.localParams.at<double>(1) = -3.0;
    const int w = 9;
    p.prepare(w, [](int i) { return cv::Point((i * 5) % 9, (i * 2 + 3) % 9); });
    const cv::Mat local = p.f.localParams.clone();
    // The clamp of 1e9 keeps limiting out of the step, and one iteration leaves the Jacobian and
    // mean shift that this very step was solved from, so both can be reused below.
    p.f.optimize(0, w, 1, false, 0.0, 1e9);

    const int n = 6, m = 2;
    const double sigma2 = w * w / 36.0;
    // The first 2n rows hold the landmark equations, the last m rows the prior, one per mode: 14
    // rows by 8 columns here.
    cv::Mat A = cv::Mat::zeros(2 * n + m, 6 + m, CV_64F), b = cv::Mat::zeros(2 * n + m, 1, CV_64F);
    p.f.jacobian.copyTo(A.rowRange(0, 2 * n));
    p.f.meanShift.copyTo(b.rowRange(0, 2 * n));
    for (int j = 0; j < m; ++j) {
        // With w = 9, sigma2 is 2.25 and rho is 1.125 / lambda, so a mode with a small variance is
        // held back more strongly. The square root enters because least squares squares each row:
        // the row's residual squared is rho (p + d)^2.
        const double rho = 0.5 * sigma2 / p.f.shapeModel.eigenvalues.at<double>(j);
        A.at<double>(2 * n + j, 6 + j) = std::sqrt(rho);
        b.at<double>(2 * n + j) = -std::sqrt(rho) * local.at<double>(j);
    }
    cv::Mat expected;
    cv::solve(A, b, expected, cv::DECOMP_SVD);
    EXPECT_LT(cv::norm(p.f.paramUpdate, expected, cv::NORM_INF), 1e-9)
        << p.f.paramUpdate.t() << '\n'
        << expected.t();
    // Local increments start at row 6 of the update and are simply added to the parameters.
    EXPECT_NEAR(p.f.localParams.at<double>(0), local.at<double>(0) + expected.at<double>(6), 1e-9);
}

TEST(OptimizePass, NonRigidPassKeepsLocalParametersWithinTheClamp)
{
    // Scattered peaks ask for a deformation far beyond the modes' spread.
    auto scattered = [](int i) { return cv::Point((i * 5) % 7, (i * 3 + 2) % 7); };
    const double clamp = 0.3;

    // A clamp of 100 is loose enough to show how far the same peaks would push the modes without
    // the tight bound.
    PassFixture loose;
    loose.prepare(7, scattered);
    loose.f.optimize(0, 7, 5, false, 0.0, 100.0);

    PassFixture tight;
    tight.prepare(7, scattered);
    tight.f.optimize(0, 7, 5, false, 0.0, clamp);

    const cv::Mat& lambda = tight.f.shapeModel.eigenvalues;
    bool clamped = false;
    for (int j = 0; j < tight.f.localParams.rows; ++j) {
        // The bound is in standard deviations of the mode, and eigenvalues are variances: a mode
        // of variance 4 would be held to 0.3 * 2 = 0.6 either way.
        const double bound = clamp * std::sqrt(lambda.at<double>(j));
        EXPECT_LE(std::fabs(tight.f.localParams.at<double>(j)), bound + 1e-12) << j;
        // Remembers whether any mode would have passed its bound without the tight clamp;
        // otherwise the comparison above would hold without the clamp doing anything.
        clamped = clamped || std::fabs(loose.f.localParams.at<double>(j)) > bound;
    }
    EXPECT_TRUE(clamped) << "the peaks do not ask for more than the clamp allows";
    EXPECT_TRUE(allFinite(tight.f.globalParams));
}

TEST(OptimizePass, InvisibleLandmarksHaveNoInfluence)
{
    auto peaks = [](int i) { return cv::Point(2 + i % 3, 4 - i % 2); };
    // Runs a rigid and then a non-rigid pass in which only landmark 2's peak can differ between
    // calls. Any difference between two results with the same visibility therefore comes from that
    // landmark.
    auto run = [&](const cv::Point& hiddenPeak, const cv::Mat& visible) {
        PassFixture p;
        p.f.visibility[0] = visible;
        p.prepare(7, [&](int i) { return i == 2 ? hiddenPeak : peaks(i); });
        p.f.optimize(0, 7, 3, true, 0.0, 3.0);
        p.f.optimize(0, 7, 3, false, 0.0, 3.0);
        return p;
    };
    cv::Mat hidden = cv::Mat::ones(6, 1, CV_32S);
    hidden.at<int>(2) = 0;
    const PassFixture a = run(cv::Point(0, 0), hidden);
    const PassFixture b = run(cv::Point(6, 6), hidden);
    // Exact equality is asked for: a hidden landmark must not enter the sums at all, not even with
    // a tiny weight.
    EXPECT_EQ(cv::norm(a.f.globalParams, b.f.globalParams, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(a.f.localParams, b.f.localParams, cv::NORM_INF), 0.0);
    // Landmark 2 owns rows 2 and 6 + 2 of the mean shift and the Jacobian, its x and its y
    // equation.
    EXPECT_EQ(a.f.meanShift.at<double>(2), 0.0);
    EXPECT_EQ(a.f.meanShift.at<double>(6 + 2), 0.0);
    EXPECT_EQ(cv::countNonZero(a.f.jacobian.row(2)), 0);
    EXPECT_EQ(cv::countNonZero(a.f.jacobian.row(6 + 2)), 0);

    // A visibility vector whose length is not n leaves every landmark active.
    const PassFixture c = run(cv::Point(0, 0), cv::Mat::zeros(1, 1, CV_32S));
    const PassFixture d = run(cv::Point(6, 6), cv::Mat::zeros(1, 1, CV_32S));
    // The ignored one-element vector is zero, so had it been applied to landmarks it would have
    // hidden something; instead landmark 2's peak visibly changes the result.
    EXPECT_GT(cv::norm(c.f.globalParams, d.f.globalParams, cv::NORM_INF), 1e-3);
}

TEST(OptimizePass, DegenerateMapsAndSystemsMoveNothingAndStayFinite)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(PassFixture&)> spoil;
    };
    const Case cases[] = {
        // S = 0: no weight anywhere under the kernel.
        {"all-zero map", [](PassFixture& p) { p.f.responseMaps[0].setTo(0.0); }},
        // What normalising an all-zero response leaves behind.
        {"map of NaN", [&](PassFixture& p) { p.f.responseMaps[0].setTo(nan); }},
        {"map of infinities",
         [](PassFixture& p) { p.f.responseMaps[0].setTo(std::numeric_limits<double>::infinity()); }},
        {"map of the wrong size", [](PassFixture& p) { p.f.responseMaps[0] = cv::Mat::ones(3, 3, CV_64F); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rigid and non-rigid passes are both tried, as they solve systems of different size from
        // the same mean shift.
        for (bool rigid : {true, false}) {
            PassFixture p;
            p.prepare(7, [](int) { return cv::Point(4, 3); });
            // Spoiling has to follow prepare, which would otherwise overwrite the bad map. Only
            // landmark 0 is affected; the others keep their peak at (4, 3), one pixel right of the
            // centre.
            c.spoil(p);
            p.f.optimize(0, 7, 1, rigid, 0.0, 3.0);
            EXPECT_EQ(p.f.meanShift.at<double>(0), 0.0);
            EXPECT_EQ(p.f.meanShift.at<double>(6), 0.0);
            EXPECT_NEAR(p.f.meanShift.at<double>(1), 1.0, 1e-12); // the others still pull
            EXPECT_TRUE(allFinite(p.f.globalParams));
            EXPECT_TRUE(allFinite(p.f.localParams));
        }
    }

    // No active landmark: the system is singular, the Cholesky solve fails and
    // the increment stays zero.
    for (bool rigid : {true, false}) {
        PassFixture p;
        // All Jacobian rows become zero. In the non-rigid pass the prior still fills the local
        // part of the system, but the six global parameters have nothing to determine them, so
        // that system is singular too.
        p.f.visibility[0].setTo(0);
        p.f.localParams.at<double>(0) = 0.5;
        setGlobal(p.f, {1.2, 0.1, -0.2, 0.3, 4.0, -6.0});
        p.prepare(7, [](int) { return cv::Point(6, 6); });
        const cv::Mat global = p.f.globalParams.clone(), local = p.f.localParams.clone();
        p.f.optimize(0, 7, 3, rigid, 0.0, 3.0);
        EXPECT_EQ(cv::countNonZero(p.f.paramUpdate), 0);
        // Global parameters are allowed rounding in the last digits, local ones none.
        EXPECT_LT(cv::norm(p.f.globalParams, global, cv::NORM_INF), 1e-12);
        EXPECT_EQ(cv::norm(p.f.localParams, local, cv::NORM_INF), 0.0);
    }
}

// ---------------------------------------------------------------------------
// The whole fit

namespace {

struct FitScene {
    LandmarkFitter f = makeSyntheticFitter();
    cv::Mat truth; // image shape the dots are drawn at
    cv::Mat image;

    FitScene()
    {
        f.localParams.at<double>(0) = 5.0;
        f.localParams.at<double>(1) = -2.5;
        setGlobal(f, {1.1, 0.05, -0.1, 0.15, 80.0, 75.0});
        // Truth and image have to be taken while the true parameters are still set; the lines
        // after them replace those parameters with the start.
        truth = imageShape(f);
        image = renderDots(cv::Size(160, 150), truth, 1.2 * 1.1);
        // Displaced start: mean shape, unturned in depth, smaller, turned back
        // in the image plane and shifted; within reach of the 11 x 11 maps.
        f.localParams.setTo(0.0);
        // Against the true pose the scale is 1.04 instead of 1.1, the turn in the image plane 0.12
        // instead of 0.15, and the position is off by 2.5 and -2 pixels.
        setGlobal(f, {1.04, 0.0, 0.0, 0.12, 82.5, 73.0});
    }
};

} // namespace

TEST(Fit, MovesTheShapeOntoTheExpertsPeaks)
{
    FitScene scene;
    const double before = largestDistance(imageShape(scene.f), scene.truth);
    // Guards the meaning of the final bound: a start already close to the truth would pass without
    // any fitting.
    ASSERT_GT(before, 5.0);
    // Sizes run from large to small: an 11 x 11 map sees peaks up to 5 map pixels from its centre,
    // a 7 x 7 map only up to 3, so the wide ones must bring the shape near first.
    scene.f.fit(scene.image, {11, 9, 7}, 5, 3.0, 0.01);
    // What remains is the prior's pull of the local parameters towards zero.
    EXPECT_LT(largestDistance(imageShape(scene.f), scene.truth), 0.3);
    // The result is in the parameters; currentShape is a reference-frame work shape.
    EXPECT_GT(largestDistance(scene.f.currentShape, scene.truth), 10.0);
}

TEST(Fit, EmptyWindowListLeavesTheParametersAlone)
{
    FitScene scene;
    const cv::Mat global = scene.f.globalParams.clone(), local = scene.f.localParams.clone();
    scene.f.fit(scene.image, {}, 5, 3.0, 0.01);
    EXPECT_EQ(cv::norm(scene.f.globalParams, global, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(scene.f.localParams, local, cv::NORM_INF), 0.0);
}

TEST(Fit, InvisibleLandmarksGetNoWindow)
{
    FitScene scene;
    scene.f.visibility[0].at<int>(4) = 0;
    scene.f.fit(scene.image, {9}, 5, 3.0, 0.01);
    // Landmark 3 is the visible counterpart, showing that the empty buffers come from the
    // visibility flag and not from a fit that sampled nothing.
    EXPECT_TRUE(scene.f.windowBuffers[4].empty());
    EXPECT_TRUE(scene.f.responseMaps[4].empty());
    EXPECT_FALSE(scene.f.windowBuffers[3].empty());
    EXPECT_EQ(scene.f.responseMaps[3].size(), cv::Size(9, 9));
}

TEST(Fit, BuffersStopGrowingOnceTheLargestWindowWasSeen)
{
    FitScene scene;
    LandmarkFitter& f = scene.f;
    f.fit(scene.image, {11, 9, 7}, 5, 3.0, 0.01);
    // Records where each buffer's data begins. A buffer that is allocated anew normally gets
    // another address, so equal snapshots mean the storage was kept.
    auto snapshot = [&] {
        std::vector<const uchar*> data;
        for (size_t i = 0; i < f.windowBuffers.size(); ++i) {
            data.push_back(f.windowBuffers[i].data);
            data.push_back(f.responseBuffers[i].data);
            const MultiPatch& e = f.patchExperts[0][i];
            data.push_back(e.scratch.data);
            data.push_back(e.patches[0].correlationBuffer.data);
        }
        for (const cv::Mat* m : {&f.localParams, &f.globalParams, &f.currentShape, &f.sampledShape,
                                 &f.previousShape, &f.meanShift, &f.paramUpdate, &f.gradient,
                                 &f.jacobian, &f.hessian})
            data.push_back(m->data);
        return data;
    };
    const auto first = snapshot();
    // The small size comes first, then the full list: a buffer cut down to 7 would have to grow
    // again for 11 and change its address.
    for (const std::vector<int>& sizes : {std::vector<int>{7}, std::vector<int>{11, 9, 7}}) {
        f.fit(scene.image, sizes, 5, 3.0, 0.01);
        EXPECT_EQ(snapshot(), first);
    }
    // The maps are views into the response buffers, beginning at their first element, and own no
    // storage.
    for (size_t i = 0; i < f.responseMaps.size(); ++i)
        EXPECT_EQ(f.responseMaps[i].data, f.responseBuffers[i].data);
}

TEST(Fit, SteadyStateFitAllocatesNothingOfItsOwn)
{
    if (!allocationCountingSupported())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";
    // Experts without patches answer with uniform maps, so no cv::matchTemplate
    // (whose internal buffers are its own) runs; everything else is the fit's.
    FitScene scene;
    for (MultiPatch& e : scene.f.patchExperts[0])
        e.patches.clear();
    // Both lists are built outside the counted section, since constructing a vector allocates.
    const std::vector<int> sizes = {11, 9, 7}, small = {7};
    // An uncounted first fit brings the buffers to their largest size; only what later fits
    // request is counted.
    scene.f.fit(scene.image, sizes, 5, 3.0, 0.01);
    EXPECT_EQ(countAllocations([&] {
                  scene.f.fit(scene.image, small, 5, 3.0, 0.01);
                  scene.f.fit(scene.image, sizes, 5, 3.0, 0.01);
              }),
              0);
}

TEST(Fit, DegenerateStartsKeepTheParametersFinite)
{
    struct Case {
        const char* name;
        std::function<void(FitScene&)> spoil;
    };
    const Case cases[] = {
        {"collapsed pose (scale 0)", [](FitScene& s) { s.f.globalParams.at<double>(0) = 0.0; }},
        {"reference shape in one point", [](FitScene& s) { s.f.referenceShape.setTo(3.0); }},
        {"responses that underflow to zero",
         [](FitScene& s) {
             // Every landmark's expert is changed, so no usable map remains to steer the fit.
             for (MultiPatch& e : s.f.patchExperts[0])
                 e.patches[0].bias = 800.0;
         }},
        {"shape far outside the image", [](FitScene& s) { s.f.globalParams.at<double>(4) = -5000.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitScene scene;
        // The scene is built sound, with its image drawn, and spoiled afterwards. No accuracy is
        // asked of such a start, only that the fit returns and leaves finite numbers the next one
        // can begin from.
        c.spoil(scene);
        scene.f.fit(scene.image, {11, 9, 7}, 5, 3.0, 0.01);
        EXPECT_TRUE(allFinite(scene.f.globalParams)) << scene.f.globalParams;
        EXPECT_TRUE(allFinite(scene.f.localParams)) << scene.f.localParams;
    }
}
