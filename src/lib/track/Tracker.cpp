// The public tracker: the frame policy of FrameTracker with the mesh files,
// and the results in the caller's terms (points, a flag, a pose in degrees).

#include "lindquaver/Tracker.h"

#include "track/FrameTracker.h"
#include "IO.h"
#include "ModelError.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#if !defined(LINDQUAVER_VERSION)
#error "LINDQUAVER_VERSION: the project's version, defined by the build"
#endif

namespace lindquaver {

namespace {

constexpr double kDegreesPerRadian = 57.295779513082320876798154814105;

// The mesh files index the shape with landmark numbers: a number the model
// does not have is a broken file, reported when it is read.
void checkLandmarkIndices(const cv::Mat& indices, int landmarkCount, const char* what,
                          const std::string& path, SourceLine where)
{
    // An empty matrix passes, since neither loop then runs.
    for (int r = 0; r < indices.rows; ++r) {
        const int* row = indices.ptr<int>(r);
        for (int c = 0; c < indices.cols; ++c) {
            // With 66 landmarks, 65 is the highest index accepted; 66 and -1 are both reported,
            // with the file's name and the valid range.
            if (row[c] < 0 || row[c] >= landmarkCount)
                raiseModelError(where,
                                "ERROR(%s,%d) : Landmark index %d in %s file %s is not in 0..%d\n",
                                row[c], what, path.c_str(), landmarkCount - 1);
        }
    }
}

// The pose of global parameters (scale, three angles in radians, tx, ty),
// or false when one of them is not finite (a fit that ran away).
bool poseOf(const cv::Mat& global, HeadPose& pose)
{
    // An empty matrix has no rows, so it is turned down here before its data pointer is taken.
    if (global.rows != 6 || global.cols != 1 || global.type() != CV_64F)
        return false;
    const double* g = global.ptr<double>();
    // All six values are checked before the first one is written, so a false return leaves `pose`
    // as the caller had it. Both callers rely on this: facesOf() then keeps its zero pose, and
    // Tracker::track() the pose of an earlier frame.
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(g[i]))
            return false;
    pose.scale = g[0];
    pose.pitchDegrees = g[1] * kDegreesPerRadian;
    pose.yawDegrees = g[2] * kDegreesPerRadian;
    pose.rollDegrees = g[3] * kDegreesPerRadian;
    pose.x = g[4];
    pose.y = g[5];
    return true;
}

// landmarks = the points of a 2n x 1 shape (x's, then y's).
void copyLandmarks(const cv::Mat& shape, std::vector<cv::Point2d>& landmarks)
{
    // For 66 points the shape has 132 rows, with point 3 in rows 3 (x) and 69 (y). An empty matrix
    // gives n = 0 and clears the landmarks, which restart() uses when no model is loaded.
    const int n = shape.rows / 2;
    landmarks.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        landmarks[static_cast<size_t>(i)] = cv::Point2d(shape.at<double>(i), shape.at<double>(n + i));
}

// Every face of the latest frame in the caller's terms; a face whose pose
// is not finite (a fit that ran away) keeps a zero pose.
void facesOf(const FrameTracker& frames, std::vector<TrackedFace>& faces)
{
    const std::vector<FaceInFrame>& tracked = frames.trackedFaces();
    faces.resize(tracked.size());
    for (size_t k = 0; k < tracked.size(); ++k) {
        TrackedFace& face = faces[k];
        face.id = tracked[k].id;
        copyLandmarks(tracked[k].shape, face.landmarks);
        // resize() keeps the elements of the frame before, so without this reset a pose that
        // poseOf() refuses would show the old values, possibly those of another face.
        face.pose = HeadPose();
        poseOf(tracked[k].globalParameters, face.pose);
        face.checkScore = tracked[k].checkScore;
        face.visibility = frames.visibility(tracked[k].view);
    }
}

} // namespace

const char* version() { return LINDQUAVER_VERSION; }

std::string defaultFaceNetwork() { return CnnFaceDetector::defaultNetworkPath(); }

ModelFiles ModelFiles::inDirectory(const std::string& directory)
{
    // "models" and "models/" both give "models/face2.tracker.data". An empty directory gives bare
    // file names, relative to the working directory; it is tested first because back() needs a
    // non-empty string.
    const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
    ModelFiles files;
    files.tracker = prefix + "face2.tracker.data";
    files.connectivity = prefix + "face.con.data";
    files.triangulation = prefix + "face.tri.data";
    return files;
}

