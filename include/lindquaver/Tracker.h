#pragma once
// Lindquaver's face tracker for applications that have their own frames
// (a camera pipeline, a video library, a robot): load the three model files
// once, then hand it one frame after the other.
//
//     lindquaver::Tracker tracker;
//     std::string error;
//     if (!tracker.load(lindquaver::ModelFiles::inDirectory(dir), &error)) { ... }
//     for (each frame) {
//         const lindquaver::TrackedFrame& result = tracker.track(frame);
//         if (result.tracked) use(result.landmarks, result.pose);
//     }
//
// The tracker follows the face from frame to frame: the first frame and
// every frame after one that was not tracked start from a face detection,
// the others from the face found in the frame before. Frames are expected in
// the order they were taken, all of one size.
//
// With TrackerSettings::maxFaces above 1 it follows up to that many faces,
// each on its own: TrackedFrame::faces holds every face tracked in a frame
// with its id. An id stays with its face for as long as the face is tracked;
// a face that is lost and found again, or another person, gets a new one
// (ids count up from 0 in a sequence and are never reused in it).
//
// Coordinates are pixels of the frame passed in, origin at the top-left
// corner, x to the right, y downwards. Head pose angles (degrees):
// - pitch, about the image's x axis: positive when the head tilts down
//   (the chin towards the chest);
// - yaw, about the image's y axis: positive when the face turns towards
//   the left side of the picture;
// - roll, about the axis out of the picture: positive when the head leans
//   clockwise in the picture (its top towards the right side).
// The angles combine as R = Rx(pitch) Ry(yaw) Rz(roll) applied to the 3D
// model (x right, y down, z away from the camera). scale is the model's
// size in the frame (pixels per model unit; a frontal face's outer eye
// corners are 25 units apart) and (x, y) the position of the model's centre
// in the frame (the mean of the landmarks, near the tip of the nose).
//
// A Tracker is used by one thread at a time; separate Trackers may run on
// separate threads. Model files are read with the messages of the library's
// readers on standard output.

#include <opencv2/core.hpp>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace lindquaver {

// "MAJOR.MINOR.PATCH" of the library.
const char* version();

// Where the CNN face detector's network is looked for by default (see
// TrackerSettings::faceNetwork).
std::string defaultFaceNetwork();

// The three model files. The defaults are the paths the brovik program and
// the Java host read by default (relative to the working directory).
struct ModelFiles {
    std::string tracker = "./lib/face2.tracker.data";
    std::string connectivity = "./lib/face.con.data";
    std::string triangulation = "./lib/face.tri.data";

    // face2.tracker.data, face.con.data and face.tri.data in directory.
    static ModelFiles inDirectory(const std::string& directory);
};

struct TrackerSettings {
    // A fresh detection every (framesPerDetection + 1)-th frame; negative:
    // detect only when the face was lost.
    int framesPerDetection = -1;
    // Every fit is checked by the model's failure checker; a rejected fit is
    // not tracked.
    bool checkFailure = false;
    // The face detector: dlib's HOG face detector where the model file has
    // its placements (section "hog-placement"; the cascade otherwise), with
    // a look at the whole frame once every 30 tracked frames that starts
    // again from the detector's face when the tracked shape covers none of
    // the faces it finds; or the model's own cascade alone.
    enum class Detector { Hog, Cascade };
    Detector detector = Detector::Hog;
    // For a live camera: the HOG detector runs on a thread of the tracker's
    // own and no frame waits for it (frames that come while it searches are
    // not tracked). Off, the landmarks depend on the frames alone: every run
    // on the same frames gives the same ones.
    bool asynchronousDetection = false;
    // Faces followed at once, 1 to 8 (setSettings refuses other counts).
    // While fewer are tracked, the tracker looks for more without holding up
    // the tracked ones (on the detector's thread with asynchronousDetection,
    // otherwise on a budget that counts frames, so the landmarks still depend
    // on the frames alone). With 1, a second face in the picture is ignored.
    int maxFaces = 1;
    // The CNN face detector's network file (BlazeFace, fetched by
    // scripts/install-deps.sh), with which the HOG detector's search also
    // finds faces turned up to profile and smaller faces: by default
    // $LINDQUAVER_FACE_NETWORK, else
    // ~/.cache/lindquaver/blazeface-1.2.0/face_detection_front_128x128_barracuda.onnx
    // (under $XDG_CACHE_HOME where set). Empty, or a file that is missing or
    // not that network (its SHA-256 is checked; a line on the standard error
    // says why): the HOG detector alone.
    std::string faceNetwork = defaultFaceNetwork();
};

