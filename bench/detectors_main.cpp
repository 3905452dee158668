// lq-bench-detectors: which face detector finds which faces, how many boxes
// it puts on pictures without a face, and what a frame costs, on one core.
//
// Every picture is shown as the tracker sees it: grey, in a 640 x 480 frame
// (a photo centred on black, scaled down where it does not fit). A face
// counts as found when a box's centre lies inside the box of its annotated
// points and the box's side (the square root of its area) is 0.4 to 1.6
// times that box's; every other box on a face-free picture is a false one.
// The candidates:
//   hog-whole         dlib's HOG detector (its five filters) on the whole
//                     scan of the search (the frame at 320 x 240)
//   hog-finer         the same on the search's finer scan (twice the whole)
//   search            the search's result over all its HOG stages (FaceSearch::find)
//   search-cnn        the same with its CNN stages, as the tracker runs it
//   search-gated      search-cnn's face where the human-face gate admits it
//                     (HumanFaceGate), as a start from it is made
//   cnn-stage         the search's CNN stage on the whole frame (FaceSearch::cnnFaces:
//                     the network's faces with the scores their keypoints' yaw asks for)
//   profile-cascade   OpenCV's profile-face Haar cascade, on the frame at
//                     320 x 240 and on its mirror image
//   blazeface-front   BlazeFace's front-camera model (128 x 128), the frame
//                     letterboxed into its square, pixels in [-1, 1]
//   blazeface-front-tiles  the same on six squares of 320 pixels, 160 apart
//   blazeface-back    BlazeFace's back-camera model (256 x 256), likewise
//   blazeface-back-tiles   the same on two squares of 480 pixels, 160 apart
//   rfb-320           the RFB-320 model (320 x 240 input)
// The CNN models are read from --models DIR (the unpacked npm packages, see
// docs/detectors.md); a candidate whose file is missing is left out.
//
// Data (from --data, default ../shared/data):
//   aflw2000          the validation split (index % 5 == 4), by |yaw| bin of poses.tsv
//   300w              the validation split of helen-train and afw
//   small-N           group pictures: six validation faces of 300w per
//                     640 x 480 picture, each scaled so that its points' box
//                     has a side of N pixels, blended into a face-free picture
//   stage-video       small-face-stage.mp4: frames 80 to 215, where the performer's
//                     face (about 45 pixels) is in view; found = a frame with a box
//   face-free         the face-free frames of --face-free DIR (repeatable)
//   animals           negatives/animals
//   animals-held-out  its every fifth photo in name order, which no training sees
//
// A candidate with score thresholds is reported at each of them.

#include "BenchData.h"
#include "FaceData.h"
#include "detect/FaceSearch.h"
#include "detect/HogFaceDetector.h"
#include "detect/HumanFaceGate.h"
#include "track/FrameTracker.h"
#include "Stats.h"
#include "VideoFrames.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Box {
    cv::Rect2d rect;
    double score = 0.0;
};

struct Candidate {
    std::string name;
    std::vector<double> thresholds{0.0}; // boxes with a score at or above each are reported
    virtual ~Candidate() = default;
    virtual std::vector<Box> detect(const cv::Mat& grey) = 0;
};

// One picture of a measurement: the frame and the annotated faces on it.
struct Picture {
    cv::Mat grey;                   // 640 x 480
    std::vector<cv::Rect2d> faces;  // the points' boxes (none on a face-free picture)
    std::vector<int> bins;          // per face: its group (a yaw bin; 0 where there are none)
};

struct DataSet {
    std::string name;
    std::vector<std::string> binNames{"all"};
    std::vector<Picture> pictures;
    bool anyBoxFinds = false; // a picture counts its face found when any box is there (no points)
};

// ---------------------------------------------------------------------------
// Candidates

cv::Rect2d toRect2d(const cv::Rect& r) { return cv::Rect2d(r.x, r.y, r.width, r.height); }

struct HogScanCandidate : Candidate {
    FaceSearch search;
    HogFaceDetector hog;
    FaceSearch::Stage stage;
    HogScanCandidate(const std::string& n, FaceSearch::Stage s) : stage(s) { name = n; }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        std::vector<Box> boxes;
        for (const FaceBox& face : hog.detect(grey, search.scanOf(stage, grey.size())))
            boxes.push_back({toRect2d(face.rect), face.confidence});
        return boxes;
    }
};

