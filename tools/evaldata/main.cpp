// lindquaver-evaldata: measurement data that the training never sees.
//
//   lindquaver-evaldata validation-faces DIR
//       prints the photos of the validation split of DIR (every fifth face,
//       exactly as the model builder holds them out), one path per line
//   lindquaver-evaldata face-free OUT [--faces DIR] [--video FILE[@FIRST-LAST]]
//       [--picture FILE[@X,Y,W,H]] [--every N] [--skip TEXT] [--dlib-model FILE] [--threads N]
//       writes 640 x 480 frames without faces into OUT (which must be new or
//       empty) with OUT/manifest.tsv saying where each came from
//   lindquaver-evaldata pan-clip OUT FILE[@X,Y,W,H] [--frames N]
//       writes a smooth pan and zoom over a face-free picture as OUT/%04d.png
//   lindquaver-evaldata turn-clip OUT PHOTO [--yaw DEGREES] [--frames N] [--model FILE]
//       writes the annotated photo's head turning aside and back (TurningHead)
//       as OUT/%04d.png with its landmarks in OUT/gt.txt
//
// Exit codes: kUsage below.

#include "DlibPeer.h"
#include "FaceData.h"
#include "FaceFreeRegions.h"
#include "ModelError.h"
#include "Parallel.h"
#include "TurningHead.h"
#include "VideoFrames.h"
#include "track/FrameTracker.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: lindquaver-evaldata validation-faces DIR\n"
    "       lindquaver-evaldata face-free OUT [--faces DIR ...] [--video FILE[@FIRST-LAST] ...]\n"
    "           [--picture FILE[@X,Y,W,H] ...] [--every N] [--skip TEXT ...] [--dlib-model FILE]\n"
    "           [--threads N]\n"
    "       lindquaver-evaldata pan-clip OUT FILE[@X,Y,W,H] [--frames N]\n"
    "       lindquaver-evaldata turn-clip OUT PHOTO [--yaw DEGREES] [--frames N] [--model FILE]\n"
    "  validation-faces  the validation split of DIR (every fifth face, as the model builder\n"
    "                    holds it out), one photo path per line\n"
    "  face-free         640x480 frames without faces: the strip of each validation photo below\n"
    "                    the annotated face, strips of video frames beside the face that dlib's\n"
    "                    detector and predictor find (every N-th frame, default 20, of the\n"
    "                    frame range given), and views of face-free pictures (whole, quarters,\n"
    "                    centre); any frame in which dlib's detector (frame doubled) finds a\n"
    "                    face is left out (named in OUT/left-out.tsv), and so are photos and video frames (VIDEO#INDEX)\n"
    "                    whose name holds a --skip text. OUT must be new or empty.\n"
    "  pan-clip          a smooth pan and zoom over a picture (or the part given), FRAMES\n"
    "                    (default 150) 640x480 frames OUT/%04d.png\n"
    "  turn-clip         the head of an annotated photo (PHOTO.jpg with PHOTO.pts) turning from\n"
    "                    its own view to DEGREES of yaw (default 70), back, to -DEGREES and back,\n"
    "                    a sine over FRAMES (default 150) 640x480 frames OUT/%04d.png, the photo\n"
    "                    centred and scaled to fill the frame; OUT/gt.txt the 68 landmarks of\n"
    "                    every frame, where each lies in 3D (the shape model of the tracker\n"
    "                    model FILE, default lib/face2.tracker.data, fitted to the annotation,\n"
    "                    textured with the photo)\n"
    "  Exit codes: 0 done, 2 bad arguments or unreadable input, 3 the dlib predictor cannot be\n"
    "  read or this build has no dlib, 4 OUT cannot be written.\n";

const cv::Size kFrame(640, 480);
// dlib's detector searches the doubled picture: faces from about 40 pixels on.
const int kCheckUpsample = 1;
// Photo and video regions are enlarged at most this much to fill the frame.
const double kMaxRegionScale = 2.5;

struct Source {
    std::string path;
    cv::Rect part;  // empty: the whole picture
    int first = 0;  // video frames [first, last]; last < 0: to the end
    int last = -1;
};

bool parseInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 100000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

