// The Python module lindquaver._lindquaver (the package lindquaver re-exports
// it): Tracker, Face, Pose, ModelError and __version__. A Tracker is the
// public lindquaver::Tracker fed the way the run loop feeds it: every frame
// is turned into grey in a buffer of the tracker's own (cv::cvtColor
// BGR2GRAY, as the loop does) and tracked as the next frame of a sequence,
// so frames read from a video give exactly brovik's landmarks. track()
// releases the GIL while it converts and tracks; a lock of its own keeps two
// threads off one tracker. The faces, their ids and scores are the public
// tracker's (TrackedFrame::faces).

#include "FrameArray.h"

#include "lindquaver/Tracker.h"

#include <opencv2/imgproc.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace lqpy {

namespace {

const char* const kModuleDoc = "The extension of the package lindquaver: see help(lindquaver).";

// The signature in the first line is written by hand: keep its names, order and defaults in step
// with the py::arg list in PYBIND11_MODULE.
const char* const kTrackerDoc = R"doc(Tracker(model=None, con=None, tri=None, check=False, faces=1, detector="hog")

Follows faces (up to `faces` at once) in a sequence of frames: 68 landmarks,
the head pose and the failure checker's score per face and frame.

model, con, tri: the tracker model, connectivity and triangulation files (str
    or os.PathLike); None takes the file shipped with the module (in
    lindquaver.model_dir). A file that is missing or cannot be read raises
    lindquaver.ModelError with the reader's line, the text brovik prints.
check: check every fit with the model's failure checker; a rejected fit is
    not tracked (brovik's --check).
faces: how many faces are followed at once, 1 to 8 (brovik's --faces);
    another count raises ValueError.
detector: "hog" (dlib's HOG face detector finds the face) or "cascade" (the
    model's own Haar cascade alone), as brovik's --detector.

Frames passed to track() one after another are one sequence, exactly as
brovik tracks a video file: the first frame and every frame after one that
was not tracked start from a face detection, the others from the face found
in the frame before. reset() starts a new sequence, and so does a frame of
another size than the one before.

A Tracker may be used from several threads; track() releases the GIL while
it works, so that trackers in several threads run in parallel (one tracker
tracks one frame at a time).)doc";

const char* const kTrackDoc = R"doc(track(frame) -> list of Face

Tracks frame as the next frame of the sequence. frame is what OpenCV's
VideoCapture.read() gives: a numpy.ndarray of dtype uint8, H x W (grey) or
H x W x 3 (blue, green, red), any strides, at most 4096x4096 pixels.
Returns the faces tracked in it (at most `faces`), an empty list when none.

Raises TypeError for an object that is not an ndarray or another dtype than
uint8, ValueError for another shape (2 or 4 channels, 1 or 4 dimensions), an
empty frame or one with more than 4096x4096 pixels.)doc";

const char* const kFaceDoc = R"doc(A face tracked in a frame.

id: int, the same for as long as the face is tracked; a face tracked again
    after a frame in which it was not, or another face, gets the next number
    (ids count from 0 in a sequence and are not reused in it).
points: 68 x 2 numpy.ndarray of float64, (x, y) of every landmark in the
    frame's pixels (origin at the top-left corner, x to the right, y down),
    in the 68-point order of the 300-W markup.
pose: Pose(pitch, yaw, roll, scale, x, y), as the Java getHeadPose.
score: the failure checker's score of this frame's fit (above 0: accepted),
    or None where the frame did not score it (with check=True every tracked
    fit is scored; without it only those the tracker has the checker judge of
    its own accord, such as a look at the whole frame that finds no face).)doc";

// The field order here, in the namedtuple call in PYBIND11_MODULE and in the positional
// poseType(...) call in track() must be the same.
const char* const kPoseDoc = R"doc(Pose(pitch, yaw, roll, scale, x, y): a face's head pose.

pitch, yaw, roll: degrees; pitch positive when the head tilts down, yaw when
    the face turns towards the left side of the picture, roll when the head
    leans clockwise in the picture (R = Rx(pitch) Ry(yaw) Rz(roll)).
scale: the model's size in the frame, pixels per model unit (a frontal
    face's outer eye corners are 25 units apart).
x, y: the frame pixel where the model's centre lies (near the tip of the
    nose).)doc";

