// The refiner's trainer on synthetic faces (a bright dot at every landmark
// on a textured background): the trained cascade moves displaced shapes of
// faces it never saw back towards their dots, its training does not depend
// on the thread count, and the refiner it returns refines as its written
// section does.
#include "IO.h"
#include "refine/RefinerTrainer.h"
#include "refine/ShapeRefiner.h"
#include "SyntheticFitter.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <locale>
#include <sstream>
#include <vector>

namespace {

// Draws faces as dots on a noisy ground, trains small refiners on displaced copies of their shapes
// and measures how near the refined shapes come to the truth. Every shape is one CV_64F column, 68
// x's and then 68 y's. Both tests share one lazily built training set, and fixed seeds make the
// faces and displacements repeat in each run.
const int kPoints = 68; // the trainer measures with the 68-point eye corners

// 68 points on two rings, outer-eye-corner distance (points 36, 45) about 40 px.
cv::Mat layout()
{
    cv::Mat shape(2 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        const double angle = 2.0 * CV_PI * i / 34.0;
        // The angle runs on into a second turn, so point 34 starts the inner ring at (18, 0) just
        // as point 0 starts the outer one at (34, 0).
        const double radius = i < 34 ? 34.0 : 18.0;
        shape.at<double>(i) = radius * std::cos(angle);
        shape.at<double>(kPoints + i) = 1.2 * radius * std::sin(angle);
    }
    return shape;
}

struct Face {
    cv::Mat grey;
    cv::Mat truth;
};

Face syntheticFace(cv::RNG& rng)
{
    cv::Mat shape = layout();
    const double scale = rng.uniform(0.9, 1.1), angle = rng.uniform(-0.2, 0.2);
    const double a = scale * std::cos(angle), b = scale * std::sin(angle);
    // The furthest a point can lie from the centre is 1.1 * 1.2 * 34 = 44.9 px, so with centres
    // from 55 to 65 every landmark stays between 10 and 110 in the 120 px picture.
    const double tx = rng.uniform(55.0, 65.0), ty = rng.uniform(55.0, 65.0);
    for (int i = 0; i < kPoints; ++i) {
        // Both coordinates are read before either is written, as each new one needs both old ones.
        const double x = shape.at<double>(i), y = shape.at<double>(kPoints + i);
        shape.at<double>(i) = a * x - b * y + tx;
        shape.at<double>(kPoints + i) = b * x + a * y + ty;
    }
    Face face;
    face.truth = shape;
    face.grey = renderDots(cv::Size(120, 120), shape, 1.6);
    cv::Mat grain(face.grey.size(), CV_8U);
    rng.fill(grain, cv::RNG::UNIFORM, 0, 30);
    cv::GaussianBlur(grain, grain, cv::Size(0, 0), 1.0);
    // The 8-bit addition saturates, so grain on a bright dot stops at 255 instead of wrapping to
    // dark.
    face.grey += grain;
    return face;
}

// The truth moved by a common shift and a displacement of every point.
cv::Mat displaced(const cv::Mat& truth, cv::RNG& rng)
{
    // The clone keeps the truth intact, since copying a cv::Mat only shares its data.
    cv::Mat start = truth.clone();
    // One shift for the whole shape dominates: with 2 px deviation per axis the mean start error
    // is about 2.5 px.
    const double dx = rng.gaussian(2.0), dy = rng.gaussian(2.0);
    for (int i = 0; i < kPoints; ++i) {
        start.at<double>(i) += dx + rng.gaussian(0.3);
        start.at<double>(kPoints + i) += dy + rng.gaussian(0.3);
    }
    return start;
}

double meanPointError(const cv::Mat& a, const cv::Mat& b)
{
    double sum = 0.0;
    for (int i = 0; i < kPoints; ++i)
        sum += std::hypot(a.at<double>(i) - b.at<double>(i), a.at<double>(kPoints + i) - b.at<double>(kPoints + i));
    return sum / kPoints;
}

// Samples point into the pictures held by faces, so a copied Training would still refer to the
// pictures of its source.
struct Training {
    std::vector<Face> faces;
    std::vector<RefinerSample> samples;
    cv::Mat reference;
};

const Training& training()
{
    static const Training t = [] {
        Training data;
        cv::RNG rng(11);
        // All faces are in place before any sample takes an address, because a growing vector
        // would move them. Returning the set leaves the vector's elements where they are.
        for (int k = 0; k < 60; ++k)
            data.faces.push_back(syntheticFace(rng));
        std::vector<cv::Mat> shapes;
        for (const Face& f : data.faces) {
            shapes.push_back(f.truth);
            for (int s = 0; s < 8; ++s) {
                RefinerSample sample;
                sample.image = &f.grey;
                sample.truth = f.truth;
                sample.start = displaced(f.truth, rng);
                data.samples.push_back(sample);
            }
        }
        data.reference = refinerReferenceShape(shapes);
        return data;
    }();
    return t;
}

RefinerTrainingOptions smallOptions(int threads)
{
    RefinerTrainingOptions options;
    options.levels = 3;
    options.trees = 30;
    options.depth = 3;
    options.features = 120;
    options.maxBasis = 12;
    options.threads = threads;
    return options;
}

std::string sectionText(const ShapeRefiner& refiner)
{
    std::ostringstream out;
    IO::prepareOutput(out);
    refiner.writeSection(out);
    return out.str();
}

} // namespace

TEST(RefinerTrainer, TrainedCascadeMovesUnseenShapesTowardsTheirLandmarks)
{
    std::ostringstream progress;
    ShapeRefiner refiner = trainShapeRefiner(training().samples, training().reference, smallOptions(2), progress);
    ASSERT_EQ(refiner.levels.size(), 3u);
    // A seed other than the training set's 11 gives faces the cascade has not seen.
    cv::RNG rng(23);
    double before = 0.0, after = 0.0;
    const int faces = 20;
    for (int k = 0; k < faces; ++k) {
        const Face face = syntheticFace(rng);
        cv::Mat shape = displaced(face.truth, rng);
        // Measured before refine, which overwrites the shape in place.
        before += meanPointError(shape, face.truth) / faces;
        refiner.refine(face.grey, shape);
        after += meanPointError(shape, face.truth) / faces;
    }
    EXPECT_LT(after, 0.5 * before) << "mean point error " << before << " px before, " << after << " px after";
}

TEST(RefinerTrainer, ResultDoesNotDependOnThreadsAndRefinesAsItsSection)
{
    std::ostringstream progress;
    const ShapeRefiner one = trainShapeRefiner(training().samples, training().reference, smallOptions(1), progress);
    const ShapeRefiner four = trainShapeRefiner(training().samples, training().reference, smallOptions(4), progress);
    const std::string text = sectionText(one);
    // Comparing the written text covers all that the section stores, at the precision it is
    // written with.
    EXPECT_EQ(sectionText(four), text);

    std::istringstream in(text);
    in.imbue(std::locale::classic());
    ShapeRefiner read;
    read.readSection(in);
    ShapeRefiner trained = one;
    const RefinerSample& sample = training().samples[5];
    cv::Mat a = sample.start.clone(), b = sample.start.clone();
    trained.refine(*sample.image, a);
    read.refine(*sample.image, b);
    // Exact equality requires the written numbers to lose nothing that changes the result.
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}
