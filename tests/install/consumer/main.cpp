// Tracks a video with the installed library: consumer VIDEO. Prints how many
// frames were tracked and the pose of the last tracked one; exits with 0
// when more than half the frames were tracked.

#include <lindquaver/Tracker.h>

#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // The exit codes tell the failures apart: 2 for wrong usage or a video that does not open, 3
    // for the model files, 1 for tracking that falls short.
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer VIDEO\n");
        return 2;
    }
    lindquaver::Tracker tracker;
    std::string error;
    if (!tracker.load(lindquaver::ModelFiles::inDirectory(MODEL_DIR), &error)) {
        std::fprintf(stderr, "model files of %s: %s\n", MODEL_DIR, error.c_str());
        return 3;
    }
    cv::VideoCapture video(argv[1]);
    if (!video.isOpened()) {
        std::fprintf(stderr, "%s cannot be opened\n", argv[1]);
        return 2;
    }
    long long frames = 0, tracked = 0;
    cv::Mat frame;
    while (video.read(frame)) {
        const lindquaver::TrackedFrame& result = tracker.track(frame);
        ++frames;
        if (result.tracked)
            ++tracked;
        // Frame numbers start at 0 and frames is already incremented, so the first frame has
        // frames 1 and number 0. The full landmark count is required of untracked frames too.
        if (result.frameNumber != frames - 1 ||
            static_cast<int>(result.landmarks.size()) != tracker.landmarkCount()) {
            std::fprintf(stderr, "frame %lld: number %lld, %zu landmarks\n", frames - 1, result.frameNumber,
                         result.landmarks.size());
            return 1;
        }
    }
    const lindquaver::HeadPose& pose = tracker.latest().pose;
    std::printf("lindquaver %s: %lld of %lld frames tracked, %d landmarks; last pose: pitch %.1f yaw %.1f "
                "roll %.1f scale %.2f at (%.1f, %.1f)\n",
                lindquaver::version(), tracked, frames, tracker.landmarkCount(), pose.pitchDegrees,
                pose.yawDegrees, pose.rollDegrees, pose.scale, pose.x, pose.y);
    // One test of the sum is enough, since a NaN or infinity in any term makes the sum non-finite.
    const bool finite = std::isfinite(pose.pitchDegrees + pose.yawDegrees + pose.rollDegrees + pose.scale +
                                      pose.x + pose.y);
    // Doubling avoids integer division: 5 of 10 frames fail, 6 pass. A video without frames fails
    // as well.
    return frames > 0 && 2 * tracked > frames && finite && pose.scale > 0.0 ? 0 : 1;
}
