// lindquaver-facegate: learns the human-face gate's probe (HumanFaceGate)
// and writes it as src/lib/detect/HumanFaceProbeWeights.h.
//
// Human faces: the annotated photos of each --faces folder; animal faces:
// the photos of --animals. Every fifth photo of each folder in name order
// (index % 5 == 4) is held out: the probe and its threshold are learnt from
// the others alone, and the held-out ones are measured. On each photo the
// CNN detector's strongest box (on a human photo: the strongest whose
// centre lies in the annotated points' box; none below 0.05: the photo is
// left out) stands for the found face; the gate's square about it is taken
// at 0.8, 1 and 1.25 times its size, moved by a tenth of the box either way
// across and down, and mirrored (30 squares a photo, the same for both
// kinds), so that the probe sees the spread of the boxes the detectors give.
// The threshold is the score below which lies --human-share of the squares
// of the human training photos. The gate is also asked about HOG starts, so
// each photo's box of the search's HOG stages (FaceSearch::find without the
// network; on a human photo only where its centre lies in the points' box)
// is found too: the median relation of a HOG box to the CNN box of the same
// face on the human training photos (the CNN box's longer side over the HOG
// box's, the centres' offset in HOG box sides) is the probe's mapping of a
// HOG box onto the CNN box it stands for (HumanFaceProbe::asCnnBox), and the
// squares about each mapped HOG box, jittered alike, are scored for the
// report (not learnt from: learnt from as well they cost human faces the
// CNN finds, docs/detectors.md). The report: the animals and human faces
// the threshold rejects (each detector's plain square, the box at its own
// size), the held-out ones apart (the human ones by folder
// and, with a poses.tsv, by yaw), and with --leave-one-out each training
// animal scored by a probe learnt without it (photos with the same name
// after their first '_' are one photo; with the human photos thinned to
// every fourth, for time).

#include "FaceData.h"
#include "FacePoses.h"
#include "Metrics.h"
#include "detect/LogisticProbe.h"
#include "Parallel.h"
#include "detect/CnnFaceDetector.h"
#include "detect/FaceSearch.h"
#include "detect/HumanFaceGate.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kUsage =
    "usage: lindquaver-facegate [--data DIR] [--faces DIR ...] [--animals DIR] [--out FILE.h]\n"
    "           [--human-share S] [--lambda L] [--leave-one-out] [--threads N] [--network FILE]\n"
    "  Learns the human-face gate's probe from the training split (every fifth photo of each\n"
    "  folder held out) of the annotated faces (--faces, default DATA/faces/helen-train, afw,\n"
    "  aflw2000) against the animal photos (--animals, default DATA/negatives/animals; DATA:\n"
    "  --data, default ../shared/data), reports what its threshold rejects, and with --out writes\n"
    "  the probe as C++ (src/lib/detect/HumanFaceProbeWeights.h).\n"
    "  --human-share S  the share of the human training squares below the threshold (default 0.01)\n"
    "  --lambda L       the penalty on the standardised weights (default 0.01)\n"
    "  --leave-one-out  also score each training animal by a probe learnt without it\n"
    "  --network FILE   the CNN detector's network (default: the library's)\n"
    "  Exit codes: 0 done, 2 bad arguments, 3 no usable network, 4 a folder without photos or a\n"
    "  malformed poses.tsv, 5 FILE.h cannot be written.\n";

struct Arguments {
    std::string data = "../shared/data";
    std::vector<std::string> faces;
    std::string animals;
    std::string out;
    std::string network = CnnFaceDetector::defaultNetworkPath();
    double humanShare = 0.01;
    double lambda = 0.01;
    bool leaveOneOut = false;
    int threads = 6;
};

// The detectors whose boxes the gate is asked about.
enum BoxSource { kCnnBox, kHogBox, kBoxSources };
const char* const kBoxSourceNames[kBoxSources] = {"CNN", "HOG"};

