/*
 * Runs a small ONNX face network on squares cut from an 8-bit grey frame and turns its raw outputs
 * into face boxes with keypoints, or into averaged activations. The network's bytes are read and
 * hashed once per path, cached for the whole process and shared, while each detector builds its
 * own OpenCV network from them at first use. detect and centreFeatures both paste their part of
 * the frame into a black square, hand it to setInput, run a forward pass for a list of named
 * outputs and index the results in the order of that list.
 */
#include "detect/CnnFaceDetector.h"

#include "hash/Sha256.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <filesystem>

// The cell, anchor and channel tables and the output names below belong to this exact file, so
// another network needs them changed together with the hash.
const char* const CnnFaceDetector::kNetworkSha256 = "d388b1cf8a5f6f1af2b3f4c14f6d0f138bab970cd618cccd12dddb7484e82e51";

// Shared as const once built, so detectors on several threads can read it without a lock.
struct CnnFaceDetector::NetworkFile {
    std::vector<char> bytes; // empty where it could not be used
    // Holds only the reason; networkFile puts the path in front of it when printing.
    std::string error;
};

namespace {

// The network file is 442 kB; anything far larger is not it.
const std::uintmax_t kLargestFile = 16u << 20;
// Two boxes of side 100 shifted by 50 share 5000 of 15000, 0.33, and merge; shifted by 60 they
// share 4000 of 16000, 0.25, and stay apart.
const double kMergeOverlap = 0.3;
const int kLayers = 2;
// The tables are indexed by the same layer number: 16 * 16 * 2 = 512 anchors in layer 0 and 8 * 8
// * 6 = 384 in layer 1.
const int kCells[kLayers] = {16, 8};
const int kAnchorsPerCell[kLayers] = {2, 6};
const char* const kScoreOutputs[kLayers] = {"Identity:0", "Identity_1:0"};
const char* const kBoxOutputs[kLayers] = {"Identity_2:0", "Identity_3:0"};
// The activations the score heads of the 16 x 16 and the 8 x 8 cells read,
// and their channels.
const char* const kFeatureOutputs[kLayers] = {"onnx_node!StatefulPartitionedCall/functional_1/re_lu_10/Relu",
                                              "onnx_node!StatefulPartitionedCall/functional_1/re_lu_15/Relu"};
// Must add up to kFeatureCount, because centreFeatures writes one value per channel into a row of
// that length.
const int kFeatureChannels[kLayers] = {88, 96};

// Reports an unusable file through error, with the cheap checks first, so that only a regular file
// of plausible size is loaded and hashed.
CnnFaceDetector::NetworkFile readNetworkFile(const std::string& path)
{
    CnnFaceDetector::NetworkFile file;
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    // A path that cannot be examined, say for lack of permission on a directory, is reported as
    // not found too.
    if (code || !std::filesystem::exists(status)) {
        file.error = "not found";
        return file;
    }
    // Reading a pipe or a device could block or never end, so these are turned away before the
    // file is opened.
    if (!std::filesystem::is_regular_file(status)) {
        file.error = "not a regular file";
        return file;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code || size > kLargestFile) {
        file.error = code ? "its size cannot be read" : "far larger than the network";
        return file;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read from the stream's buffer and leave its state alone, so this catches a
    // file that could not be opened; a read cut short shows up as a differing hash.
    if (!in.good() && !in.eof()) {
        file.error = "cannot be read";
        return file;
    }
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());
    if (sha.finishHex() != CnnFaceDetector::kNetworkSha256) {
        file.error = "is not the network this library decodes (its SHA-256 differs)";
        return file;
    }
    file.bytes = std::move(bytes);
    return file;
}

// Once per process and path; the first reader of a file that cannot be used
// says so on the standard error.
std::shared_ptr<const CnnFaceDetector::NetworkFile> networkFile(const std::string& path)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const CnnFaceDetector::NetworkFile>> files;
    // Held while the file is read, so a second thread asking for the same path waits for the
    // result instead of reading and reporting again.
    const std::lock_guard<std::mutex> lock(mutex);
    // A new path starts as a null pointer. A failure is cached like a success, so a file put in
    // place later is not noticed by a running process.
    auto& file = files[path];
    if (!file) {
        file = std::make_shared<const CnnFaceDetector::NetworkFile>(readNetworkFile(path));
        if (!file->error.empty())
            std::cerr << "Face detector network " << path << ": " << file->error
                      << "; turned and small faces are looked for with the HOG detector alone"
                         " (scripts/install-deps.sh fetches the network)"
                      << std::endl;
    }
    return file;
}