// The search's CNN stage as the tracker runs it: the network on the whole
// frame, with the scores the keypoints' yaw asks for (the shipped model's
// mean shape gives the yaw), all its faces.
struct CnnStageCandidate : Candidate {
    FaceSearch search;
    explicit CnnStageCandidate(const cv::Mat& shapeMean)
    {
        name = "cnn-stage";
        search.setShapeMean(shapeMean);
    }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        std::vector<Box> boxes;
        for (const FoundFace& face : search.cnnFaces(grey))
            boxes.push_back({toRect2d(face.rect), face.confidence});
        return boxes;
    }
};

struct SearchCandidate : Candidate {
    FaceSearch search;
    SearchCandidate(const std::string& n, const FaceSearch::Settings& settings, const cv::Mat& shapeMean)
        : search(settings)
    {
        name = n;
        search.setShapeMean(shapeMean);
    }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        const FoundFace face = search.find(grey, nullptr);
        if (!face.found())
            return {};
        return {{toRect2d(face.rect), face.confidence}};
    }
};

// The search's face, kept where the human-face gate admits it.
struct GatedSearchCandidate : SearchCandidate {
    HumanFaceGate gate{CnnFaceDetector::defaultNetworkPath()};
    explicit GatedSearchCandidate(const cv::Mat& shapeMean) : SearchCandidate("search-gated", FaceSearch::Settings(), shapeMean) {}
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        std::vector<Box> boxes = SearchCandidate::detect(grey);
        if (!boxes.empty() && !gate.admits(grey, cv::Rect(boxes.front().rect)))
            boxes.clear();
        return boxes;
    }
};

struct ProfileCascadeCandidate : Candidate {
    cv::CascadeClassifier cascade;
    explicit ProfileCascadeCandidate(const std::string& file)
    {
        name = "profile-cascade";
        cascade.load(file);
        thresholds = {3, 5, 8};
    }
    bool usable() const { return !cascade.empty(); }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        const double scale = 320.0 / grey.cols;
        cv::Mat small;
        cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
        std::vector<Box> boxes;
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
            cv::Mat image = small;
            if (mirrored)
                cv::flip(small, image, 1);
            std::vector<cv::Rect> rects;
            std::vector<int> neighbours;
            cascade.detectMultiScale(image, rects, neighbours, 1.1, 2, 0, cv::Size(20, 20));
            for (size_t k = 0; k < rects.size(); ++k) {
                cv::Rect r = rects[k];
                if (mirrored)
                    r.x = image.cols - r.x - r.width;
                boxes.push_back({cv::Rect2d(r.x / scale, r.y / scale, r.width / scale, r.height / scale),
                                 static_cast<double>(neighbours[k])});
            }
        }
        return boxes;
    }
};

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double overlap(const cv::Rect2d& a, const cv::Rect2d& b)
{
    const double inner = (a & b).area();
    const double all = a.area() + b.area() - inner;
    return all > 0.0 ? inner / all : 0.0;
}

// Greedy non-maximum suppression, strongest first.
std::vector<Box> suppressed(std::vector<Box> boxes, double maxOverlap)
{
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.score > b.score; });
    std::vector<Box> kept;
    for (const Box& box : boxes) {
        bool covered = false;
        for (const Box& k : kept)
            covered = covered || overlap(box.rect, k.rect) > maxOverlap;
        if (!covered)
            kept.push_back(box);
    }
    return kept;
}

// The model's square input from a grey frame: the frame letterboxed (centred
// on black) into a square, resampled to side x side, three equal channels,
// NHWC; `toSquare` maps square pixels back to frame pixels.
struct SquareInput {
    cv::Mat blob;
    double scale = 1.0; // frame pixels per input pixel
    cv::Point2d origin; // the square's top-left corner in frame pixels
};