// One photo's squares.
struct PhotoSamples {
    std::string folder, name;
    bool human = false, heldOut = false;
    int yawBin = -1;
    std::string group; // photos of one group are one photo (leave-one-out)
    std::vector<cv::Mat> features; // 30 rows per box found, each box's first its plain square
    std::vector<double> cnnScores; // the network's own score of each square's centre
    std::vector<int> boxOf;        // the detector (BoxSource) of each square's box
    int plain[kBoxSources] = {-1, -1}; // the row of each detector's plain square (-1: no box)
    bool boxed[kBoxSources] = {false, false};
    cv::Rect2d box[kBoxSources]; // each detector's box, where boxed
    bool found() const { return !features.empty(); }
    bool has(BoxSource source) const { return plain[source] >= 0; }
};

const double kRegionScales[] = {0.8, 1.0, 1.25};
const double kShifts[][2] = {{0, 0}, {0.1, 0}, {-0.1, 0}, {0, 0.1}, {0, -0.1}};

// The 30 squares about `box` (its plain square first).
void sampleBox(const cv::Mat& grey, const cv::Mat& mirrored, const cv::Rect2d& box, HumanFaceGate& gate,
               BoxSource source, PhotoSamples& photo)
{
    photo.plain[source] = static_cast<int>(photo.features.size());
    const double side = std::max(box.width, box.height);
    for (int flip = 0; flip < 2; ++flip)
        for (const double scale : kRegionScales)
            for (const auto& shift : kShifts) {
                const double cx = box.x + box.width / 2 + shift[0] * side;
                const double cy = box.y + box.height / 2 + shift[1] * side;
                const double s = side * scale;
                const double x = flip ? grey.cols - cx : cx;
                double score = 0.0;
                photo.features.push_back(
                    gate.features(flip ? mirrored : grey, cv::Rect2d(x - s / 2, cy - s / 2, s, s), &score));
                photo.cnnScores.push_back(score);
                photo.boxOf.push_back(source);
            }
}

bool onTheFace(const cv::Rect2d& box, const cv::Rect2d& onFace)
{
    const cv::Point2d c(box.x + box.width / 2, box.y + box.height / 2);
    return onFace.area() <= 0.0 || onFace.contains(c);
}

// Each detector's box on the photo (see above).
void findBoxes(const cv::Mat& grey, const cv::Rect2d& onFace, CnnFaceDetector& cnn, FaceSearch& hog,
               PhotoSamples& photo)
{
    for (const CnnFace& f : cnn.detect(grey, cv::Rect(), 0.05))
        if (onTheFace(f.box, onFace)) {
            photo.boxed[kCnnBox] = true;
            photo.box[kCnnBox] = f.box;
            break;
        }
    const FoundFace face = hog.find(grey, nullptr);
    if (face.found() && onTheFace(face.rect, onFace)) {
        photo.boxed[kHogBox] = true;
        photo.box[kHogBox] = face.rect;
    }
}

// The squares about the CNN box and about the HOG box mapped by `probe`;
// none without a CNN box (the photo is left out).
void samplePhoto(const cv::Mat& grey, const HumanFaceProbe& probe, HumanFaceGate& gate, PhotoSamples& photo)
{
    if (!photo.boxed[kCnnBox])
        return;
    cv::Mat mirrored;
    cv::flip(grey, mirrored, 1);
    sampleBox(grey, mirrored, photo.box[kCnnBox], gate, kCnnBox, photo);
    if (photo.boxed[kHogBox])
        sampleBox(grey, mirrored, probe.asCnnBox(photo.box[kHogBox], GateBox::Hog), gate, kHogBox, photo);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The mapping of a HOG box onto the CNN box of the same face (asCnnBox):
// the medians over the human training photos with both boxes.
void learnHogBoxMapping(const std::vector<PhotoSamples>& photos, HumanFaceProbe& probe, size_t& faces)
{
    std::vector<double> scales, shiftX, shiftY;
    for (const PhotoSamples& p : photos)
        if (p.human && !p.heldOut && p.boxed[kCnnBox] && p.boxed[kHogBox]) {
            const cv::Rect2d& c = p.box[kCnnBox];
            const cv::Rect2d& h = p.box[kHogBox];
            const double side = std::max(h.width, h.height);
            scales.push_back(std::max(c.width, c.height) / side);
            shiftX.push_back((c.x + c.width / 2 - h.x - h.width / 2) / side);
            shiftY.push_back((c.y + c.height / 2 - h.y - h.height / 2) / side);
        }
    faces = scales.size();
    if (scales.empty())
        return;
    probe.hogBoxScale = median(scales);
    probe.hogBoxShift[0] = median(shiftX);
    probe.hogBoxShift[1] = median(shiftY);
}

std::vector<std::string> photosIn(const std::string& folder)
{
    std::vector<std::string> files;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(folder, code)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".jpg" || ext == ".png"))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