// A raw score of 0 becomes 0.5 and one of 2 about 0.88.
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Intersection over union; two empty boxes give 0 instead of a division by zero.
double overlap(const cv::Rect2d& a, const cv::Rect2d& b)
{
    const double inner = (a & b).area();
    const double all = a.area() + b.area() - inner;
    return all > 0.0 ? inner / all : 0.0;
}

// Strongest first; each face takes in the weaker ones it overlaps.
std::vector<CnnFace> merged(std::vector<CnnFace> faces)
{
    // The stable sort keeps equal scores in the order they were found, which keeps the grouping
    // repeatable.
    std::stable_sort(faces.begin(), faces.end(), [](const CnnFace& a, const CnnFace& b) { return a.score > b.score; });
    std::vector<bool> taken(faces.size(), false);
    std::vector<CnnFace> result;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (taken[i])
            continue;
        double weight = faces[i].score;
        cv::Vec4d box(faces[i].box.x, faces[i].box.y, faces[i].box.width, faces[i].box.height);
        box *= weight;
        std::array<cv::Point2d, 6> points;
        for (size_t k = 0; k < points.size(); ++k)
            points[k] = faces[i].keypoints[k] * weight;
        for (size_t j = i + 1; j < faces.size(); ++j) {
            // The overlap is measured against the strongest face's own box, not the running mean.
            // If B overlaps A, and C overlaps only B, then A takes in B and C stays a face of its
            // own.
            if (taken[j] || overlap(faces[i].box, faces[j].box) <= kMergeOverlap)
                continue;
            taken[j] = true;
            const double w = faces[j].score;
            box += cv::Vec4d(faces[j].box.x, faces[j].box.y, faces[j].box.width, faces[j].box.height) * w;
            for (size_t k = 0; k < points.size(); ++k)
                points[k] += faces[j].keypoints[k] * w;
            weight += w;
        }
        CnnFace face;
        face.score = faces[i].score;
        // With scores 0.9 and 0.6 and left edges 100 and 110 this gives (90 + 66) / 1.5 = 104.
        face.box = cv::Rect2d(box[0] / weight, box[1] / weight, box[2] / weight, box[3] / weight);
        for (size_t k = 0; k < points.size(); ++k)
            face.keypoints[k] = points[k] / weight;
        result.push_back(face);
    }
    return result;
}

} // namespace

std::string CnnFaceDetector::defaultNetworkPath()
{
    if (const char* explicitPath = std::getenv("LINDQUAVER_FACE_NETWORK"))
        return explicitPath;
    std::string cache;
    // An empty value counts as unset, since the path would otherwise begin at the root of the file
    // system.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        cache = std::string(home) + "/.cache";
    else
        return std::string();
    return cache + "/lindquaver/blazeface-1.2.0/face_detection_front_128x128_barracuda.onnx";
}

CnnFaceDetector::CnnFaceDetector(const std::string& path)
{
    if (!path.empty())
        file_ = networkFile(path);
}

// net_ stays empty on purpose: copies of a cv::dnn::Net share one network underneath, which two
// threads could not run at once.
CnnFaceDetector::CnnFaceDetector(const CnnFaceDetector& other) : file_(other.file_) {}

CnnFaceDetector& CnnFaceDetector::operator=(const CnnFaceDetector& other)
{
    if (this != &other) {
        file_ = other.file_;
        // The old network was built from the previous bytes; emptying it makes setInput build a
        // new one.
        net_ = cv::dnn::Net();
    }
    return *this;
}

bool CnnFaceDetector::loaded() const { return file_ && !file_->bytes.empty(); }