// What track() returns for one face. The class is bound without a constructor, so Python code
// receives Faces from track() alone. Three members hold Python references, so a Face may be made,
// moved and destroyed only with the GIL held.
struct Face {
    int id = -1;
    py::array_t<double> points;
    py::object pose;
    py::object score;
};

// Made at import and never released: they outlive the interpreter's own
// references, which a static py::object would drop after it has finalised.
py::handle poseType;       // the namedtuple Pose
py::handle modelErrorType; // lindquaver.ModelError

// faces as the tracker's maxFaces: a count beyond int stays beyond what the
// tracker takes, so that its refusal is the one rule.
int faceCountOf(const py::object& faces)
{
    // Python's bool is a subclass of int, so True would otherwise pass as a count of 1.
    if (!py::isinstance<py::int_>(faces) || py::isinstance<py::bool_>(faces))
        throw py::type_error("Tracker: faces must be an int");
    // On a number too large for long long this call sets overflow to 1 or -1 and returns -1
    // without raising. The flag therefore has to be tested along with count: 2**70 gives count -1
    // with overflow 1, and ends as INT_MAX.
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(faces.ptr(), &overflow);
    if (overflow < 0 || count < INT_MIN)
        return INT_MIN;
    if (overflow > 0 || count > INT_MAX)
        return INT_MAX;
    return static_cast<int>(count);
}

// The path for one constructor argument: shipped for None, otherwise what os.fspath makes of it.
// what is the argument's name for the error message.
std::string pathOf(const py::object& path, const std::string& shipped, const char* what)
{
    if (path.is_none())
        return shipped;
    // Any Python error raised in here, also one from the object's own __fspath__, is replaced by
    // the one TypeError that names the argument.
    try {
        return py::str(py::module_::import("os").attr("fspath")(path));
    } catch (py::error_already_set&) {
        throw py::type_error(std::string("Tracker: ") + what + " must be a path (str or os.PathLike) or None, not " +
                             std::string(py::str(py::type::of(path).attr("__name__"))));
    }
}

// One public tracker behind a mutex. The Python-facing steps (reading arguments, building results,
// raising errors) run with the GIL; loading, grey conversion and tracking run without it and must
// touch no Python object.
class PythonTracker {
public:
    // faces comes as a plain object, not an int, so that faceCountOf decides about odd types and
    // huge numbers. Everything that needs Python, the paths included, is finished before the GIL
    // is released for loading.
    PythonTracker(const py::object& model, const py::object& con, const py::object& tri, bool check,
                  const py::object& faces, const std::string& detector)
    {
        // Fields not set below keep the defaults of TrackerSettings. asynchronousDetection thus
        // stays off, which makes the landmarks depend on the frames alone.
        lindquaver::TrackerSettings settings;
        settings.maxFaces = faceCountOf(faces);
        settings.checkFailure = check;
        if (detector == "hog")
            settings.detector = lindquaver::TrackerSettings::Detector::Hog;
        else if (detector == "cascade")
            settings.detector = lindquaver::TrackerSettings::Detector::Cascade;
        else
            throw py::value_error("Tracker: detector must be \"hog\" or \"cascade\", not \"" + detector + "\"");

        // Looked up at each construction, even when all three paths are given, so a changed
        // model_dir applies to the Trackers made after it.
        const std::string shipped = py::str(py::module_::import("lindquaver").attr("model_dir"));
        const lindquaver::ModelFiles defaults = lindquaver::ModelFiles::inDirectory(shipped);
        lindquaver::ModelFiles files;
        files.tracker = pathOf(model, defaults.tracker, "model");
        files.connectivity = pathOf(con, defaults.connectivity, "con");
        files.triangulation = pathOf(tri, defaults.triangulation, "tri");

        // Done before load(), so a bad count is refused without reading the model files. The
        // message shows the caller's own number through repr: faces=2**70 is reported in full, not
        // as the INT_MAX passed on.
        try {
            tracker_.setSettings(settings);
        } catch (const std::invalid_argument& refused) { // a face count outside the tracker's range
            throw py::value_error("Tracker: faces=" + std::string(py::repr(faces)) + " is refused (" +
                                  refused.what() + ")");
        }
        std::string error;
        bool loaded = false;
        {
            // Other Python threads can run while the files are read. No lock is needed, as no
            // other thread has this object yet. The block ends before the error is raised because
            // PyErr_SetString needs the GIL back.
            py::gil_scoped_release release;
            loaded = tracker_.load(files, &error);
        }
        if (!loaded) {
            // error_already_set picks up the pending Python error, so the error has to be set
            // before the throw.
            PyErr_SetString(modelErrorType.ptr(), error.c_str());
            throw py::error_already_set();
        }
    }

