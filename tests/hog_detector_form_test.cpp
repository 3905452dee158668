// dlib's frontal face detector as the library carries it (the plain
// serialised form the build writes, FrontalFaceDetectorData.h) against the
// detector dlib decodes from its own compressed copy: the same bytes, and
// the same detections on real frames.

#include "FaceData.h"
#include "detect/FrontalFaceDetectorData.h"
#include "detect/HogFaceDetector.h"
#include "VideoFrames.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string builtInBytes()
{
    return std::string(reinterpret_cast<const char*>(frontalFaceDetectorBytes()), frontalFaceDetectorSize());
}

dlib::frontal_face_detector builtInDetector()
{
    std::istringstream in(builtInBytes());
    dlib::frontal_face_detector detector;
    dlib::deserialize(detector, in);
    return detector;
}

std::string serialised(const dlib::frontal_face_detector& detector)
{
    std::ostringstream out;
    dlib::serialize(detector, out);
    return out.str();
}

} // namespace

TEST(HogDetectorForm, IsDlibsDecodedDetectorByteForByte)
{
    const std::string bytes = builtInBytes();
    ASSERT_GT(bytes.size(), 100000u);
    EXPECT_EQ(serialised(dlib::get_frontal_face_detector()), bytes);
    // Read back and written again: nothing is lost on the way.
    EXPECT_EQ(serialised(builtInDetector()), bytes);
}

TEST(HogDetectorForm, FindsTheSameFacesAsDlibsOwnOnRealFrames)
{
    // Frames of the shared videos (faces of several sizes and poses, a hand,
    // a stage with a small face) and the validation photos' first faces.
    std::vector<cv::Mat> frames;
    for (const std::string& video : listVideos(std::string(LQ_DATA_DIR) + "/video")) {
        const std::vector<cv::Mat> all = loadPaddedVideo(video, 120);
        for (size_t k = 0; k < all.size(); k += 40)
            frames.push_back(all[k]);
    }
    const std::vector<AnnotatedFace> faces = loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/afw");
    for (size_t k = 4; k < faces.size() && k < 60; k += 5)
        frames.push_back(faces[k].grey);
    if (frames.size() < 10)
        GTEST_SKIP() << "no shared videos or photos in " << LQ_DATA_DIR;

    dlib::frontal_face_detector decoded = dlib::get_frontal_face_detector();
    dlib::frontal_face_detector carried = builtInDetector();
    int found = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const dlib::cv_image<unsigned char> image(frames[k]);
        std::vector<dlib::rect_detection> a, b;
        decoded(image, a, 0.0);
        carried(image, b, 0.0);
        ASSERT_EQ(a.size(), b.size()) << "frame " << k;
        for (size_t d = 0; d < a.size(); ++d) {
            EXPECT_EQ(a[d].rect, b[d].rect) << "frame " << k;
            EXPECT_EQ(a[d].detection_confidence, b[d].detection_confidence) << "frame " << k;
            EXPECT_EQ(a[d].weight_index, b[d].weight_index) << "frame " << k;
        }
        found += static_cast<int>(a.size());
    }
    EXPECT_GE(found, static_cast<int>(frames.size()) / 2); // the frames do show faces
}

TEST(HogDetectorForm, TheLibrarysScanIsDlibsOwn)
{
    std::vector<cv::Mat> frames = loadPaddedVideo(std::string(LQ_DATA_DIR) + "/video/face-d14.mp4", 200);
    if (frames.empty())
        GTEST_SKIP() << "no shared videos in " << LQ_DATA_DIR;
    dlib::frontal_face_detector decoded = dlib::get_frontal_face_detector();
    HogFaceDetector hog;
    for (size_t k = 0; k < frames.size(); k += 50) {
        std::vector<dlib::rect_detection> expected;
        decoded(dlib::cv_image<unsigned char>(frames[k]), expected, 0.0);
        std::sort(expected.begin(), expected.end(), [](const dlib::rect_detection& a, const dlib::rect_detection& b) {
            return a.detection_confidence > b.detection_confidence;
        });
        const std::vector<FaceBox> boxes = hog.detect(frames[k], HogScan());
        ASSERT_EQ(boxes.size(), expected.size()) << "frame " << k;
        for (size_t d = 0; d < boxes.size(); ++d) {
            EXPECT_EQ(boxes[d].confidence, expected[d].detection_confidence) << "frame " << k;
            EXPECT_EQ(boxes[d].filter, static_cast<int>(expected[d].weight_index)) << "frame " << k;
        }
    }
}