struct HeadPose {
    double pitchDegrees = 0.0;
    double yawDegrees = 0.0;
    double rollDegrees = 0.0;
    double scale = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// One face tracked in a frame.
struct TrackedFace {
    // Stays with the face for as long as it is tracked (see above).
    int id = -1;
    // n points in the landmark order of the model.
    std::vector<cv::Point2d> landmarks;
    // The face's pose in this frame.
    HeadPose pose;
    // The failure checker's score of this frame's fit (above 0: accepted);
    // NaN where the frame did not score it (without checkFailure a frame
    // that continues from the one before is not scored).
    double checkScore = std::numeric_limits<double>::quiet_NaN();
    // n x 1 CV_32S: entry k non-zero when landmark k is visible in the view
    // of this fit.
    cv::Mat visibility;
};

// What the latest frame gave.
struct TrackedFrame {
    // 0-based index of the frame among those passed since load() or
    // restart(); -1 before the first.
    long long frameNumber = -1;
    // The face was found and fitted (and, with checkFailure, accepted).
    bool tracked = false;
    // The tracker's current landmarks, n points in the landmark order of the
    // model: this frame's fit when a face was found in it (kept when the
    // check rejected it), otherwise the last fit; (0, 0) before the first.
    std::vector<cv::Point2d> landmarks;
    // Pose of the latest tracked frame (this one when tracked); all zero
    // before the first. Always finite.
    HeadPose pose;
    // Every face tracked in this frame, in ascending id; empty when none.
    // With maxFaces above 1, tracked, landmarks and pose above answer for
    // the face with the lowest id (the landmarks stay the last published
    // ones in a frame that tracks none).
    std::vector<TrackedFace> faces;
};

// A moved-from Tracker may only be destroyed or assigned to.
class Tracker {
public:
    // No model yet: load() one.
    Tracker();
    ~Tracker();
    Tracker(Tracker&&) noexcept;
    Tracker& operator=(Tracker&&) noexcept;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // Reads the three model files. On failure returns false, puts the
    // reader's message (one line) into *error when error is given, and
    // leaves the tracker without a model. A model replaces the one loaded
    // before and starts over (as restart()).
    bool load(const ModelFiles& files, std::string* error = nullptr);
    bool loaded() const;
    // Landmark count n of the loaded model; 0 without one.
    int landmarkCount() const;
    // Whether faces are found by dlib's HOG detector: the settings ask for it
    // and the loaded model has its placements.
    bool usesHogDetector() const;

    // Takes effect from the next frame on; std::invalid_argument for a
    // maxFaces outside 1 to 8 (the settings then stay as they were).
    void setSettings(const TrackerSettings& settings);
    TrackerSettings settings() const;

    // Tracks one frame: 8-bit, 1 channel (grey), 3 channels (blue, green,
    // red) or 4 (blue, green, red, alpha). Throws std::invalid_argument for
    // any other frame and std::logic_error without a model. The result stays
    // valid until the next call of a non-const member.
    const TrackedFrame& track(const cv::Mat& frame);
    // What the latest frame gave.
    const TrackedFrame& latest() const;
    // The failure checker's score of the latest frame's fit (above 0: the
    // checker accepts it); NaN where that frame was not scored (without
    // checkFailure a frame that continues from the one before is not) and
    // before the first frame of a sequence. With maxFaces above 1, that of
    // the face with the lowest id (NaN in a frame that tracks none).
    double checkScore() const;

    // The next frame starts from a fresh face detection.
    void requestDetection();
    // As after load(): the next frame is frame 0, starts from a detection,
    // and the pose is zero until a frame is tracked.
    void restart();

    // The same landmarks as TrackedFrame::landmarks as one 2n x 1 CV_64F
    // column, all x's first, then all y's (the layout OpenCV's shape code
    // and the mesh files' indices use); with maxFaces above 1, those of the
    // face with the lowest id.
    const cv::Mat& shape() const;
    // n x 1 CV_32S: entry k non-zero when landmark k is visible in the
    // head's view of the latest fit; empty before the first fit.
    const cv::Mat& visibility() const;
    // The mesh: 2 x K CV_32S landmark pairs (connectivity file) and T x 3
    // CV_32S landmark triples (triangulation file); every index below n.
    const cv::Mat& connectivity() const;
    const cv::Mat& triangulation() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace lindquaver