// FILE, FILE@X,Y,W,H (pictures) or FILE@FIRST-LAST (videos).
bool parseSource(const std::string& text, bool video, Source& source)
{
    const size_t at = text.rfind('@');
    source.path = text.substr(0, at);
    if (at == std::string::npos)
        return !source.path.empty();
    std::vector<int> values;
    std::stringstream rest(text.substr(at + 1));
    std::string item;
    while (std::getline(rest, item, video ? '-' : ',')) {
        int v = 0;
        if (!parseInt(item, v))
            return false;
        values.push_back(v);
    }
    if (video && values.size() == 2 && values[0] <= values[1]) {
        source.first = values[0];
        source.last = values[1];
        return true;
    }
    if (!video && values.size() == 4 && values[2] > 0 && values[3] > 0) {
        source.part = cv::Rect(values[0], values[1], values[2], values[3]);
        return true;
    }
    return false;
}

std::string rectText(const cv::Rect& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

// A picture of the source (its part when given); empty when unreadable or
// when the part does not lie inside it.
cv::Mat readPicture(const Source& source)
{
    cv::Mat picture = cv::imread(source.path, cv::IMREAD_COLOR);
    if (picture.empty() || source.part.empty())
        return picture;
    if ((source.part & cv::Rect(0, 0, picture.cols, picture.rows)) != source.part)
        return cv::Mat();
    return picture(source.part).clone();
}

cv::Mat greyOf(const cv::Mat& colour)
{
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// One frame of the set with where it came from.
struct Candidate {
    cv::Mat frame;
    bool leftOut = false; // dlib's detector found a face in it
    std::string source;
    std::string region;
    double scale = 1.0;
};

class FrameWriter {
public:
    explicit FrameWriter(std::string folder) : folder_(std::move(folder)) {}
    bool open()
    {
        manifest_.open(folder_ + "/manifest.tsv");
        manifest_ << "frame\tkind\tsource\tregion x,y,w,h\tscale\n";
        return static_cast<bool>(manifest_);
    }
    bool write(const std::string& kind, const Candidate& c)
    {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.png", count_);
        bool ok = false;
        try {
            ok = cv::imwrite(folder_ + "/" + name, c.frame);
        } catch (const cv::Exception&) {
            ok = false;
        }
        char scale[32];
        std::snprintf(scale, sizeof scale, "%.3f", c.scale);
        manifest_ << name << "\t" << kind << "\t" << c.source << "\t" << c.region << "\t" << scale << "\n";
        ++count_;
        return ok && static_cast<bool>(manifest_);
    }
    // A candidate that dlib's detector found a face in: named in OUT/left-out.tsv.
    bool writeLeftOut(const std::string& kind, const Candidate& c)
    {
        if (!leftOut_.is_open())
            leftOut_.open(folder_ + "/left-out.tsv");
        leftOut_ << kind << "\t" << c.source << "\t" << c.region << "\n";
        return static_cast<bool>(leftOut_);
    }
    int count() const { return count_; }

private:
    std::string folder_;
    std::ofstream manifest_, leftOut_;
    int count_ = 0;
};

struct FaceFreeArguments {
    std::string out;
    std::vector<std::string> faceFolders;
    std::vector<Source> videos, pictures;
    std::string dlibModel = DlibPeer::defaultModelPath();
    std::vector<std::string> skip;
    int every = 20;
    int threads = 4;

    // Whether the source (a photo path, or VIDEO#FRAME) names a part of one of --skip.
    bool skipped(const std::string& source) const
    {
        for (const std::string& s : skip)
            if (source.find(s) != std::string::npos)
                return true;
        return false;
    }
};

// Folder that does not exist yet (made here) or is empty; false when neither.
bool prepareOutput(const std::string& folder)
{
    std::error_code error;
    if (std::filesystem::exists(folder, error))
        return std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error);
    return std::filesystem::create_directories(folder, error);
}

// Runs make(i) for i in [0, count) on the workers, in chunks so that only a
// chunk's frames are held at a time, and hands the frames to `take` in index
// order (the set's order does not depend on the number of threads).
template <typename Make, typename Take>
bool forEachInChunks(int count, int threads, Make make, Take take)
{
    const int chunk = 32;
    for (int begin = 0; begin < count; begin += chunk) {
        const int size = std::min(chunk, count - begin);
        std::vector<std::vector<Candidate>> slots(static_cast<size_t>(size));
        parallelFor(size, threads, [&](int k, int worker) { slots[static_cast<size_t>(k)] = make(begin + k, worker); });
        for (const std::vector<Candidate>& slot : slots)
            for (const Candidate& c : slot)
                if (!take(c))
                    return false;
    }
    return true;
}

struct Tally {
    int written = 0;
    int rejected = 0; // dlib's detector found something in the finished frame
};

int runFaceFree(const FaceFreeArguments& a)
{
    if (!prepareOutput(a.out)) {
        std::cerr << "lindquaver-evaldata: " << a.out << " is not a new or empty folder\n";
        return 4;
    }
    const int workers = workerCount(a.threads);
    DlibPeerPool dlib;
    std::string error;
    if (!dlib.start(workers, !a.videos.empty(), a.dlibModel, error)) {
        std::cerr << "lindquaver-evaldata: " << error << "\n";
        return 3;
    }
    FrameWriter writer(a.out);
    if (!writer.open()) {
        std::cerr << "lindquaver-evaldata: cannot write into " << a.out << "\n";
        return 4;
    }
    // A finished frame in which dlib's detector finds a face is left out.
    auto accept = [&](Candidate c, int worker, std::vector<Candidate>& into) {
        if (!dlib[worker].detect(greyOf(c.frame), kCheckUpsample).empty()) {
            c.leftOut = true;
            c.frame.release();
        }
        into.push_back(std::move(c));
    };
    auto regionCandidates = [&](const cv::Mat& picture, const cv::Rect& keepOut, const std::vector<cv::Rect>& others,
                                const std::string& sourceName, int worker, int perPicture, int sides) {
        std::vector<Candidate> out;
        const std::vector<cv::Rect> strips = stripsAround(picture.size(), keepOut, others, 40, sides);
        for (size_t s = 0; s < strips.size() && static_cast<int>(s) < perPicture; ++s) {
            Candidate c;
            c.frame = fitIntoFrame(picture(strips[s]), kFrame, kMaxRegionScale, &c.scale);
            c.source = sourceName;
            c.region = rectText(strips[s]);
            accept(std::move(c), worker, out);
        }
        return out;
    };
    auto take = [&](const std::string& kind, Tally& tally) {
        return [&, kind](const Candidate& c) {
            if (c.leftOut) {
                ++tally.rejected;
                return writer.writeLeftOut(kind, c);
            }
            ++tally.written;
            return writer.write(kind, c);
        };
    };

    // Validation photos: strips beside the annotated face, away from any
    // other face dlib finds in the photo.
    Tally photoTally;
    for (const std::string& folder : a.faceFolders) {
        // The split counts the photos the model builder can read, so they are read here too.
        std::vector<AnnotatedFace> all = loadFaceFolder(folder), training, validation;
        if (all.empty()) {
            std::cerr << "lindquaver-evaldata: no annotated photos in " << folder << "\n";
            return 2;
        }
        splitFaces(all, training, validation);
        const bool ok = forEachInChunks(
            static_cast<int>(validation.size()), a.threads,
            [&](int i, int worker) {
                const AnnotatedFace& face = validation[static_cast<size_t>(i)];
                if (a.skipped(face.name))
                    return std::vector<Candidate>();
                const cv::Mat picture = cv::imread(face.name, cv::IMREAD_COLOR);
                // Only the strip below the face: beside and above it, the photo's
                // half face of margin holds the head's own cheeks, ears and hair,
                // and often a neighbour's face cut by the photo's edge, which
                // dlib's detector does not find.
                const cv::Rect annotated = shapeBox(face.shape);
                std::vector<cv::Rect> others;
                for (const cv::Rect& box : dlib[worker].detect(face.grey, kCheckUpsample))
                    if ((box & annotated).area() == 0)
                        others.push_back(growKeepOut(box));
                return regionCandidates(picture, growKeepOut(annotated, 0.25, 0.6, 0.3), others, face.name, worker, 1, kStripBelow);
            },
            take("photo", photoTally));
        if (!ok) {
            std::cerr << "lindquaver-evaldata: cannot write into " << a.out << "\n";
            return 4;
        }
    }

    // Video frames: strips beside the face dlib finds (its box and its 68
    // points); a frame where dlib finds no face is skipped, as its face may
    // still be in view.
    Tally videoTally;
    for (const Source& video : a.videos) {
        cv::VideoCapture capture;
        if (!std::ifstream(video.path) || !capture.open(video.path)) {
            std::cerr << "lindquaver-evaldata: cannot read the video " << video.path << "\n";
            return 2;
        }
        std::vector<std::pair<int, cv::Mat>> sampled;
        cv::Mat frame;
        for (int index = 0; capture.read(frame) && !frame.empty() && (video.last < 0 || index <= video.last); ++index)
            if (index >= video.first && (index - video.first) % a.every == 0)
                sampled.emplace_back(index, frame.clone());
        const bool ok = forEachInChunks(
            static_cast<int>(sampled.size()), a.threads,
            [&](int i, int worker) {
                const cv::Mat& picture = sampled[static_cast<size_t>(i)].second;
                const std::string name = video.path + "#" + std::to_string(sampled[static_cast<size_t>(i)].first);
                if (a.skipped(name))
                    return std::vector<Candidate>();
                const cv::Mat grey = greyOf(picture);
                const std::vector<cv::Rect> boxes = dlib[worker].detect(grey, kCheckUpsample);
                const int best = largestRect(boxes);
                if (best < 0)
                    return std::vector<Candidate>();
                const cv::Rect face = boxes[static_cast<size_t>(best)] |
                                      shapeBox(dlib[worker].predict(grey, boxes[static_cast<size_t>(best)]));
                std::vector<cv::Rect> others;
                for (size_t b = 0; b < boxes.size(); ++b)
                    if (static_cast<int>(b) != best)
                        others.push_back(growKeepOut(boxes[b]));
                return regionCandidates(picture, growKeepOut(face, 0.35, 0.7, 0.35), others, name, worker, 2, kAllStrips);
            },
            take("video", videoTally));
        if (!ok) {
            std::cerr << "lindquaver-evaldata: cannot write into " << a.out << "\n";
            return 4;
        }
    }

    // Face-free pictures: the whole picture, its four quarters and its centre.
    Tally pictureTally;
    for (const Source& source : a.pictures) {
        const cv::Mat picture = readPicture(source);
        if (picture.empty()) {
            std::cerr << "lindquaver-evaldata: cannot read " << source.path
                      << (source.part.empty() ? "" : " (or the part given lies outside it)") << "\n";
            return 2;
        }
        const int w = picture.cols, h = picture.rows;
        const std::vector<cv::Rect> views = {cv::Rect(0, 0, w, h),         cv::Rect(0, 0, w / 2, h / 2),
                                             cv::Rect(w / 2, 0, w - w / 2, h / 2), cv::Rect(0, h / 2, w / 2, h - h / 2),
                                             cv::Rect(w / 2, h / 2, w - w / 2, h - h / 2),
                                             cv::Rect(w / 4, h / 4, w / 2, h / 2)};
        const bool ok = forEachInChunks(
            static_cast<int>(views.size()), a.threads,
            [&](int i, int worker) {
                std::vector<Candidate> out;
                const cv::Rect view = views[static_cast<size_t>(i)];
                if (view.width < 16 || view.height < 16)
                    return out;
                Candidate c;
                // Pictures fill the frame: they are scenes, not strips.
                c.frame = fitIntoFrame(picture(view), kFrame, 8.0, &c.scale);
                c.source = source.path + (source.part.empty() ? "" : "@" + rectText(source.part));
                c.region = rectText(view);
                accept(std::move(c), worker, out);
                return out;
            },
            take("picture", pictureTally));
        if (!ok) {
            std::cerr << "lindquaver-evaldata: cannot write into " << a.out << "\n";
            return 4;
        }
    }
    const int rejected = photoTally.rejected + videoTally.rejected + pictureTally.rejected;
    std::printf("wrote %d face-free frames to %s: %d from photos, %d from videos, %d from pictures; "
                "%d candidate frames left out because dlib's detector found a face in them\n",
                writer.count(), a.out.c_str(), photoTally.written, videoTally.written, pictureTally.written, rejected);
    return 0;
}

// Writes frame `index` of a clip as OUT/%04d.png; false when it cannot.
bool writeFrame(const std::string& out, int index, const cv::Mat& frame)
{
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.png", index);
    try {
        return cv::imwrite(out + name, frame);
    } catch (const cv::Exception&) {
        return false;
    }
}

int runPanClip(const std::string& out, const Source& source, int frames)
{
    const cv::Mat picture = readPicture(source);
    if (picture.empty()) {
        std::cerr << "lindquaver-evaldata: cannot read " << source.path << "\n";
        return 2;
    }
    if (!prepareOutput(out)) {
        std::cerr << "lindquaver-evaldata: " << out << " is not a new or empty folder\n";
        return 4;
    }
    DlibPeer dlib;
    const bool check = DlibPeer::available();
    // The view keeps the frame's 4:3 shape; its height swings between 75%
    // and 100% of the largest view that fits, while its centre travels once
    // from one side of the picture to the other and back part of the way.
    const double aspect = static_cast<double>(kFrame.width) / kFrame.height;
    const double largest = std::min(static_cast<double>(picture.rows), picture.cols / aspect);
    int withFaces = 0;
    for (int f = 0; f < frames; ++f) {
        const double t = frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.0;
        const double viewHeight = largest * (0.875 + 0.125 * std::cos(2.0 * CV_PI * 1.5 * t));
        const double viewWidth = viewHeight * aspect;
        const double travel = 0.5 - 0.5 * std::cos(CV_PI * 1.2 * t);
        const double cx = viewWidth / 2 + (picture.cols - viewWidth) * std::clamp(travel, 0.0, 1.0);
        const double cy = viewHeight / 2 + (picture.rows - viewHeight) * (0.5 + 0.5 * std::sin(2.0 * CV_PI * t));
        const double s = kFrame.height / viewHeight;
        const cv::Matx23d m(s, 0, kFrame.width / 2.0 - s * cx, 0, s, kFrame.height / 2.0 - s * cy);
        cv::Mat frame;
        cv::warpAffine(picture, frame, m, kFrame, cv::INTER_AREA, cv::BORDER_REFLECT);
        if (check && !dlib.detect(greyOf(frame), kCheckUpsample).empty())
            ++withFaces;
        if (!writeFrame(out, f, frame)) {
            std::cerr << "lindquaver-evaldata: cannot write into " << out << "\n";
            return 4;
        }
    }
    std::printf("wrote %d frames to %s", frames, out.c_str());
    if (check)
        std::printf("; dlib's detector (picture doubled) finds a face in %d of them", withFaces);
    std::printf("\n");
    return 0;
}

int runTurnClip(const std::string& out, const std::string& photo, double yaw, int frames, const std::string& model)
{
    const cv::Mat grey = cv::imread(photo, cv::IMREAD_GRAYSCALE);
    const size_t dot = photo.rfind('.');
    const cv::Mat annotated = readPointsFile((dot == std::string::npos ? photo : photo.substr(0, dot)) + ".pts");
    if (grey.empty() || annotated.rows != 136) {
        std::cerr << "lindquaver-evaldata: cannot read the photo " << photo << " with its 68 points\n";
        return 2;
    }
    std::unique_ptr<FrameTracker> tracker;
    try {
        tracker = std::make_unique<FrameTracker>(model);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-evaldata: cannot use the model file " << model << "\n";
        return 2;
    }
    if (tracker->landmarkCount() != 68) {
        std::cerr << "lindquaver-evaldata: the model " << model << " does not have the 68-point markup\n";
        return 2;
    }
    if (!prepareOutput(out)) {
        std::cerr << "lindquaver-evaldata: " << out << " is not a new or empty folder\n";
        return 4;
    }
    const TurningHead head(tracker->tracker().fitter.shapeModel, grey, annotated);
    // The photo centred in the frame, as large as fits (the shared photos
    // hold faces of at most 200 pixels, a head at arm's length of a webcam).
    const double s = std::min(static_cast<double>(kFrame.width) / grey.cols, static_cast<double>(kFrame.height) / grey.rows);
    const cv::Matx23d place(s, 0, 0.5 * (kFrame.width - s * grey.cols), 0, s, 0.5 * (kFrame.height - s * grey.rows));
    std::ofstream truth(out + "/gt.txt");
    truth.imbue(std::locale::classic());
    for (int f = 0; f < frames; ++f) {
        // From the photo's own yaw y0 out to +yaw and back in the first half,
        // out to -yaw and back in the second.
        const double t = static_cast<double>(f) / (frames - 1);
        const double y0 = head.photoYaw(), end = t <= 0.5 ? yaw : -yaw;
        cv::Mat picture, points, frame;
        head.render(y0 + (end - y0) * std::sin(2.0 * CV_PI * (t <= 0.5 ? t : t - 0.5)), picture, points);
        cv::warpAffine(picture, frame, place, kFrame, cv::INTER_AREA, cv::BORDER_CONSTANT);
        const int n = points.rows / 2;
        for (int i = 0; i < n; ++i)
            truth << cv::format("%.3f %.3f", place(0, 0) * points.at<double>(i) + place(0, 2),
                                place(1, 1) * points.at<double>(n + i) + place(1, 2))
                  << (i + 1 < n ? " " : "\n");
        if (!writeFrame(out, f, frame) || !truth) {
            std::cerr << "lindquaver-evaldata: cannot write into " << out << "\n";
            return 4;
        }
    }
    std::printf("wrote %d frames and gt.txt to %s (the photo's yaw %.1f degrees)\n", frames, out.c_str(), head.photoYaw());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "validation-faces" && argc == 3) {
        std::vector<AnnotatedFace> all = loadFaceFolder(argv[2]), training, validation;
        if (all.empty()) {
            std::cerr << "lindquaver-evaldata: no annotated photos (NAME.jpg with NAME.pts) in " << argv[2] << "\n";
            return 2;
        }
        splitFaces(all, training, validation);
        for (const AnnotatedFace& face : validation)
            std::cout << face.name << "\n";
        return 0;
    }
    if (command == "face-free" && argc >= 3) {
        FaceFreeArguments a;
        a.out = argv[2];
        for (int k = 3; k < argc; k += 2) {
            const std::string key = argv[k];
            if (k + 1 >= argc) {
                std::cerr << "lindquaver-evaldata: " << key << " needs a value\n" << kUsage;
                return 2;
            }
            const std::string value = argv[k + 1];
            Source source;
            bool ok = true;
            if (key == "--faces") {
                a.faceFolders.push_back(value);
            } else if (key == "--video") {
                ok = parseSource(value, true, source);
                a.videos.push_back(source);
            } else if (key == "--picture") {
                ok = parseSource(value, false, source);
                a.pictures.push_back(source);
            } else if (key == "--skip") {
                a.skip.push_back(value);
            } else if (key == "--every") {
                ok = parseInt(value, a.every) && a.every > 0;
            } else if (key == "--threads") {
                ok = parseInt(value, a.threads);
            } else if (key == "--dlib-model") {
                a.dlibModel = value;
            } else {
                ok = false;
            }
            if (!ok) {
                std::cerr << "lindquaver-evaldata: bad option " << key << " " << value << "\n" << kUsage;
                return 2;
            }
        }
        return runFaceFree(a);
    }
    if (command == "pan-clip" && argc >= 4) {
        Source source;
        int frames = 150;
        bool ok = parseSource(argv[3], false, source);
        if (argc == 6)
            ok = ok && std::string(argv[4]) == "--frames" && parseInt(argv[5], frames) && frames > 0;
        if (!ok || (argc != 4 && argc != 6)) {
            std::cerr << "lindquaver-evaldata: bad pan-clip arguments\n" << kUsage;
            return 2;
        }
        return runPanClip(argv[2], source, frames);
    }
    if (command == "turn-clip" && argc >= 4) {
        double yaw = 70.0;
        int frames = 150;
        std::string model = "lib/face2.tracker.data";
        bool ok = argc % 2 == 0;
        for (int k = 4; ok && k + 1 < argc; k += 2) {
            const std::string key = argv[k], value = argv[k + 1];
            if (key == "--yaw") {
                char* end = nullptr;
                yaw = std::strtod(value.c_str(), &end);
                ok = end != value.c_str() && *end == '\0' && std::fabs(yaw) <= 90.0;
            } else if (key == "--frames") {
                ok = parseInt(value, frames) && frames > 1;
            } else if (key == "--model") {
                model = value;
            } else {
                ok = false;
            }
        }
        if (!ok) {
            std::cerr << "lindquaver-evaldata: bad turn-clip arguments\n" << kUsage;
            return 2;
        }
        return runTurnClip(argv[2], argv[3], yaw, frames, model);
    }
    std::cerr << kUsage;
    return 2;
}