const std::string& CnnFaceDetector::error() const
{
    // A reference is returned, so the case without a path needs a string that outlives the call.
    static const std::string none;
    return file_ ? file_->error : none;
}

// Needs loaded() to be true, because file_ is dereferenced; both callers check that first.
void CnnFaceDetector::setInput(const cv::Mat& square)
{
    if (net_.empty()) {
        net_ = cv::dnn::readNetFromONNX(file_->bytes.data(), file_->bytes.size());
        net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    }
    cv::Mat resized;
    cv::resize(square, resized, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_AREA);
    // NHWC input, the grey value in all three channels.
    const int shape[4] = {1, kInputSide, kInputSide, 3};
    cv::Mat input(4, shape, CV_32F);
    float* to = input.ptr<float>();
    for (int y = 0; y < kInputSide; ++y) {
        const uchar* row = resized.ptr<uchar>(y);
        // Grey 0 becomes -1 and 255 becomes 1, so black padding reaches the network as -1.
        for (int x = 0; x < kInputSide; ++x, to += 3)
            to[0] = to[1] = to[2] = static_cast<float>(row[x] / 127.5 - 1.0);
    }
    net_.setInput(input);
}

cv::Mat CnnFaceDetector::centreFeatures(const cv::Mat& grey, cv::Point2d centre, double side, double* centreScore)
{
    CV_Assert(grey.type() == CV_8UC1);
    // The negated comparison also turns away a NaN side. centreScore is not written on this
    // return, so check the result for emptiness before using it.
    if (!loaded() || !(side >= 1.0) || !std::isfinite(centre.x) || !std::isfinite(centre.y))
        return cv::Mat();
    // The cap bounds the buffer and keeps the rounded value within int: in a 640 x 480 frame a
    // side of 10000 becomes 2560.
    const int square = static_cast<int>(std::lround(std::min(side, 4.0 * std::max(grey.cols, grey.rows))));
    const cv::Rect wanted(static_cast<int>(std::lround(centre.x - square / 2.0)),
                          static_cast<int>(std::lround(centre.y - square / 2.0)), square, square);
    const cv::Rect inside = wanted & cv::Rect(0, 0, grey.cols, grey.rows);
    cv::Mat padded(square, square, CV_8U, cv::Scalar(0));
    // Subtracting the corner of wanted turns frame into square coordinates: if wanted starts at x
    // = -30, frame column 0 lands in column 30. A square wholly outside the frame stays black and
    // is still run.
    if (!inside.empty())
        grey(inside).copyTo(padded(inside - wanted.tl()));
    setInput(padded);
    std::vector<cv::Mat> outputs;
    net_.forward(outputs, std::vector<cv::String>{kFeatureOutputs[0], kFeatureOutputs[1], kScoreOutputs[0],
                                                  kScoreOutputs[1]});
    cv::Mat features(1, kFeatureCount, CV_64F);
    double* to = features.ptr<double>();
    for (int layer = 0; layer < kLayers; ++layer) {
        // NCHW activations; the central quarter's cells.
        const cv::Mat& out = outputs[static_cast<size_t>(layer)];
        const int channels = kFeatureChannels[layer], cells = kCells[layer];
        CV_Assert(out.total() == static_cast<size_t>(channels * cells * cells));
        const float* values = out.ptr<float>();
        for (int c = 0; c < channels; ++c) {
            double sum = 0.0;
            // Covers rows 6 to 9 of 16 or 3 to 4 of 8; the divisor below, cells * cells / 16, is
            // the matching count of 16 or 4 cells.
            for (int y = 3 * cells / 8; y < 5 * cells / 8; ++y)
                for (int x = 3 * cells / 8; x < 5 * cells / 8; ++x)
                    sum += values[(c * cells + y) * cells + x];
            *to++ = sum / (cells * cells / 16);
        }
    }
    if (centreScore) {
        *centreScore = 0.0;
        for (int layer = 0; layer < kLayers; ++layer) {
            const int cells = kCells[layer], anchors = kAnchorsPerCell[layer];
            // The scores follow the two activations in outputs. They lie cell by cell with a
            // cell's anchors side by side: row 6, column 6, anchor 1 of layer 0 is (6 * 16 + 6) *
            // 2 + 1 = 205.
            const float* scores = outputs[static_cast<size_t>(kLayers + layer)].ptr<float>();
            for (int y = 3 * cells / 8; y < 5 * cells / 8; ++y)
                for (int x = 3 * cells / 8; x < 5 * cells / 8; ++x)
                    for (int a = 0; a < anchors; ++a)
                        *centreScore = std::max(*centreScore, sigmoid(scores[(y * cells + x) * anchors + a]));
        }
    }
    return features;
}