// Everything a tracker holds sits behind one pointer, so load() can build a replacement aside and
// swap it in with a single move. References handed out by latest(), connectivity() and the like
// point into this object and end when load() replaces it.
struct Tracker::State {
    FrameTracker frames;
    bool loaded = false;
    cv::Mat connectivity;
    cv::Mat triangulation;
    cv::Mat visibility; // handle on the fitter's entry of the latest fitted view
    TrackedFrame latest;
    // With several faces: the shape of the lowest id's face, of the latest
    // frame that tracked one.
    cv::Mat firstFaceShape;
};

Tracker::Tracker() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is a complete type, as unique_ptr needs in order to delete it.
// Moving leaves the source with a null state_, so it can only be destroyed or assigned to
// afterwards.
Tracker::~Tracker() = default;
Tracker::Tracker(Tracker&&) noexcept = default;
Tracker& Tracker::operator=(Tracker&&) noexcept = default;

bool Tracker::load(const ModelFiles& files, std::string* error)
{
    // A fresh state, so that nothing of an earlier model survives a failure.
    auto fresh = std::make_unique<State>();
    // Settings belong to the run and not to the model, so they are carried over on success and on
    // failure alike.
    fresh->frames.setSettings(state_->frames.settings());
    // Only ModelError is turned into a false return. Any other exception passes through and leaves
    // state_ untouched, because all the work so far is on `fresh`.
    try {
        fresh->frames.load(files.tracker);
        // The tracker file has to be read first: its landmark count bounds the indices in the
        // other two files.
        const int n = fresh->frames.landmarkCount();
        cv::Mat triangulation = IO::readTriangulation(files.triangulation);
        checkLandmarkIndices(triangulation, n, "triangulation", files.triangulation, LQ_HERE);
        cv::Mat connectivity = IO::readConnectivity(files.connectivity);
        checkLandmarkIndices(connectivity, n, "connectivity", files.connectivity, LQ_HERE);
        fresh->triangulation = triangulation;
        fresh->connectivity = connectivity;
    } catch (const ModelError& failure) {
        if (error != nullptr) {
            *error = failure.what();
            while (!error->empty() && (error->back() == '\n' || error->back() == '\r'))
                error->pop_back();
        }
        // A failed load also drops the model that was loaded before, so loaded() is false
        // afterwards and only the settings remain.
        state_ = std::make_unique<State>();
        state_->frames.setSettings(fresh->frames.settings());
        return false;
    }
    // Set before restart(), which sizes the shape and landmarks from the model only where this
    // flag is true.
    fresh->loaded = true;
    state_ = std::move(fresh);
    restart();
    return true;
}

bool Tracker::loaded() const { return state_->loaded; }

int Tracker::landmarkCount() const { return state_->loaded ? state_->frames.landmarkCount() : 0; }

bool Tracker::usesHogDetector() const { return state_->loaded && state_->frames.tracker().usesHogDetector(); }

void Tracker::setSettings(const TrackerSettings& settings)
{
    // Checked before anything is changed, so refused settings leave the current ones in force.
    if (settings.maxFaces < 1 || settings.maxFaces > 8)
        throw std::invalid_argument("lindquaver::Tracker::setSettings: maxFaces must be 1 to 8");
    // Starts from the policy in force, so the fields that have no public counterpart, such as
    // iterations or clamp, keep their values.
    TrackingSettings policy = state_->frames.settings();
    policy.framesPerDetection = settings.framesPerDetection;
    policy.checkFailure = settings.checkFailure;
    policy.detector =
        settings.detector == TrackerSettings::Detector::Cascade ? DetectorChoice::Cascade : DetectorChoice::Hog;
    policy.asynchronousDetection = settings.asynchronousDetection;
    policy.maxFaces = settings.maxFaces;
    policy.faceNetwork = settings.faceNetwork;
    state_->frames.setSettings(policy);
}

TrackerSettings Tracker::settings() const
{
    TrackerSettings settings;
    settings.framesPerDetection = state_->frames.settings().framesPerDetection;
    settings.checkFailure = state_->frames.settings().checkFailure;
    settings.detector = state_->frames.settings().detector == DetectorChoice::Cascade
                            ? TrackerSettings::Detector::Cascade
                            : TrackerSettings::Detector::Hog;
    settings.asynchronousDetection = state_->frames.settings().asynchronousDetection;
    settings.maxFaces = state_->frames.settings().maxFaces;
    settings.faceNetwork = state_->frames.settings().faceNetwork;
    return settings;
}

