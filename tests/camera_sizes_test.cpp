// The frame policy with the shipped model on frames larger than 640 x 480,
// where a face wider than 360 pixels is followed on a coarser working level:
// a video and the same video scaled by 2, 4 and 8 give the same landmarks
// (after mapping back), and a face moving out over the picture's edge is
// followed at every camera size.

#include "FaceData.h"
#include "VideoFrames.h"
#include "track/FrameTracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

const char* const kModel = LQ_SOURCE_DIR "/lib/face2.tracker.data";

double eyeDistance(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    return std::hypot(shape.at<double>(36) - shape.at<double>(45), shape.at<double>(n + 36) - shape.at<double>(n + 45));
}

// Mean distance of the landmarks of a and b over a's eye-corner distance.
double meanError(const cv::Mat& a, const cv::Mat& b)
{
    const int n = a.rows / 2;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += std::hypot(a.at<double>(i) - b.at<double>(i), a.at<double>(n + i) - b.at<double>(n + i));
    return sum / n / eyeDistance(a);
}

} // namespace

TEST(CameraSizes, AFrameScaledUpGivesTheSameLandmarksOnTheFacesWorkingLevel)
{
    // face-d3's 275-pixel face doubled (550 pixels, level 1), and face-d0's
    // 205-pixel face scaled by 4 and 8 (820 and 1640 pixels, levels 2 and
    // 3, where the face is about as wide as in the frames themselves).
    const struct {
        const char* video;
        int frames;
        int scale;
        int interpolation;
        int level;
    } cases[] = {{"face-d3", 60, 2, cv::INTER_CUBIC, 1}, {"face-d0", 30, 4, cv::INTER_LINEAR, 2},
                 {"face-d0", 30, 8, cv::INTER_LINEAR, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.video << " x" << c.scale);
        const std::vector<cv::Mat> frames =
            loadPaddedVideo(std::string(LQ_DATA_DIR) + "/video/" + c.video + ".mp4", c.frames);
        if (frames.empty())
            GTEST_SKIP() << "no shared videos in " << LQ_DATA_DIR;
        FrameTracker small(kModel), large(kModel);
        cv::Mat scaled;
        double mean = 0.0, largest = 0.0;
        int tracked = 0;
        for (const cv::Mat& frame : frames) {
            cv::resize(frame, scaled, frame.size() * c.scale, 0, 0, c.interpolation);
            const FrameResult a = small.track(frame);
            const FrameResult b = large.track(scaled);
            ASSERT_EQ(a.tracked, b.tracked);
            if (!a.tracked)
                continue;
            ++tracked;
            // Pixel centres: x in the scaled frame is scale (x + 0.5) - 0.5 in the frame.
            const cv::Mat back = (large.shape() + 0.5) / c.scale - 0.5;
            const double e = meanError(small.shape(), back);
            mean += e / frames.size();
            largest = std::max(largest, e);
        }
        ASSERT_EQ(tracked, static_cast<int>(frames.size()));
        EXPECT_EQ(large.tracker().workingLevel, c.level);
        EXPECT_EQ(small.tracker().workingLevel, 0);
        EXPECT_LT(mean, 0.01) << "mean over the frames, of the eye-corner distance";
        EXPECT_LT(largest, 0.03);
    }
}

TEST(CameraSizes, AFaceAtThePicturesEdgeIsFollowedAtEveryCameraSize)
{
    // A validation photo's face, a third of the picture's height, moving left
    // until a third of its box is out of the picture.
    const std::vector<AnnotatedFace> faces = loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/helen-train");
    if (faces.size() < 10)
        GTEST_SKIP() << "no annotated photos in " << LQ_DATA_DIR;
    const AnnotatedFace& face = faces[9]; // a validation face (index % 5 == 4)
    const int n = face.shape.rows / 2;
    double x0, x1, y0, y1;
    cv::minMaxLoc(face.shape.rowRange(0, n), &x0, &x1);
    cv::minMaxLoc(face.shape.rowRange(n, 2 * n), &y0, &y1);
    for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        SCOPED_TRACE(camera);
        FrameTracker tracker(kModel);
        const double width = camera.height / 3.0;
        const double scale = width / (x1 - x0);
        const int frames = 24;
        int tracked = 0;
        for (int k = 0; k < frames; ++k) {
            // The box's left edge from a tenth of its width inside to a third outside.
            const double left = width * (0.1 - 0.43 * k / (frames - 1));
            cv::Mat m = (cv::Mat_<double>(2, 3) << scale, 0, left - scale * x0, 0, scale,
                         0.5 * (camera.height - scale * (y1 + y0)));
            cv::Mat frame(camera, CV_8U, cv::Scalar(cv::mean(face.grey)[0]));
            cv::warpAffine(face.grey, frame, m, camera, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
            const FrameResult result = tracker.track(frame);
            if (!result.tracked)
                continue;
            ++tracked;
            // The shape stays on the face: its centre within a tenth of the face's width.
            cv::Mat truth(face.shape.size(), CV_64F);
            for (int i = 0; i < n; ++i) {
                truth.at<double>(i) = m.at<double>(0, 0) * face.shape.at<double>(i) + m.at<double>(0, 2);
                truth.at<double>(n + i) = m.at<double>(1, 1) * face.shape.at<double>(n + i) + m.at<double>(1, 2);
            }
            EXPECT_LT(std::abs(cv::mean(tracker.shape().rowRange(0, n))[0] - cv::mean(truth.rowRange(0, n))[0]),
                      0.1 * width)
                << "frame " << k;
            EXPECT_LT(std::abs(cv::mean(tracker.shape().rowRange(n, 2 * n))[0] -
                               cv::mean(truth.rowRange(n, 2 * n))[0]),
                      0.1 * width)
                << "frame " << k;
        }
        EXPECT_EQ(tracked, frames);
    }
}