SquareInput squareInput(const cv::Mat& grey, const cv::Rect& region, int side, double offset, double factor)
{
    SquareInput input;
    const int square = std::max(region.width, region.height);
    input.scale = static_cast<double>(square) / side;
    input.origin = cv::Point2d(region.x - (square - region.width) / 2.0, region.y - (square - region.height) / 2.0);
    cv::Mat padded(square, square, CV_8U, cv::Scalar(0));
    grey(region).copyTo(padded(cv::Rect((square - region.width) / 2, (square - region.height) / 2, region.width,
                                        region.height)));
    cv::Mat resized;
    cv::resize(padded, resized, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    cv::Mat values;
    resized.convertTo(values, CV_32F, factor, offset);
    cv::Mat channels[3] = {values, values, values};
    cv::Mat merged;
    cv::merge(channels, 3, merged);
    const int shape[4] = {1, side, side, 3};
    input.blob = cv::Mat(4, shape, CV_32F);
    merged.reshape(1, 1).copyTo(cv::Mat(1, side * side * 3, CV_32F, input.blob.ptr<float>()));
    return input;
}

// The whole frame, or squares of `tile` pixels every `step` pixels across it.
std::vector<cv::Rect> tilesOf(cv::Size frame, int tile, int step)
{
    if (tile <= 0)
        return {cv::Rect(cv::Point(), frame)};
    std::vector<cv::Rect> tiles;
    for (int y = 0; y + tile <= frame.height || y == 0; y += step)
        for (int x = 0; x + tile <= frame.width || x == 0; x += step)
            tiles.push_back(cv::Rect(x, y, tile, tile) & cv::Rect(cv::Point(), frame));
    return tiles;
}

// BlazeFace: 896 anchors, 16 x 16 cells with 2 anchors and 8 x 8 with 6;
// per anchor a score logit and 16 numbers: the box's centre offset and size
// and six keypoints, in input pixels relative to the anchor's cell centre.
struct BlazeFaceCandidate : Candidate {
    cv::dnn::Net net;
    int side;
    double offset, factor;
    int tile, step; // tiles of the frame (none: the whole frame)
    BlazeFaceCandidate(const std::string& n, const std::string& file, int inputSide, double off, double fac,
                       int tileSide = 0, int tileStep = 0)
        : side(inputSide), offset(off), factor(fac), tile(tileSide), step(tileStep)
    {
        name = n;
        net = cv::dnn::readNetFromONNX(file);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        thresholds = {0.5, 0.6, 0.75, 0.9};
    }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        std::vector<Box> boxes;
        for (const cv::Rect& region : tilesOf(grey.size(), tile, step))
            detectIn(grey, region, boxes);
        return suppressed(boxes, 0.3);
    }
    void detectIn(const cv::Mat& grey, const cv::Rect& region, std::vector<Box>& boxes)
    {
        const SquareInput input = squareInput(grey, region, side, offset, factor);
        net.setInput(input.blob);
        std::vector<cv::Mat> outs;
        net.forward(outs, std::vector<std::string>{"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"});
        const int cellsPerLayer[2] = {16, 8};
        const int anchorsPerCell[2] = {2, 6};
        for (int layer = 0; layer < 2; ++layer) {
            const float* scores = outs[layer].ptr<float>();
            const float* regressions = outs[2 + layer].ptr<float>();
            const int cells = cellsPerLayer[layer];
            for (int cy = 0; cy < cells; ++cy)
                for (int cx = 0; cx < cells; ++cx)
                    for (int a = 0; a < anchorsPerCell[layer]; ++a) {
                        const int index = (cy * cells + cx) * anchorsPerCell[layer] + a;
                        const double score = sigmoid(scores[index]);
                        if (score < thresholds.front())
                            continue;
                        const float* r = regressions + 16 * index;
                        const double ax = (cx + 0.5) / cells * side, ay = (cy + 0.5) / cells * side;
                        const double x = ax + r[0], y = ay + r[1], w = r[2], h = r[3];
                        boxes.push_back({cv::Rect2d(input.origin.x + (x - w / 2) * input.scale,
                                                    input.origin.y + (y - h / 2) * input.scale, w * input.scale,
                                                    h * input.scale),
                                         score});
                    }
        }
    }
};

