// lindquaver-posefigure: pictures of the head pose for the README. Tracks
// each picture (a photo, shown for three frames as a camera would, or a
// video up to one of its frames), draws the mesh and the pose's axes into
// it and writes them side by side into one PNG.
//
//   lindquaver-posefigure OUT.png|OUT.jpg [-m MODELDIR] ITEM [ITEM ...]
//   ITEM: PHOTO.jpg or VIDEO.mp4@FRAME
//
// The axes are those of the 3D model, turned by the pose: x (red), to the
// right of the picture on a frontal face, y (green), down, and the facing
// direction, minus z (blue), out of the face towards the camera; the panel
// names the pitch, yaw and roll in degrees.
//
// Exit codes: 0 written, 1 a picture without a tracked face or OUT cannot be
// written, 2 bad arguments, 3 the model files cannot be read.

#include "Camera.h"
#include "Overlay.h"

#include "lindquaver/Tracker.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kPanelHeight = 320;
constexpr int kMinPanelWidth = 280; // room for the line of angles
constexpr double kAxisLength = 18.0; // model units: about three quarters of the eye-corner distance

// The frame to draw: a photo, or frame `frame` of a video, tracked up to it.
bool trackItem(lindquaver::Tracker& tracker, const std::string& item, cv::Mat& picture)
{
    tracker.restart();
    const size_t at = item.rfind('@');
    if (at == std::string::npos) {
        picture = cv::imread(item);
        if (picture.empty())
            return false;
        for (int frame = 0; frame < 3; ++frame)
            tracker.track(picture);
        return tracker.latest().tracked;
    }
    Camera camera;
    if (!camera.setupVideo(item.substr(0, at)))
        return false;
    const int last = std::stoi(item.substr(at + 1));
    const int device = Camera::videoDevice;
    picture.create(camera.height(device), camera.width(device), CV_8UC3);
    for (int frame = 0; frame <= last; ++frame) {
        if (camera.copyLatestFrame(device, picture) != FrameStatus::Copied)
            return false;
        tracker.track(picture);
    }
    return tracker.latest().tracked;
}

// Image direction of model axis `axis` (0 x, 1 y, 2 z) under the pose, in
// pixels: the first two rows of R = Rx(pitch) Ry(yaw) Rz(roll), times scale.
cv::Point2d axisInImage(const lindquaver::HeadPose& pose, int axis, double length)
{
    const double a = pose.pitchDegrees * kPi / 180, b = pose.yawDegrees * kPi / 180,
                 c = pose.rollDegrees * kPi / 180;
    const double sa = std::sin(a), ca = std::cos(a), sb = std::sin(b), cb = std::cos(b), sc = std::sin(c),
                 cc = std::cos(c);
    const double r0[3] = {cc * cb, -cb * sc, sb};
    const double r1[3] = {cc * sb * sa + sc * ca, cc * ca - sc * sb * sa, -cb * sa};
    return cv::Point2d(r0[axis], r1[axis]) * (pose.scale * length);
}

void drawAxis(cv::Mat& image, cv::Point2d origin, cv::Point2d direction, const cv::Scalar& colour,
              const std::string& label)
{
    const cv::Point2d tip = origin + direction;
    cv::arrowedLine(image, origin, tip, colour, 2, cv::LINE_AA, 0, 0.15);
    cv::putText(image, label, tip + cv::Point2d(4, 4), cv::FONT_HERSHEY_SIMPLEX, 0.5, colour, 1, cv::LINE_AA);
}

cv::Mat panel(const lindquaver::Tracker& tracker, const cv::Mat& picture)
{
    cv::Mat drawn = picture.clone();
    drawOverlay(drawn, tracker.shape(), tracker.connectivity(), tracker.visibility(), tracker.triangulation());
    // A margin, so that arrows that leave the picture still show.
    const int margin = picture.cols / 10;
    cv::copyMakeBorder(drawn, drawn, margin, margin, margin, margin, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    const lindquaver::HeadPose& pose = tracker.latest().pose;
    const cv::Point2d origin(pose.x + margin, pose.y + margin);
    drawAxis(drawn, origin, axisInImage(pose, 0, kAxisLength), cv::Scalar(0, 0, 255), "x");
    drawAxis(drawn, origin, axisInImage(pose, 1, kAxisLength), cv::Scalar(0, 200, 0), "y");
    drawAxis(drawn, origin, -axisInImage(pose, 2, kAxisLength), cv::Scalar(255, 80, 0), "-z");
    cv::Mat scaled;
    const double factor = static_cast<double>(kPanelHeight) / drawn.rows;
    cv::resize(drawn, scaled, cv::Size(static_cast<int>(drawn.cols * factor), kPanelHeight), 0, 0, cv::INTER_AREA);
    const int width = std::max(scaled.cols, kMinPanelWidth);
    cv::Mat framed(kPanelHeight + 30, width, CV_8UC3, cv::Scalar::all(255));
    scaled.copyTo(framed(cv::Rect((width - scaled.cols) / 2, 0, scaled.cols, kPanelHeight)));
    char text[96];
    std::snprintf(text, sizeof text, "pitch %+.0f  yaw %+.0f  roll %+.0f", pose.pitchDegrees, pose.yawDegrees,
                  pose.rollDegrees);
    cv::putText(framed, text, cv::Point(8, kPanelHeight + 21), cv::FONT_HERSHEY_SIMPLEX, 0.55, cv::Scalar::all(0), 1,
                cv::LINE_AA);
    return framed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.png [-m MODELDIR] PHOTO.jpg|VIDEO@FRAME ...\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    int first = 2;
    std::string models = "lib";
    if (std::string(argv[2]) == "-m" && argc > 4) {
        models = argv[3];
        first = 4;
    }
    lindquaver::Tracker tracker;
    std::string error;
    if (!tracker.load(lindquaver::ModelFiles::inDirectory(models), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    std::vector<cv::Mat> panels;
    for (int i = first; i < argc; ++i) {
        cv::Mat picture;
        if (!trackItem(tracker, argv[i], picture)) {
            std::fprintf(stderr, "%s: no tracked face\n", argv[i]);
            return 1;
        }
        const lindquaver::HeadPose& pose = tracker.latest().pose;
        std::printf("%s: pitch %.1f yaw %.1f roll %.1f scale %.2f at (%.1f, %.1f)\n", argv[i], pose.pitchDegrees,
                    pose.yawDegrees, pose.rollDegrees, pose.scale, pose.x, pose.y);
        panels.push_back(panel(tracker, picture));
        if (panels.size() > 1)
            panels.insert(panels.end() - 1, cv::Mat(panels.back().rows, 8, CV_8UC3, cv::Scalar::all(255)));
    }
    cv::Mat figure;
    cv::hconcat(panels, figure);
    bool written = false;
    try {
        written = cv::imwrite(out, figure);
    } catch (const cv::Exception&) { // no writer for the name's extension
    }
    if (!written) {
        std::fprintf(stderr, "could not write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
