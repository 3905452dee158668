// Writes frames of a video as PNG files FRAME%04d.png, read through the run
// loop's own file source, so that they hold exactly the pixels a run of
// brovik --video tracks.
// Usage: lq_video_frames VIDEO OUTDIR COUNT [X Y WIDTH HEIGHT OUTWIDTH OUTHEIGHT [FIRSTNAME]]
//   COUNT: at most this many frames from the first; with a region, each
//   frame is that region of the video's frame scaled to OUTWIDTH x OUTHEIGHT;
//   FIRSTNAME: the number of the first file (default 0), so that regions of
//   several videos make one sequence.

#include "Camera.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 10 && argc != 11) {
        std::fprintf(stderr, "usage: %s VIDEO OUTDIR COUNT [X Y WIDTH HEIGHT OUTWIDTH OUTHEIGHT [FIRSTNAME]]\n",
                     argv[0]);
        return 2;
    }
    Camera camera;
    if (!camera.setupVideo(argv[1])) {
        std::fprintf(stderr, "%s cannot be opened\n", argv[1]);
        return 1;
    }
    const std::string out = argv[2];
    std::filesystem::create_directories(out);
    const int count = std::atoi(argv[3]);
    const int firstName = argc == 11 ? std::atoi(argv[10]) : 0;
    const int device = Camera::videoDevice;
    cv::Mat frame(camera.height(device), camera.width(device), CV_8UC3), picture;
    int written = 0;
    while (written < count && camera.copyLatestFrame(device, frame) == FrameStatus::Copied) {
        picture = frame;
        if (argc >= 10) {
            const cv::Rect region(std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
            if ((region & cv::Rect(0, 0, frame.cols, frame.rows)) != region) {
                std::fprintf(stderr, "the region lies outside the %dx%d frames\n", frame.cols, frame.rows);
                return 1;
            }
            cv::resize(frame(region), picture, cv::Size(std::atoi(argv[8]), std::atoi(argv[9])), 0, 0,
                       cv::INTER_LINEAR);
        }
        char name[32];
        std::snprintf(name, sizeof name, "/%04d.png", firstName + written);
        if (!cv::imwrite(out + name, picture)) {
            std::fprintf(stderr, "could not write %s%s\n", out.c_str(), name);
            return 1;
        }
        ++written;
    }
    std::printf("%d frames written to %s\n", written, out.c_str());
    return written > 0 ? 0 : 1;
}