// RFB-320: 4420 priors; its outputs are the decoded boxes (corners, as shares
// of the input's sides) and two class scores per prior.
struct RfbCandidate : Candidate {
    cv::dnn::Net net;
    explicit RfbCandidate(const std::string& file)
    {
        name = "rfb-320";
        net = cv::dnn::readNetFromONNX(file);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        thresholds = {0.7, 0.8, 0.9, 0.95};
    }
    std::vector<Box> detect(const cv::Mat& grey) override
    {
        cv::Mat resized;
        cv::resize(grey, resized, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
        cv::Mat three;
        cv::cvtColor(resized, three, cv::COLOR_GRAY2BGR);
        const cv::Mat blob = cv::dnn::blobFromImage(three, 1.0 / 128.0, cv::Size(), cv::Scalar(127, 127, 127));
        net.setInput(blob);
        std::vector<cv::Mat> outs;
        net.forward(outs, std::vector<std::string>{"boxes", "scores"});
        const cv::Mat boxesOut = outs[0].reshape(1, static_cast<int>(outs[0].total() / 4));
        const cv::Mat scoresOut = outs[1].reshape(1, static_cast<int>(outs[1].total() / 2));
        std::vector<Box> boxes;
        for (int k = 0; k < boxesOut.rows; ++k) {
            const double score = scoresOut.at<float>(k, 1);
            if (score < thresholds.front())
                continue;
            const float* b = boxesOut.ptr<float>(k);
            boxes.push_back({cv::Rect2d(b[0] * grey.cols, b[1] * grey.rows, (b[2] - b[0]) * grey.cols,
                                        (b[3] - b[1]) * grey.rows),
                             score});
        }
        return suppressed(boxes, 0.4);
    }
};

// ---------------------------------------------------------------------------
// Data

cv::Rect2d pointsBox(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (int i = 0; i < n; ++i) {
        x0 = std::min(x0, shape.at<double>(i));
        x1 = std::max(x1, shape.at<double>(i));
        y0 = std::min(y0, shape.at<double>(i + n));
        y1 = std::max(y1, shape.at<double>(i + n));
    }
    return cv::Rect2d(x0, y0, x1 - x0, y1 - y0);
}

// A photo padded into the frame as padInto does it, with its points' box moved along.
Picture paddedPhoto(const AnnotatedFace& face, int bin)
{
    Picture picture;
    picture.grey = padInto(face.grey);
    const double scale = std::min(1.0, std::min(static_cast<double>(kBenchFrameSize.width) / face.grey.cols,
                                                static_cast<double>(kBenchFrameSize.height) / face.grey.rows));
    const cv::Size scaled(static_cast<int>(std::lround(face.grey.cols * scale)),
                          static_cast<int>(std::lround(face.grey.rows * scale)));
    const double ox = (kBenchFrameSize.width - scaled.width) / 2, oy = (kBenchFrameSize.height - scaled.height) / 2;
    const cv::Rect2d box = pointsBox(face.shape);
    picture.faces.push_back(cv::Rect2d(ox + box.x * scale, oy + box.y * scale, box.width * scale, box.height * scale));
    picture.bins.push_back(bin);
    return picture;
}

std::vector<AnnotatedFace> validationFaces(const std::string& folder)
{
    std::vector<AnnotatedFace> training, validation;
    splitFaces(loadFaceFolder(folder), training, validation);
    return validation;
}

std::map<std::string, double> readYaws(const std::string& file)
{
    std::map<std::string, double> yaws;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        double yaw = 0.0;
        if (fields >> name >> yaw)
            yaws[name] = yaw;
    }
    return yaws;
}

int yawBin(double yaw)
{
    const double a = std::fabs(yaw);
    return a < 30 ? 0 : a < 45 ? 1 : a < 60 ? 2 : 3;
}

DataSet aflwSet(const std::string& data)
{
    DataSet set;
    set.name = "aflw2000";
    set.binNames = {"|yaw| 0-30", "30-45", "45-60", ">60"};
    const std::string folder = data + "/faces/aflw2000";
    const std::map<std::string, double> yaws = readYaws(folder + "/poses.tsv");
    for (const AnnotatedFace& face : validationFaces(folder)) {
        const auto yaw = yaws.find(fs::path(face.name).stem().string());
        if (yaw == yaws.end())
            continue;
        set.pictures.push_back(paddedPhoto(face, yawBin(yaw->second)));
    }
    return set;
}