const TrackedFrame& Tracker::track(const cv::Mat& frame)
{
    if (!state_->loaded)
        throw std::logic_error("lindquaver::Tracker::track: no model loaded");
    const int channels = frame.channels();
    // Every check comes before the first change of state: a refused frame neither reaches the
    // frame policy nor advances frameNumber.
    if (frame.empty() || frame.depth() != CV_8U || frame.dims != 2 ||
        (channels != 1 && channels != 3 && channels != 4))
        throw std::invalid_argument(
            "lindquaver::Tracker::track: the frame must be 8-bit with 1, 3 or 4 channels");

    State& s = *state_;
    const FrameResult result = s.frames.track(frame);
    TrackedFrame& latest = s.latest;
    // Counted once the frame policy has returned, so a frame on which it throws gets no number.
    // restart() leaves -1, which makes the first frame number 0.
    ++latest.frameNumber;
    facesOf(s.frames, latest.faces);
    if (s.frames.settings().maxFaces > 1) {
        // The members of one face answer for the lowest id.
        latest.tracked = !latest.faces.empty();
        // When no face is tracked, the landmarks, pose, visibility and firstFaceShape stay those
        // of the last frame that had one; only `tracked` and the empty face list show the loss.
        if (latest.tracked) {
            const TrackedFace& first = latest.faces.front();
            latest.landmarks = first.landmarks;
            latest.pose = first.pose;
            s.visibility = first.visibility;
            // A deep copy, because the shape in trackedFaces() is a handle that is valid only
            // until the next frame.
            s.frames.trackedFaces().front().shape.copyTo(s.firstFaceShape);
        }
        return latest;
    }

    // The view is -1 when nothing was fitted; the visibility of the last fitted view then stays.
    if (result.view >= 0)
        s.visibility = s.frames.visibility(result.view);
    latest.tracked = result.tracked;
    HeadPose pose;
    // A lost frame or a pose that is not finite leaves the previous pose in place.
    if (result.tracked && poseOf(s.frames.globalParameters(), pose))
        latest.pose = pose;

    // Copied whether or not the frame was tracked, unlike in the branch for several faces.
    copyLandmarks(s.frames.shape(), latest.landmarks);
    return latest;
}

const TrackedFrame& Tracker::latest() const { return state_->latest; }

double Tracker::checkScore() const
{
    const State& s = *state_;
    // frameNumber is negative from restart() until the first frame, when there is no score to
    // give. NaN makes every threshold comparison false.
    if (!s.loaded || s.latest.frameNumber < 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (s.frames.settings().maxFaces > 1) // the lowest id's face
        return s.latest.faces.empty() ? std::numeric_limits<double>::quiet_NaN() : s.latest.faces.front().checkScore;
    return s.frames.tracker().checkScore;
}

void Tracker::requestDetection() { state_->frames.requestDetection(); }

void Tracker::restart()
{
    State& s = *state_;
    s.frames.restart();
    s.latest.frameNumber = -1;
    s.latest.tracked = false;
    s.latest.pose = HeadPose();
    s.latest.faces.clear();
    s.visibility = cv::Mat();
    // Zeros of the model's shape size, so that shape() has its full 2n rows even before the first
    // face is tracked.
    s.firstFaceShape = s.loaded ? cv::Mat::zeros(s.frames.shape().size(), CV_64F) : cv::Mat();
    copyLandmarks(s.loaded ? s.frames.shape() : cv::Mat(), s.latest.landmarks);
}

const cv::Mat& Tracker::shape() const
{
    // Static, because the function returns a reference and needs an empty matrix that outlives the
    // call.
    static const cv::Mat none;
    if (!state_->loaded)
        return none;
    return state_->frames.settings().maxFaces > 1 ? state_->firstFaceShape : state_->frames.shape();
}

const cv::Mat& Tracker::visibility() const { return state_->visibility; }

const cv::Mat& Tracker::connectivity() const { return state_->connectivity; }

const cv::Mat& Tracker::triangulation() const { return state_->triangulation; }

} // namespace lindquaver