    // Works in three stages: check the frame with the GIL, convert and track without it, build the
    // Python list with it again. Both branches of the conversion write to grey_, so the tracker is
    // never given the array's own memory.
    py::list track(const py::object& frame)
    {
        // Declared outside the block below so that it outlives the use of view and drops its
        // reference only once the GIL is held again.
        py::object keeper;
        const cv::Mat view = frameView(frame, keeper);
        // A copy of the faces, taken under the lock: the tracker's own result is valid only until
        // its next track() or restart(), which another thread may call as soon as the lock is
        // free.
        std::vector<lindquaver::TrackedFace> found;
        {
            // This order matters, here and in reset(). Leaving the block unlocks mutex_ first and
            // then takes the GIL back. Swapped, a thread would wait for the GIL while holding
            // mutex_, and another could wait for mutex_ while holding the GIL: a deadlock.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            // The run loop's path: a grey frame of its own for the tracker.
            if (view.channels() == 3)
                cv::cvtColor(view, grey_, cv::COLOR_BGR2GRAY);
            else
                view.copyTo(grey_);
            // frameNumber is -1 until a sequence has a frame, so a new tracker, whose size_ is
            // still 0x0, is not restarted. When a 1280x720 frame follows 640x480 ones, it becomes
            // frame 0 of a new sequence and ids count from 0 again.
            if (tracker_.latest().frameNumber >= 0 && grey_.size() != size_)
                tracker_.restart();
            size_ = grey_.size();
            found = tracker_.track(grey_).faces;
        }
        py::list faces;
        for (const lindquaver::TrackedFace& f : found) {
            Face face;
            face.id = f.id;
            const py::ssize_t n = static_cast<py::ssize_t>(f.landmarks.size());
            // A new packed array in row order, so landmark 30 lies at out[60] and out[61]. It
            // belongs to the caller; writing to it does not reach the tracker.
            face.points = py::array_t<double>({n, py::ssize_t(2)});
            double* out = face.points.mutable_data();
            for (py::ssize_t i = 0; i < n; ++i) {
                out[2 * i] = f.landmarks[static_cast<size_t>(i)].x;
                out[2 * i + 1] = f.landmarks[static_cast<size_t>(i)].y;
            }
            const lindquaver::HeadPose& p = f.pose;
            face.pose = poseType(p.pitchDegrees, p.yawDegrees, p.rollDegrees, p.scale, p.x, p.y);
            // NaN marks a fit that was not scored and becomes None. The two py::object wraps give
            // both branches of the conditional one type.
            face.score =
                std::isnan(f.checkScore) ? py::object(py::none()) : py::object(py::float_(f.checkScore));
            faces.append(py::cast(std::move(face)));
        }
        return faces;
    }

    // May have to wait for a frame that another thread is tracking, hence the released GIL. size_
    // can stay as it is: after a restart track() does not compare it for the next frame.
    void reset()
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        tracker_.restart();
    }

    // This and the two getters below read settings that only the constructor sets, so their
    // answers stay the same for the object's life.
    int faces() const { return tracker_.settings().maxFaces; }
    bool check() const { return tracker_.settings().checkFailure; }
    std::string detector() const
    {
        return tracker_.settings().detector == lindquaver::TrackerSettings::Detector::Cascade ? "cascade" : "hog";
    }

