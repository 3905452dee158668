// The occluder of the refiner's augmented training copies (occludeFace and
// augmentFaces' occlusion): it covers only the face's box, no more and not
// much less than the stated share of it, is the same for the same seed, and
// leaves the annotation where it is; the refiner's training copies join the
// group of the face they were made from.
#include "FaceData.h"
#include "refine/RefinerStarts.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

const int kPoints = 68;

// 68 points spread over a box of `size` at `origin` (the box is their bounding box).
cv::Mat boxShape(cv::Point origin, cv::Size size)
{
    cv::Mat shape(2 * kPoints, 1, CV_64F);
    for (int i = 0; i < kPoints; ++i) {
        shape.at<double>(i) = origin.x + size.width * ((i * 7) % kPoints) / (kPoints - 1.0);
        shape.at<double>(kPoints + i) = origin.y + size.height * ((i * 11) % kPoints) / (kPoints - 1.0);
    }
    return shape;
}

// A picture of smooth texture, so that any covered pixel changes.
cv::Mat texturedPicture(cv::Size size, int seed)
{
    cv::Mat grey(size, CV_8U);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
    return grey;
}

AnnotatedFace face(const std::string& name, int seed)
{
    AnnotatedFace f;
    f.name = name;
    f.grey = texturedPicture(cv::Size(240, 200), seed);
    f.shape = boxShape(cv::Point(60, 50), cv::Size(100, 90));
    return f;
}

struct ShareCase {
    double minShare, maxShare;
};

class OccluderShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(OccluderShare, CoversOnlyTheFaceBoxWithinTheStatedShare)
{
    const ShareCase c = GetParam();
    const AnnotatedFace target = face("target", 1), source = face("source", 2);
    const cv::Rect box = shapeBox(target.shape, target.grey.size());
    ASSERT_EQ(box, cv::Rect(60, 50, 100, 90));
    for (unsigned seed = 1; seed <= 40; ++seed) {
        cv::Mat grey = target.grey.clone();
        const cv::Mat mask =
            occludeFace(grey, target.shape, source.grey, shapeBox(source.shape, source.grey.size()), c.minShare,
                        c.maxShare, seed);
        cv::Mat changed;
        cv::compare(grey, target.grey, changed, cv::CMP_NE);
        // Nothing outside the mask changes; the mask lies in the face's box.
        EXPECT_EQ(cv::countNonZero(changed & ~mask), 0) << "seed " << seed;
        cv::Mat outside = mask.clone();
        outside(box).setTo(0);
        EXPECT_EQ(cv::countNonZero(outside), 0) << "seed " << seed;
        // The area: the stated share, up to the rounding of the shape's
        // size and an ellipse's rasterisation.
        const double share = cv::countNonZero(mask) / static_cast<double>(box.area());
        EXPECT_GE(share, 0.9 * c.minShare) << "seed " << seed;
        EXPECT_LE(share, 1.06 * c.maxShare) << "seed " << seed;
        // The occluder replaces the picture, where fills and photo differ.
        EXPECT_GT(cv::countNonZero(changed), cv::countNonZero(mask) / 2) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, OccluderShare,
                         ::testing::Values(ShareCase{0.10, 0.35}, ShareCase{0.05, 0.10}, ShareCase{0.30, 0.30},
                                           ShareCase{0.50, 0.80}));

TEST(Occluder, IsTheSameForTheSameSeedAndOtherwiseDiffers)
{
    const AnnotatedFace target = face("target", 1), source = face("source", 2);
    const cv::Rect sourceBox = shapeBox(source.shape, source.grey.size());
    cv::Mat a = target.grey.clone(), b = target.grey.clone(), c = target.grey.clone();
    const cv::Mat maskA = occludeFace(a, target.shape, source.grey, sourceBox, 0.1, 0.35, 7);
    const cv::Mat maskB = occludeFace(b, target.shape, source.grey, sourceBox, 0.1, 0.35, 7);
    const cv::Mat maskC = occludeFace(c, target.shape, source.grey, sourceBox, 0.1, 0.35, 8);
    EXPECT_EQ(cv::countNonZero(a != b), 0);
    EXPECT_EQ(cv::countNonZero(maskA != maskB), 0);
    EXPECT_GT(cv::countNonZero(maskA != maskC), 0);
}

TEST(Occluder, FillsFromTheOtherPictureOutsideItsFaceOrWithGrey)
{
    // The source picture is 0 in its face box and 200 elsewhere: a texture
    // fill is all 200, never a piece of the source's face.
    AnnotatedFace source = face("source", 2);
    const cv::Rect sourceBox = shapeBox(source.shape, source.grey.size());
    source.grey.setTo(200);
    source.grey(sourceBox).setTo(0);
    const AnnotatedFace target = face("target", 1);
    int textured = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        cv::Mat grey = target.grey.clone();
        const cv::Mat mask = occludeFace(grey, target.shape, source.grey, sourceBox, 0.1, 0.35, seed);
        cv::Mat zero, twoHundred;
        cv::compare(grey, 0, zero, cv::CMP_EQ);
        cv::compare(grey, 200, twoHundred, cv::CMP_EQ);
        const int covered = cv::countNonZero(mask);
        EXPECT_LT(cv::countNonZero(zero & mask), covered / 2) << "seed " << seed;
        if (cv::countNonZero(twoHundred & mask) == covered)
            ++textured;
    }
    EXPECT_GT(textured, 5);
    EXPECT_LT(textured, 35);
}