DataSet threeHundredWSet(const std::vector<AnnotatedFace>& faces)
{
    DataSet set;
    set.name = "300w";
    for (const AnnotatedFace& face : faces)
        set.pictures.push_back(paddedPhoto(face, 0));
    return set;
}

// Group pictures: six faces a picture, each cut from its photo with a soft
// elliptical edge, scaled so that its points' box has the given side, in the
// cells of a 3 x 2 grid with a little jitter, over a face-free background.
DataSet groupSet(const std::vector<AnnotatedFace>& faces, const std::vector<cv::Mat>& backgrounds, int side)
{
    DataSet set;
    set.name = "small-" + std::to_string(side);
    std::mt19937 random(1234 + side);
    const cv::Size frame = kBenchFrameSize;
    const int perPicture = 6;
    for (size_t first = 0; first < faces.size(); first += perPicture) {
        Picture picture;
        const cv::Mat& background = backgrounds[(first / perPicture) % backgrounds.size()];
        cv::resize(background, picture.grey, frame, 0, 0, cv::INTER_AREA);
        for (size_t k = first; k < std::min(faces.size(), first + perPicture); ++k) {
            const AnnotatedFace& face = faces[k];
            const cv::Rect2d box = pointsBox(face.shape);
            const double scale = side / std::max(box.width, box.height);
            // The face's cut: its points' box grown by a third on each side.
            const cv::Rect2d cut(box.x - box.width / 3, box.y - box.height / 3, box.width * 5 / 3, box.height * 5 / 3);
            const cv::Rect cutPixels = cv::Rect(cut) & cv::Rect(0, 0, face.grey.cols, face.grey.rows);
            cv::Mat patch;
            cv::resize(face.grey(cutPixels), patch, cv::Size(), scale, scale, cv::INTER_AREA);
            cv::Mat mask(patch.size(), CV_32F, cv::Scalar(0));
            cv::ellipse(mask, cv::Point(patch.cols / 2, patch.rows / 2), cv::Size(patch.cols * 9 / 20, patch.rows * 9 / 20),
                        0, 0, 360, cv::Scalar(1), cv::FILLED);
            cv::GaussianBlur(mask, mask, cv::Size(0, 0), std::max(1.0, patch.cols / 20.0));
            const int slot = static_cast<int>(k - first);
            const int cellW = frame.width / 3, cellH = frame.height / 2;
            std::uniform_int_distribution<int> jx(0, std::max(0, cellW - patch.cols));
            std::uniform_int_distribution<int> jy(0, std::max(0, cellH - patch.rows));
            const cv::Point at((slot % 3) * cellW + jx(random), (slot / 3) * cellH + jy(random));
            const cv::Rect place = cv::Rect(at, patch.size()) & cv::Rect(cv::Point(), frame);
            for (int y = 0; y < place.height; ++y)
                for (int x = 0; x < place.width; ++x) {
                    const float m = mask.at<float>(y, x);
                    uchar& out = picture.grey.at<uchar>(place.y + y, place.x + x);
                    out = cv::saturate_cast<uchar>(m * patch.at<uchar>(y, x) + (1 - m) * out);
                }
            picture.faces.push_back(cv::Rect2d(at.x + (box.x - cutPixels.x) * scale, at.y + (box.y - cutPixels.y) * scale,
                                               box.width * scale, box.height * scale));
            picture.bins.push_back(0);
        }
        set.pictures.push_back(picture);
    }
    return set;
}

DataSet stageVideoSet(const std::string& file)
{
    DataSet set;
    set.name = "stage-video";
    set.anyBoxFinds = true;
    cv::VideoCapture video(file);
    cv::Mat frame, grey;
    for (int index = 0; video.read(frame); ++index) {
        if (index < 80 || index > 215)
            continue;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        Picture picture;
        picture.grey = padInto(grey);
        picture.faces.push_back(cv::Rect2d());
        picture.bins.push_back(0);
        set.pictures.push_back(picture);
    }
    return set;
}