int parse(int argc, char** argv, Arguments& a)
{
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 1;
        }
        if (key == "--leave-one-out") {
            a.leaveOneOut = true;
            continue;
        }
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-facegate: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++k];
        char* end = nullptr;
        if (key == "--data")
            a.data = value;
        else if (key == "--faces")
            a.faces.push_back(value);
        else if (key == "--animals")
            a.animals = value;
        else if (key == "--out")
            a.out = value;
        else if (key == "--network")
            a.network = value;
        else if (key == "--human-share" && (a.humanShare = std::strtod(value.c_str(), &end), *end == '\0') &&
                 a.humanShare >= 0.0 && a.humanShare < 1.0)
            continue;
        else if (key == "--lambda" && (a.lambda = std::strtod(value.c_str(), &end), *end == '\0') && a.lambda > 0.0)
            continue;
        else if (key == "--threads" && (a.threads = static_cast<int>(std::strtol(value.c_str(), &end, 10)), *end == '\0') &&
                 a.threads >= 1 && a.threads <= 64)
            continue;
        else {
            std::cerr << "lindquaver-facegate: bad option " << key << " " << value << "\n" << kUsage;
            return 2;
        }
    }
    if (a.faces.empty())
        for (const char* f : {"helen-train", "afw", "aflw2000"})
            a.faces.push_back(a.data + "/faces/" + f);
    if (a.animals.empty())
        a.animals = a.data + "/negatives/animals";
    return 0;
}

std::string probeHeader(const LinearScore& probe, double threshold, const HumanFaceProbe& mapping, const Arguments& a)
{
    std::ostringstream out;
    out.precision(17);
    out << "#pragma once\n"
           "// The human-face gate's probe (HumanFaceGate), written by lindquaver-facegate\n"
           "// (tools/facegate) with --human-share "
        << a.humanShare << " --lambda " << a.lambda
        << ":\n"
           "// score = kWeights . CnnFaceDetector::centreFeatures + kBias; a face scoring below\n"
           "// kThreshold is no human one; a HOG box is first mapped onto a CNN box: its longer\n"
           "// side times kHogBoxScale, its centre moved by (kHogBoxShiftX, kHogBoxShiftY) times\n"
           "// that side. Learnt for the network of CnnFaceDetector::kNetworkSha256.\n"
           "// Do not edit: run the program again (docs/detectors.md).\n\n"
           "namespace humanFaceProbe {\n\n"
        << "constexpr double kBias = " << probe.bias << ";\n"
        << "constexpr double kThreshold = " << threshold << ";\n"
        << "constexpr double kHogBoxScale = " << mapping.hogBoxScale << ";\n"
        << "constexpr double kHogBoxShiftX = " << mapping.hogBoxShift[0] << ";\n"
        << "constexpr double kHogBoxShiftY = " << mapping.hogBoxShift[1] << ";\n"
        << "constexpr double kWeights[" << probe.weights.size() << "] = {\n";
    for (size_t k = 0; k < probe.weights.size(); ++k)
        out << (k % 4 == 0 ? "    " : " ") << probe.weights[k] << (k + 1 < probe.weights.size() ? "," : "")
            << (k % 4 == 3 || k + 1 == probe.weights.size() ? "\n" : "");
    out << "};\n\n} // namespace humanFaceProbe\n";
    return out.str();
}

// The training rows of the photos that `use` accepts (every square about
// the CNN box), each row's kind.
struct TrainingRows {
    cv::Mat rows;
    std::vector<bool> human;
};