TEST(Occluder, AugmentedCopiesKeepTheAnnotationAndTheOtherAlterations)
{
    std::vector<AnnotatedFace> faces;
    for (int k = 0; k < 8; ++k)
        faces.push_back(face("face" + std::to_string(k), k + 1));
    AugmentOptions plain;
    plain.copies = 2;
    plain.gain = 0.2;
    plain.bias = 10.0;
    const std::vector<AnnotatedFace> without = augmentFaces(faces, plain);
    ASSERT_EQ(without.size(), 16u);
    // Every copy, then about half of them, occluded: the occluder draws from
    // its own generator, so a copy without one is the copy of `plain`.
    for (const double probability : {1.0, 0.5}) {
        AugmentOptions occluded = plain;
        occluded.occlusion = probability;
        const std::vector<AnnotatedFace> with = augmentFaces(faces, occluded);
        ASSERT_EQ(with.size(), without.size());
        int covered = 0;
        for (size_t k = 0; k < with.size(); ++k) {
            const AnnotatedFace& original = faces[k / 2];
            EXPECT_EQ(cv::norm(with[k].shape, original.shape, cv::NORM_INF), 0.0) << with[k].name;
            const cv::Mat changed = with[k].grey != without[k].grey;
            const int inBox = cv::countNonZero(changed(shapeBox(original.shape, original.grey.size())));
            EXPECT_EQ(cv::countNonZero(changed), inBox) << with[k].name;
            if (inBox > 0)
                ++covered;
        }
        if (probability == 1.0)
            EXPECT_EQ(covered, 16);
        else
            EXPECT_TRUE(covered > 2 && covered < 14) << covered;
    }
}

TEST(AugmentedCopies, JoinTheGroupOfTheFaceTheyWereMadeFrom)
{
    // Faces of one group (a photo and its mirror image) never lend each
    // other their errors; a copy of either belongs to that photo too.
    std::vector<AnnotatedFace> faces;
    std::vector<int> group;
    for (int k = 0; k < 6; ++k) {
        faces.push_back(face("face" + std::to_string(k), k + 1));
        group.push_back(k / 2);
    }
    AugmentOptions options;
    options.copies = 2;
    addAugmentedCopies(faces, group, options);
    ASSERT_EQ(faces.size(), 18u);
    ASSERT_EQ(group.size(), faces.size());
    for (size_t c = 0; c < 12; ++c) {
        const size_t original = c / 2;
        EXPECT_EQ(group[6 + c], group[original]) << "copy " << c;
        EXPECT_EQ(cv::norm(faces[6 + c].shape, faces[original].shape, cv::NORM_INF), 0.0) << "copy " << c;
    }

    std::vector<AnnotatedFace> none(faces.begin(), faces.begin() + 6);
    std::vector<int> noneGroup(group.begin(), group.begin() + 6);
    addAugmentedCopies(none, noneGroup, AugmentOptions{});
    EXPECT_EQ(none.size(), 6u) << "no copies are asked for";
    EXPECT_EQ(noneGroup.size(), 6u);
}

} // namespace