std::vector<std::string> imagesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    if (!fs::is_directory(folder))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".png" || ext == ".jpg"))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

DataSet faceFreeSet(const std::string& name, const std::vector<std::string>& files)
{
    DataSet set;
    set.name = name;
    for (const std::string& file : files) {
        const cv::Mat grey = cv::imread(file, cv::IMREAD_GRAYSCALE);
        if (!grey.empty())
            set.pictures.push_back({padInto(grey), {}, {}});
    }
    return set;
}

// ---------------------------------------------------------------------------
// Measuring

bool matches(const Box& box, const cv::Rect2d& face)
{
    const cv::Point2d centre(box.rect.x + box.rect.width / 2, box.rect.y + box.rect.height / 2);
    const double side = std::sqrt(box.rect.area()), faceSide = std::sqrt(face.area());
    return face.contains(centre) && side >= 0.4 * faceSide && side <= 1.6 * faceSide;
}

// Every tenth picture of the set with the candidate's boxes at its second
// threshold (its first where it has one), for a look by eye.
void drawBoxes(const Candidate& candidate, const DataSet& set, const std::vector<std::vector<Box>>& results,
               const std::string& folder)
{
    const double threshold = candidate.thresholds[std::min<size_t>(1, candidate.thresholds.size() - 1)];
    for (size_t p = 0; p < set.pictures.size(); p += 10) {
        cv::Mat picture;
        cv::cvtColor(set.pictures[p].grey, picture, cv::COLOR_GRAY2BGR);
        for (const cv::Rect2d& face : set.pictures[p].faces)
            cv::rectangle(picture, face, cv::Scalar(0, 255, 0));
        for (const Box& box : results[p])
            if (box.score >= threshold)
                cv::rectangle(picture, box.rect, cv::Scalar(0, 0, 255), 2);
        cv::imwrite(folder + "/" + set.name + "-" + candidate.name + "-" + std::to_string(p) + ".jpg", picture);
    }
}

