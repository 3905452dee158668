// Video files read with FFmpeg's libraries directly (FfmpegVideoFile)
// against OpenCV's FFmpeg back end: the same frames bit for bit, the same
// count and frame rate; what OpenCV's readers take instead.

#include "Camera.h"
#include "FfmpegVideo.h"
#include "VideoFrames.h"

#include <gtest/gtest.h>
#include <opencv2/core/utils/filesystem.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every frame of both readers compared; returns the count.
int expectSameFrames(const std::string& path, int most = 1 << 30)
{
    cv::VideoCapture opencv(path, cv::CAP_FFMPEG);
    FfmpegVideoFile direct;
    EXPECT_TRUE(opencv.isOpened()) << path;
    EXPECT_TRUE(direct.open(path)) << path;
    if (!opencv.isOpened())
        return 0;
    EXPECT_EQ(direct.recordedFrameRate(), opencv.get(cv::CAP_PROP_FPS)) << path;
    cv::Mat expected, frame(direct.frameSize(), CV_8UC3);
    int count = 0;
    while (count < most && opencv.read(expected)) {
        EXPECT_EQ(direct.copyLatest(frame, 0), FrameStatus::Copied) << path << " frame " << count;
        EXPECT_EQ(cv::norm(expected, frame, cv::NORM_INF), 0.0) << path << " frame " << count;
        ++count;
    }
    if (count < most) {
        EXPECT_EQ(direct.copyLatest(frame, 0), FrameStatus::EndOfStream) << path;
    }
    return count;
}

} // namespace

TEST(FfmpegVideo, SharedVideosGiveOpenCvsFramesBitForBit)
{
    const std::vector<std::string> videos = listVideos(std::string(LQ_DATA_DIR) + "/video");
    if (videos.empty())
        GTEST_SKIP() << "no shared videos in " << LQ_DATA_DIR;
    for (const std::string& video : videos)
        EXPECT_GT(expectSameFrames(video, 60), 50) << video;
    // One whole video: the decoder's last frames at the end of the file too.
    EXPECT_EQ(expectSameFrames(std::string(LQ_DATA_DIR) + "/video/face-d11.mp4"), 225);
}

TEST(FfmpegVideo, ImageSequencesAndOddSizes)
{
    // A JPEG sequence with an odd size, read by FFmpeg's image reader as
    // OpenCV's FFmpeg back end reads it, and the same frames as a video.
    const std::string folder = testing::TempDir() + "lq_ffmpeg_video_test";
    cv::utils::fs::createDirectories(folder);
    cv::Mat picture(37, 53, CV_8UC3);
    cv::randu(picture, 0, 255);
    for (int k = 0; k < 4; ++k) {
        cv::imwrite(folder + "/" + std::to_string(1000 + k).substr(1) + ".jpg", picture + cv::Scalar::all(20 * k));
    }
    EXPECT_EQ(expectSameFrames(folder + "/%03d.jpg"), 4);
    cv::VideoWriter writer(folder + "/odd.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 12.5, picture.size());
    ASSERT_TRUE(writer.isOpened());
    for (int k = 0; k < 5; ++k)
        writer.write(picture + cv::Scalar::all(10 * k));
    writer.release();
    EXPECT_EQ(expectSameFrames(folder + "/odd.avi"), 5);
}

TEST(FfmpegVideo, WhatItCannotReadGoesToOpenCvsReaders)
{
    const std::string folder = testing::TempDir() + "lq_ffmpeg_video_refused";
    cv::utils::fs::createDirectories(folder);
    const std::string garbage = folder + "/garbage.mp4";
    std::ofstream(garbage) << "no video here";
    FfmpegVideoFile direct;
    EXPECT_FALSE(direct.open(garbage));
    std::string why;
    EXPECT_EQ(openVideoFile(garbage, &why), nullptr);
    EXPECT_FALSE(why.empty());
    // A single picture: OpenCV's readers open it, and so does FFmpeg.
    cv::Mat picture(24, 32, CV_8UC3, cv::Scalar(10, 200, 30));
    cv::imwrite(folder + "/one.png", picture);
    const std::unique_ptr<FrameSource> one = openVideoFile(folder + "/one.png");
    ASSERT_NE(one, nullptr);
    cv::Mat frame(one->frameSize(), CV_8UC3);
    EXPECT_EQ(one->copyLatest(frame, 0), FrameStatus::Copied);
    EXPECT_EQ(cv::norm(frame, picture, cv::NORM_INF), 0.0);
    EXPECT_EQ(one->copyLatest(frame, 0), FrameStatus::EndOfStream);
}