private:
    // Held by track() and reset() around their use of tracker_, grey_ and size_.
    std::mutex mutex_;
    lindquaver::Tracker tracker_;
    cv::Mat grey_; // the latest frame in grey; the tracker may keep a handle on it until the next
    cv::Size size_;
};

// Gives for example <lindquaver.Face id=0 pose=Pose(pitch=...) score=None>; the points are left
// out.
std::string faceRepr(const Face& face)
{
    const py::object p = face.pose;
    return "<lindquaver.Face id=" + std::to_string(face.id) + " pose=" + std::string(py::repr(p)) +
           " score=" + std::string(py::repr(face.score)) + ">";
}

} // namespace

} // namespace lqpy

// Runs once at import. It fills poseType and modelErrorType, which track() and the constructor of
// PythonTracker use unchecked, so both must be set before Python can create a Tracker.
PYBIND11_MODULE(_lindquaver, m)
{
    using namespace lqpy;
    m.doc() = kModuleDoc;
    m.attr("__version__") = lindquaver::version();

    const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    // release() gives up ownership without dropping the reference, so the plain handle keeps the
    // type alive.
    poseType = namedtuple("Pose", py::make_tuple("pitch", "yaw", "roll", "scale", "x", "y")).release();
    // The type is to appear as lindquaver.Pose, the name the package exports; pickle also looks a
    // class up by this module name. Face and Tracker get the same treatment below.
    poseType.attr("__module__") = "lindquaver";
    poseType.attr("__doc__") = kPoseDoc;
    m.attr("Pose") = poseType;

    // Derived from OSError, so an existing "except OSError" catches it too. The call returns a new
    // reference, which modelErrorType keeps, or null with a Python error already set, which the
    // check below passes on.
    modelErrorType = PyErr_NewExceptionWithDoc(
        "lindquaver.ModelError",
        "A model file is missing or cannot be read; the message is the reader's line (brovik's text).",
        PyExc_OSError, nullptr);
    if (!modelErrorType)
        throw py::error_already_set();
    m.attr("ModelError") = modelErrorType;

    py::class_<Face>(m, "Face", kFaceDoc)
        .def_readonly("id", &Face::id, "int: the face's id (see Face)")
        .def_readonly("points", &Face::points, "68 x 2 float64 array: the landmarks in frame pixels")
        .def_readonly("pose", &Face::pose, "Pose(pitch, yaw, roll, scale, x, y)")
        .def_readonly("score", &Face::score, "float or None: the failure checker's score")
        .def("__repr__", &faceRepr);
    m.attr("Face").attr("__module__") = "lindquaver";

    // track is bound without a call guard that releases the GIL: frameView and the list building
    // need it, so the method releases it itself.
    py::class_<PythonTracker>(m, "Tracker", kTrackerDoc)
        .def(py::init<const py::object&, const py::object&, const py::object&, bool, const py::object&,
                      const std::string&>(),
             py::arg("model") = py::none(), py::arg("con") = py::none(), py::arg("tri") = py::none(),
             py::arg("check") = false, py::arg("faces") = 1, py::arg("detector") = "hog")
        .def("track", &PythonTracker::track, py::arg("frame"), kTrackDoc)
        .def("reset", &PythonTracker::reset,
             "reset()\n\nStarts a new sequence: the next frame starts from a face detection, and ids count "
             "from 0 again.")
        .def_property_readonly("faces", &PythonTracker::faces, "int: how many faces are followed at once")
        .def_property_readonly("check", &PythonTracker::check, "bool: whether every fit is checked")
        .def_property_readonly("detector", &PythonTracker::detector, "str: \"hog\" or \"cascade\"");
    m.attr("Tracker").attr("__module__") = "lindquaver";
}
