// A hard cut from a tracked face to a picture without one (a street, from
// dlib's examples) and to noise: without the failure check, the track ends
// within a second of frames, through the public tracker at every phase of the
// confirmation schedule and in a real brovik run. The face is the first
// frames of a shared video; the sequences are made at test time. Skipped
// where the shared video or the street picture is not there.
#include "LoopFakes.h"
#include "Processes.h"

#include "lindquaver/Tracker.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFramesPerSecond = 30; // as the shared videos
constexpr int kCutFrames = 150;      // five seconds: the track ends, and stays ended

// dlib's example picture of a street with cars and no face, wherever the
// installed dlib's version puts its documentation.
std::string streetPicture()
{
    std::error_code error;
    for (const fs::directory_entry& doc : fs::directory_iterator("/usr/share/doc", error)) {
        const fs::path picture = doc.path() / "examples" / "mmod_cars_test_image.jpg";
        if (doc.path().filename().string().rfind("libdlib", 0) == 0 && fs::exists(picture))
            return picture.string();
    }
    return std::string();
}

class HardCut : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string video = std::string(LQ_DATA_DIR) + "/video/face-d6.mp4";
        const std::string street = streetPicture();
        if (!fs::exists(video) || street.empty())
            GTEST_SKIP() << "needs the shared video " << video << " and dlib's example picture "
                         << "mmod_cars_test_image.jpg (Debian's libdlib)";
        cv::VideoCapture capture(video);
        for (cv::Mat frame; faces.size() < 60 && capture.read(frame);)
            faces.push_back(frame.clone());
        ASSERT_EQ(faces.size(), 60u);
        const cv::Size size = faces.front().size();
        // Scaled to the frames' height, the middle cropped to their width.
        const cv::Mat picture = cv::imread(street);
        cv::Mat scaled;
        cv::resize(picture, scaled, cv::Size(picture.cols * size.height / picture.rows, size.height), 0, 0,
                   cv::INTER_AREA);
        ASSERT_GE(scaled.cols, size.width);
        scaled(cv::Rect((scaled.cols - size.width) / 2, 0, size.width, size.height)).copyTo(cutTo[0]);
        cv::RNG random(26);
        cutTo[1].create(size, CV_8UC3);
        random.fill(cutTo[1], cv::RNG::UNIFORM, 0, 256);
    }

    std::vector<cv::Mat> faces; // the first frames of face-d6
    cv::Mat cutTo[2];           // the street, noise
};

const char* const kCutNames[] = {"the street", "noise"};

} // namespace

TEST_F(HardCut, PublicTrackerEndsTheTrackWithinASecondAtEveryPhaseOfItsConfirmations)
{
    lindquaver::Tracker tracker;
    std::string error;
    ASSERT_TRUE(tracker.load(lindquaver::ModelFiles::inDirectory(std::string(LQ_SOURCE_DIR) + "/lib"), &error))
        << error;
    for (int k = 0; k < 2; ++k) {
        // The cut after 30 to 59 frames of the face: at, between and just
        // before the confirmations (every 30 tracked frames).
        for (int faceFrames = 30; faceFrames < 60; faceFrames += 9) {
            SCOPED_TRACE(std::string(kCutNames[k]) + " after " + std::to_string(faceFrames) + " frames of a face");
            tracker.restart();
            int trackedFaces = 0, trackedAfter = 0;
            for (int i = 0; i < faceFrames; ++i)
                trackedFaces += tracker.track(faces[static_cast<size_t>(i)]).tracked ? 1 : 0;
            for (int i = 0; i < 3 * kFramesPerSecond; ++i)
                trackedAfter += tracker.track(cutTo[k]).tracked ? 1 : 0;
            EXPECT_EQ(trackedFaces, faceFrames) << "the face is tracked before the cut";
            EXPECT_LE(trackedAfter, kFramesPerSecond) << "frames reported tracked after the cut";
        }
    }
}

TEST_F(HardCut, BrovikRunReportsNoLongerLockAfterTheCut)
{
    const std::string dir = scratchDirectory("hard-cut");
    const std::string lib = std::string(LQ_SOURCE_DIR) + "/lib/";
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(kCutNames[k]);
        // 45 frames of the face, then the cut: the confirmation is 15 frames away.
        const std::string clip = dir + "/cut-" + std::to_string(k) + ".avi";
        {
            cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFramesPerSecond,
                                   faces.front().size());
            ASSERT_TRUE(writer.isOpened());
            for (int i = 0; i < 45; ++i)
                writer.write(faces[static_cast<size_t>(i)]);
            for (int i = 0; i < kCutFrames; ++i)
                writer.write(cutTo[k]);
        }
        const std::string csv = dir + "/cut-" + std::to_string(k) + ".csv";
        const ProcessOutcome outcome =
            runProcess({LQ_BROVIK, "--video", clip, "--nodisplay", "--landmarks", csv, "-m", lib + "face2.tracker.data",
                        "-c", lib + "face.con.data", "-t", lib + "face.tri.data"});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
        const std::vector<std::string> lines = fileLines(csv);
        ASSERT_EQ(lines.size(), 1u + 45 + kCutFrames);
        int trackedFaces = 0, trackedAfter = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            const bool tracked = lines[i].find(",tracked,") != std::string::npos;
            (i <= 45 ? trackedFaces : trackedAfter) += tracked ? 1 : 0;
        }
        EXPECT_EQ(trackedFaces, 45);
        EXPECT_LE(trackedAfter, kFramesPerSecond);
    }
}