void measure(Candidate& candidate, const DataSet& set, std::FILE* out, const std::string& drawFolder)
{
    std::vector<std::vector<Box>> results;
    std::vector<double> times;
    for (const Picture& picture : set.pictures) {
        const auto start = std::chrono::steady_clock::now();
        results.push_back(candidate.detect(picture.grey));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (!drawFolder.empty())
        drawBoxes(candidate, set, results, drawFolder);
    for (const double threshold : candidate.thresholds) {
        std::vector<int> found(set.binNames.size(), 0), total(set.binNames.size(), 0);
        int falseBoxes = 0, picturesWithFalse = 0;
        for (size_t p = 0; p < set.pictures.size(); ++p) {
            const Picture& picture = set.pictures[p];
            std::vector<Box> boxes;
            for (const Box& box : results[p])
                if (box.score >= threshold)
                    boxes.push_back(box);
            for (size_t f = 0; f < picture.faces.size(); ++f) {
                ++total[picture.bins[f]];
                bool hit = set.anyBoxFinds ? !boxes.empty() : false;
                for (const Box& box : boxes)
                    hit = hit || matches(box, picture.faces[f]);
                found[picture.bins[f]] += hit;
            }
            int unmatched = 0;
            if (!set.anyBoxFinds)
                for (const Box& box : boxes) {
                    bool onFace = false;
                    for (const cv::Rect2d& face : picture.faces)
                        onFace = onFace || matches(box, face);
                    unmatched += !onFace;
                }
            falseBoxes += unmatched;
            picturesWithFalse += unmatched > 0;
        }
        std::fprintf(out, "%-12s %-16s %5.2f |", set.name.c_str(), candidate.name.c_str(), threshold);
        int allFound = 0, all = 0;
        for (size_t b = 0; b < set.binNames.size(); ++b) {
            allFound += found[b];
            all += total[b];
            if (set.binNames.size() > 1)
                std::fprintf(out, " %s %d/%d (%.0f%%)", set.binNames[b].c_str(), found[b], total[b],
                             total[b] ? 100.0 * found[b] / total[b] : 0.0);
        }
        if (all > 0)
            std::fprintf(out, " found %d/%d (%.1f%%)", allFound, all, 100.0 * allFound / all);
        if (set.anyBoxFinds) {
            // Where no points say where the face is: how large the boxes are.
            std::vector<double> sides;
            for (const std::vector<Box>& boxes : results)
                for (const Box& box : boxes)
                    if (box.score >= threshold)
                        sides.push_back(std::sqrt(box.rect.area()));
            std::fprintf(out, " box side median %.0f", median(sides));
        }
        std::fprintf(out, " | boxes off a face %d in %d of %zu pictures | %.2f ms median, %.2f ms 90%%\n",
                     falseBoxes, picturesWithFalse, set.pictures.size(), median(times), percentile(times, 0.9));
        std::fflush(out);
    }
}

const char* const usageText =
    "usage: lq-bench-detectors [--data DIR] [--models DIR] [--face-free DIR ...] [--only NAME,...]\n"
    "                          [--sets NAME,...] [--draw DIR]\n"
    "  --data DIR       the shared data (default $LQ_DATA_DIR or ../shared/data)\n"
    "  --models DIR     the unpacked npm packages: DIR/blazeface/package/ONNX/..., DIR/rfb/package/model/fr_detect.onnx\n"
    "                   (default ~/.cache/lindquaver/npm)\n"
    "  --face-free DIR  face-free frames (any *.png / *.jpg below it); repeatable\n"
    "  --only A,B       only these candidates; --sets A,B only these data sets\n"
    "  --draw DIR       write every tenth picture with the boxes into DIR (which must exist)\n"
    "  run it on one core: taskset -c K lq-bench-detectors ...\n";

std::vector<std::string> commaList(const std::string& text)
{
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        items.push_back(item);
    return items;
}

bool listed(const std::vector<std::string>& list, const std::string& name)
{
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

int main(int argc, char** argv)
{
    std::string data = dataFolder();
    const char* home = std::getenv("HOME");
    std::string models = std::string(home ? home : ".") + "/.cache/lindquaver/npm";
    std::vector<std::string> faceFreeFolders;
    std::vector<std::string> only, sets;
    std::string drawFolder;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (k + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n%s", key.c_str(), usageText);
            return 1;
        }
        const std::string value = argv[++k];
        if (key == "--data")
            data = value;
        else if (key == "--models")
            models = value;
        else if (key == "--face-free")
            faceFreeFolders.push_back(value);
        else if (key == "--only")
            only = commaList(value);
        else if (key == "--sets")
            sets = commaList(value);
        else if (key == "--draw")
            drawFolder = value;
        else {
            std::fprintf(stderr, "unknown option %s\n%s", key.c_str(), usageText);
            return 1;
        }
    }
    cv::setNumThreads(1);

    std::vector<std::unique_ptr<Candidate>> candidates;
    auto add = [&](std::unique_ptr<Candidate> candidate) {
        if (listed(only, candidate->name))
            candidates.push_back(std::move(candidate));
    };
    add(std::make_unique<HogScanCandidate>("hog-whole", FaceSearch::Stage::Whole));
    add(std::make_unique<HogScanCandidate>("hog-finer", FaceSearch::Stage::Finer));
    {
        // The shipped model's mean shape gives the CNN faces' yaw.
        const FrameTracker shipped(LQ_SOURCE_ROOT "lib/face2.tracker.data");
        const cv::Mat& mean = shipped.tracker().fitter.shapeModel.mean;
        FaceSearch::Settings hogAlone;
        hogAlone.cnnNetwork.clear();
        add(std::make_unique<SearchCandidate>("search", hogAlone, mean));
        if (FaceSearch().usesCnn()) {
            add(std::make_unique<SearchCandidate>("search-cnn", FaceSearch::Settings(), mean));
            add(std::make_unique<GatedSearchCandidate>(mean));
            add(std::make_unique<CnnStageCandidate>(mean));
        }
    }
    {
        auto cascade = std::make_unique<ProfileCascadeCandidate>("/usr/share/opencv4/haarcascades/haarcascade_profileface.xml");
        if (cascade->usable())
            add(std::move(cascade));
        else
            std::fprintf(stderr, "profile cascade not found (Debian's opencv-data): left out\n");
    }
    const std::string front = models + "/blazeface/package/ONNX/face_detection_front_128x128_barracuda.onnx";
    const std::string back = models + "/blazeface/package/ONNX/face_detection_back_256x256_barracuda.onnx";
    const std::string rfb = models + "/rfb/package/model/fr_detect.onnx";
    if (fs::exists(front)) {
        add(std::make_unique<BlazeFaceCandidate>("blazeface-front", front, 128, -1.0, 1.0 / 127.5));
        add(std::make_unique<BlazeFaceCandidate>("blazeface-front01", front, 128, 0.0, 1.0 / 255.0));
        add(std::make_unique<BlazeFaceCandidate>("blazeface-front-tiles", front, 128, -1.0, 1.0 / 127.5, 320, 160));
    } else
        std::fprintf(stderr, "%s missing: BlazeFace front left out\n", front.c_str());
    if (fs::exists(back)) {
        add(std::make_unique<BlazeFaceCandidate>("blazeface-back", back, 256, -1.0, 1.0 / 127.5));
        add(std::make_unique<BlazeFaceCandidate>("blazeface-back-tiles", back, 256, -1.0, 1.0 / 127.5, 480, 160));
    } else
        std::fprintf(stderr, "%s missing: BlazeFace back left out\n", back.c_str());
    if (fs::exists(rfb))
        add(std::make_unique<RfbCandidate>(rfb));
    else
        std::fprintf(stderr, "%s missing: RFB-320 left out\n", rfb.c_str());

    std::vector<DataSet> dataSets;
    const std::vector<AnnotatedFace> threeHundredW = [&] {
        std::vector<AnnotatedFace> faces = validationFaces(data + "/faces/helen-train");
        const std::vector<AnnotatedFace> afw = validationFaces(data + "/faces/afw");
        faces.insert(faces.end(), afw.begin(), afw.end());
        return faces;
    }();
    if (listed(sets, "aflw2000"))
        dataSets.push_back(aflwSet(data));
    if (listed(sets, "300w"))
        dataSets.push_back(threeHundredWSet(threeHundredW));
    std::vector<std::string> faceFreeFiles;
    for (const std::string& folder : faceFreeFolders) {
        const std::vector<std::string> files = imagesBelow(folder);
        faceFreeFiles.insert(faceFreeFiles.end(), files.begin(), files.end());
    }
    {
        std::vector<cv::Mat> backgrounds;
        for (const std::string& file : faceFreeFiles)
            if (file.find("pictures") != std::string::npos && backgrounds.size() < 40) {
                const cv::Mat grey = cv::imread(file, cv::IMREAD_GRAYSCALE);
                if (!grey.empty() && grey.cols >= 320)
                    backgrounds.push_back(grey);
            }
        if (backgrounds.empty())
            backgrounds.push_back(cv::Mat(kBenchFrameSize, CV_8U, cv::Scalar(110)));
        for (const int side : {32, 48, 64, 96})
            if (listed(sets, "small-" + std::to_string(side)))
                dataSets.push_back(groupSet(threeHundredW, backgrounds, side));
    }
    if (listed(sets, "stage-video"))
        dataSets.push_back(stageVideoSet(data + "/video/small-face-stage.mp4"));
    if (listed(sets, "face-free") && !faceFreeFiles.empty())
        dataSets.push_back(faceFreeSet("face-free", faceFreeFiles));
    const std::vector<std::string> animals = imagesBelow(data + "/negatives/animals");
    if (listed(sets, "animals"))
        dataSets.push_back(faceFreeSet("animals", animals));
    if (listed(sets, "animals-held-out")) {
        std::vector<std::string> heldOut;
        for (size_t k = 0; k < animals.size(); ++k)
            if (isValidationIndex(k))
                heldOut.push_back(animals[k]);
        dataSets.push_back(faceFreeSet("animals-held-out", heldOut));
    }

    for (const DataSet& set : dataSets) {
        std::printf("# %s: %zu pictures\n", set.name.c_str(), set.pictures.size());
        for (const auto& candidate : candidates)
            measure(*candidate, set, stdout, drawFolder);
    }
    return 0;
}
