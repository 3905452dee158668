// Mirror images of annotated faces: the flipped photo and points must agree.

#include "FaceData.h"

#include <gtest/gtest.h>

TEST(MirrorFace, PointsFollowThePixelsTheyMark)
{
    // A photo 20 wide with a bright pixel in column 3; its annotation, with
    // the origin at the top-left pixel's corner, is the pixel's centre 3.5.
    AnnotatedFace face;
    face.grey = cv::Mat::zeros(10, 20, CV_8U);
    face.grey.at<unsigned char>(4, 3) = 255;
    face.shape = cv::Mat::zeros(2 * 68, 1, CV_64F);
    face.shape.at<double>(36) = 3.5;      // point 36, the right eye's outer corner
    face.shape.at<double>(68 + 36) = 4.5;
    const AnnotatedFace mirrored = mirrorFace(face);
    ASSERT_EQ(mirrored.grey.at<unsigned char>(4, 16), 255); // column 3 -> 20 - 1 - 3
    // Point 36 becomes point 45 of the mirror image, at the same pixel's centre.
    EXPECT_DOUBLE_EQ(mirrored.shape.at<double>(45), 16.5);
    EXPECT_DOUBLE_EQ(mirrored.shape.at<double>(68 + 45), 4.5);
    // Mirroring twice gives the face back.
    const AnnotatedFace twice = mirrorFace(mirrored);
    EXPECT_EQ(cv::norm(twice.shape, face.shape, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(twice.grey, face.grey, cv::NORM_INF), 0.0);
}