TrainingRows trainingRows(const std::vector<PhotoSamples>& photos, const std::function<bool(const PhotoSamples&)>& use)
{
    TrainingRows t;
    std::vector<cv::Mat> parts;
    for (const PhotoSamples& p : photos)
        if (p.found() && !p.heldOut && use(p))
            for (size_t k = 0; k < p.features.size(); ++k) {
                if (p.boxOf[k] != kCnnBox)
                    continue;
                parts.push_back(p.features[k]);
                t.human.push_back(p.human);
            }
    cv::vconcat(parts, t.rows);
    return t;
}

// The probe learnt from the rows and its threshold: the score below which
// lies `share` of the human rows.
struct GateProbe {
    LinearScore score;
    double threshold = 0.0;
    size_t humanRows = 0;
};

GateProbe learnProbe(const TrainingRows& t, double lambda, double share)
{
    GateProbe probe;
    probe.score = fitLogisticProbe(t.rows, t.human, lambda);
    std::vector<double> humanScores;
    for (int i = 0; i < t.rows.rows; ++i)
        if (t.human[static_cast<size_t>(i)])
            humanScores.push_back(probe.score(t.rows.ptr<double>(i)));
    probe.threshold = lowerQuantile(humanScores, share);
    probe.humanRows = humanScores.size();
    return probe;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (const int parsed = parse(argc, argv, args))
        return parsed == 1 ? 0 : 2;
    {
        HumanFaceGate probeGate(args.network);
        if (!probeGate.judges()) {
            std::cerr << "lindquaver-facegate: no usable network at " << args.network << "\n";
            return 3;
        }
    }
    cv::setNumThreads(1);

    // The photos: human ones with their points' box, then the animals.
    struct Source {
        std::string path;
        cv::Mat grey;
        cv::Rect2d onFace;
        PhotoSamples photo;
    };
    std::vector<Source> sources;
    for (const std::string& folder : args.faces) {
        std::vector<AnnotatedFace> faces = loadFaceFolder(folder, false);
        std::string error;
        if (!readFolderPoses(folder, faces, error)) {
            std::cerr << "lindquaver-facegate: " << error << "\n";
            return 4;
        }
        if (faces.empty()) {
            std::cerr << "lindquaver-facegate: no annotated photos in " << folder << "\n";
            return 4;
        }
        for (size_t k = 0; k < faces.size(); ++k) {
            Source s;
            s.path = faces[k].name;
            s.onFace = shapeBounds(faces[k].shape);
            s.photo.folder = fs::path(folder).filename().string();
            s.photo.name = fs::path(faces[k].name).filename().string();
            s.photo.human = true;
            s.photo.heldOut = isValidationIndex(k);
            s.photo.yawBin = yawBinOf(faces[k]);
            s.photo.group = s.photo.folder + "/" + s.photo.name;
            sources.push_back(s);
        }
    }
    const std::vector<std::string> animals = photosIn(args.animals);
    if (animals.empty()) {
        std::cerr << "lindquaver-facegate: no photos in " << args.animals << "\n";
        return 4;
    }
    for (size_t k = 0; k < animals.size(); ++k) {
        Source s;
        s.path = animals[k];
        s.photo.folder = fs::path(args.animals).filename().string();
        s.photo.name = fs::path(animals[k]).filename().string();
        s.photo.heldOut = isValidationIndex(k);
        const size_t cut = s.photo.name.find('_');
        s.photo.group = cut == std::string::npos ? s.photo.name : s.photo.name.substr(cut + 1);
        sources.push_back(s);
    }

    const int workers = workerCount(args.threads);
    std::vector<CnnFaceDetector> detectors(static_cast<size_t>(workers), CnnFaceDetector(args.network));
    std::vector<HumanFaceGate> gates(static_cast<size_t>(workers), HumanFaceGate(args.network));
    FaceSearch::Settings hogOnly; // the search's HOG stages, as a HOG start's box is found
    hogOnly.cnnNetwork.clear();
    std::vector<FaceSearch> searches(static_cast<size_t>(workers), FaceSearch(hogOnly));
    parallelFor(static_cast<int>(sources.size()), workers, [&](int i, int worker) {
        Source& s = sources[static_cast<size_t>(i)];
        const cv::Mat grey = cv::imread(s.path, cv::IMREAD_GRAYSCALE);
        if (grey.empty())
            return;
        const size_t w = static_cast<size_t>(worker);
        findBoxes(grey, s.onFace, detectors[w], searches[w], s.photo);
    });
    std::vector<PhotoSamples> boxed;
    for (const Source& s : sources)
        boxed.push_back(s.photo);
    HumanFaceProbe mapping;
    size_t mappedFaces = 0;
    learnHogBoxMapping(boxed, mapping, mappedFaces);
    parallelFor(static_cast<int>(sources.size()), workers, [&](int i, int worker) {
        Source& s = sources[static_cast<size_t>(i)];
        const cv::Mat grey = cv::imread(s.path, cv::IMREAD_GRAYSCALE);
        if (!grey.empty())
            samplePhoto(grey, mapping, gates[static_cast<size_t>(worker)], s.photo);
    });
    std::vector<PhotoSamples> photos;
    for (Source& s : sources)
        photos.push_back(std::move(s.photo));

    const TrainingRows training = trainingRows(photos, [](const PhotoSamples&) { return true; });
    const cv::Mat& rows = training.rows;
    const GateProbe learnt = learnProbe(training, args.lambda, args.humanShare);
    const LinearScore& probe = learnt.score;
    const double threshold = learnt.threshold;
    // For comparison: the network's own score as the gate, with the threshold
    // that rejects as many of the human training squares.
    std::vector<double> humanCnnScores;
    for (const PhotoSamples& p : photos)
        if (p.human && !p.heldOut)
            for (size_t k = 0; k < p.cnnScores.size(); ++k)
                if (p.boxOf[k] == kCnnBox)
                    humanCnnScores.push_back(p.cnnScores[k]);
    const double cnnThreshold = lowerQuantile(humanCnnScores, args.humanShare);

    // The report.
    std::ostringstream report;
    report << "human-face gate probe: " << rows.rows << " training squares (" << learnt.humanRows << " human, "
           << rows.rows - static_cast<int>(learnt.humanRows) << " animal), lambda " << args.lambda
           << ", threshold " << cv::format("%.4f", threshold) << " (" << args.humanShare
           << " of the human training squares below it)\n\n";
    report << "a HOG box's CNN box (median of " << mappedFaces << " human training faces with both): side times "
           << cv::format("%.4f", mapping.hogBoxScale) << ", centre moved by "
           << cv::format("%.4f, %.4f", mapping.hogBoxShift[0], mapping.hogBoxShift[1]) << " HOG box sides\n\n";
    report << "the network's own score of the square's centre as the gate, for comparison: threshold "
           << cv::format("%.4f", cnnThreshold) << " (the same share of the human training squares below it)\n\n";
    report << "| photos | split | with a CNN box | of them rejected (plain square) | with a HOG box | of them "
              "rejected (its CNN box's plain square) | squares rejected | by the network's score: CNN / HOG photos | squares |\n"
              "|---|---|---|---|---|---|---|---|---|\n";
    // Rows: per folder and split; human ones of a folder with poses by yaw bin too.
    std::map<std::string, std::vector<const PhotoSamples*>> groups;
    for (const PhotoSamples& p : photos) {
        const std::string split = p.heldOut ? "held out" : "training";
        groups[p.folder + "|" + split].push_back(&p);
        if (p.human && p.yawBin >= 0)
            groups[p.folder + " yaw " + yawBins()[static_cast<size_t>(p.yawBin)].label + "|" + split].push_back(&p);
    }
    for (const auto& [key, members] : groups) {
        int withBox[kBoxSources] = {0, 0}, rejected[kBoxSources] = {0, 0}, byScore[kBoxSources] = {0, 0};
        int squares = 0, squaresRejected = 0, squaresByScore = 0;
        for (const PhotoSamples* p : members) {
            for (int b = 0; b < kBoxSources; ++b)
                if (p->has(static_cast<BoxSource>(b))) {
                    const size_t row = static_cast<size_t>(p->plain[b]);
                    ++withBox[b];
                    rejected[b] += probe(p->features[row].ptr<double>()) < threshold ? 1 : 0;
                    byScore[b] += p->cnnScores[row] < cnnThreshold ? 1 : 0;
                }
            for (size_t k = 0; k < p->features.size(); ++k) {
                ++squares;
                squaresRejected += probe(p->features[k].ptr<double>()) < threshold ? 1 : 0;
                squaresByScore += p->cnnScores[k] < cnnThreshold ? 1 : 0;
            }
        }
        const size_t bar = key.find('|');
        report << "| " << key.substr(0, bar) << " | " << key.substr(bar + 1) << " | " << withBox[kCnnBox] << " of "
               << members.size() << " | " << rejected[kCnnBox] << " | " << withBox[kHogBox] << " of "
               << members.size() << " | " << rejected[kHogBox] << " | " << squaresRejected << " of " << squares
               << " | " << byScore[kCnnBox] << " / " << byScore[kHogBox] << " | " << squaresByScore << " |\n";
    }
    // Each detector's plain square of a photo: its probe score (and the network's own).
    const auto plainScores = [&](const PhotoSamples& p, const LinearScore& score) {
        std::string text;
        for (int b = 0; b < kBoxSources; ++b) {
            text += std::string(b ? ", " : "") + kBoxSourceNames[b] + " ";
            if (!p.has(static_cast<BoxSource>(b))) {
                text += "no box";
                continue;
            }
            const size_t row = static_cast<size_t>(p.plain[b]);
            text += cv::format("%.3f (the network's score %.3f)", score(p.features[row].ptr<double>()),
                               p.cnnScores[row]);
        }
        return text;
    };
    // Whether every box of a photo scores below the threshold.
    const auto everyBoxBelow = [](const PhotoSamples& p, const LinearScore& score, double t) {
        for (int b = 0; b < kBoxSources; ++b)
            if (p.has(static_cast<BoxSource>(b)) &&
                !(score(p.features[static_cast<size_t>(p.plain[b])].ptr<double>()) < t))
                return false;
        return true;
    };
    report << "\nanimal photos (each box's plain square; rejected below " << cv::format("%.3f", threshold) << "):\n";
    for (const PhotoSamples& p : photos)
        if (!p.human)
            report << "  " << p.name << (p.heldOut ? " (held out)" : "") << ": " << plainScores(p, probe)
                   << (p.found() && !everyBoxBelow(p, probe, threshold) ? " ADMITTED" : "") << "\n";

    if (args.leaveOneOut) {
        int rejected = 0, scored = 0;
        std::vector<std::string> seen;
        report << "\nleave-one-out (human photos thinned to every fourth):\n";
        for (const PhotoSamples& p : photos) {
            if (p.human || p.heldOut || !p.found() ||
                std::find(seen.begin(), seen.end(), p.group) != seen.end())
                continue;
            seen.push_back(p.group);
            size_t index = 0;
            const TrainingRows without = trainingRows(photos, [&](const PhotoSamples& q) {
                const bool keep = q.human ? (index++ % 4 == 0) : q.group != p.group;
                return keep;
            });
            const GateProbe other = learnProbe(without, args.lambda, args.humanShare);
            const bool below = everyBoxBelow(p, other.score, other.threshold);
            ++scored;
            rejected += below ? 1 : 0;
            report << "  " << p.name << ": " << plainScores(p, other.score)
                   << cv::format(" (threshold %.3f)", other.threshold) << (below ? " rejected" : "") << "\n";
        }
        report << "  rejected " << rejected << " of " << scored << "\n";
    }
    std::cout << report.str();
    const long withoutBox = std::count_if(photos.begin(), photos.end(), [](const PhotoSamples& p) { return !p.found(); });
    if (withoutBox > 0)
        std::cerr << "lindquaver-facegate: " << withoutBox << " photos without a box of either detector (left out)\n";

    if (!args.out.empty()) {
        std::ofstream out(args.out);
        out << probeHeader(probe, threshold, mapping, args);
        if (!out) {
            std::cerr << "lindquaver-facegate: cannot write " << args.out << "\n";
            return 5;
        }
    }
    return 0;
}