std::vector<CnnFace> CnnFaceDetector::detect(const cv::Mat& grey, const cv::Rect& wanted, double minScore)
{
    CV_Assert(grey.type() == CV_8UC1);
    // Only an empty request means the whole frame; a rectangle lying outside the frame is clipped
    // to nothing and finds no faces.
    const cv::Rect region = (wanted.empty() ? cv::Rect(0, 0, grey.cols, grey.rows) : wanted) &
                            cv::Rect(0, 0, grey.cols, grey.rows);
    if (!loaded() || region.empty())
        return {};
    // The region letterboxed into a square.
    const int square = std::max(region.width, region.height);
    cv::Mat padded(square, square, CV_8U, cv::Scalar(0));
    const cv::Point inset((square - region.width) / 2, (square - region.height) / 2);
    grey(region).copyTo(padded(cv::Rect(inset, region.size())));
    setInput(padded);
    std::vector<cv::Mat> outputs;
    net_.forward(outputs, std::vector<cv::String>{kScoreOutputs[0], kScoreOutputs[1], kBoxOutputs[0], kBoxOutputs[1]});

    const double scale = static_cast<double>(square) / kInputSide; // frame pixels per input pixel
    // The square's corner in frame pixels, negative where there is padding: a whole 640 x 480
    // frame has inset (0, 80), origin (0, -80) and scale 5.
    const cv::Point2d origin(region.x - inset.x, region.y - inset.y);
    std::vector<CnnFace> faces;
    for (int layer = 0; layer < kLayers; ++layer) {
        const int cells = kCells[layer], anchors = kAnchorsPerCell[layer];
        CV_Assert(outputs[layer].total() == static_cast<size_t>(cells * cells * anchors) &&
                  outputs[kLayers + layer].total() == static_cast<size_t>(cells * cells * anchors * 16));
        const float* scores = outputs[layer].ptr<float>();
        const float* numbers = outputs[kLayers + layer].ptr<float>();
        for (int index = 0; index < cells * cells * anchors; ++index) {
            const double score = sigmoid(scores[index]);
            // Written as a negation so that a NaN score is dropped as well.
            if (!(score >= minScore))
                continue;
            const int cell = index / anchors;
            // A cell's anchors share its centre: index 205 of layer 0 is cell 102, column 6, row
            // 6, so ax and ay are 6.5 * 128 / 16 = 52.
            const double ax = (cell % cells + 0.5) * kInputSide / cells;
            const double ay = (cell / cells + 0.5) * kInputSide / cells;
            const float* n = numbers + 16 * index;
            CnnFace face;
            face.score = score;
            // The centre is moved back by half the size to get the corner: ax 52, offset 1 and
            // width 20 give 43 input pixels, or 215 frame pixels at scale 5 and origin 0. The box
            // is not clipped to the frame.
            face.box = cv::Rect2d(origin.x + (ax + n[0] - n[2] / 2) * scale, origin.y + (ay + n[1] - n[3] / 2) * scale,
                                  n[2] * scale, n[3] * scale);
            for (size_t k = 0; k < face.keypoints.size(); ++k)
                face.keypoints[k] = cv::Point2d(origin.x + (ax + n[4 + 2 * k]) * scale,
                                                origin.y + (ay + n[5 + 2 * k]) * scale);
            faces.push_back(face);
        }
    }
    // Both layers are merged together, so a face found by each of them comes out once.
    return merged(std::move(faces));
}
