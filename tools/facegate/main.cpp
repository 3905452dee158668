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
// of the human training photos. The report: the animals and human faces
// the threshold rejects, the held-out ones apart (the human ones by folder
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

// One photo's squares.
struct PhotoSamples {
    std::string folder, name;
    bool human = false, heldOut = false;
    int yawBin = -1;
    std::string group; // photos of one group are one photo (leave-one-out)
    bool found = false;
    std::vector<cv::Mat> features; // 30 rows, the first the plain square
    std::vector<double> cnnScores; // the network's own score of each square's centre
};

const double kRegionScales[] = {0.8, 1.0, 1.25};
const double kShifts[][2] = {{0, 0}, {0.1, 0}, {-0.1, 0}, {0, 0.1}, {0, -0.1}};

void samplePhoto(const cv::Mat& grey, const cv::Rect2d& onFace, CnnFaceDetector& cnn, HumanFaceGate& gate,
                 PhotoSamples& photo)
{
    const std::vector<CnnFace> faces = cnn.detect(grey, cv::Rect(), 0.05);
    const CnnFace* chosen = nullptr;
    for (const CnnFace& f : faces) {
        const cv::Point2d c(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
        if (onFace.area() <= 0.0 || onFace.contains(c)) {
            chosen = &f;
            break;
        }
    }
    if (!chosen)
        return;
    photo.found = true;
    cv::Mat mirrored;
    cv::flip(grey, mirrored, 1);
    const cv::Rect2d& box = chosen->box;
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
            }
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

std::string probeHeader(const LinearScore& probe, double threshold, const Arguments& a)
{
    std::ostringstream out;
    out.precision(17);
    out << "#pragma once\n"
           "// The human-face gate's probe (HumanFaceGate), written by lindquaver-facegate\n"
           "// (tools/facegate) with --human-share "
        << a.humanShare << " --lambda " << a.lambda
        << ":\n"
           "// score = kWeights . CnnFaceDetector::centreFeatures + kBias; a face scoring below\n"
           "// kThreshold is no human one. Learnt for the network of CnnFaceDetector::kNetworkSha256.\n"
           "// Do not edit: run the program again (docs/detectors.md).\n\n"
           "namespace humanFaceProbe {\n\n"
        << "constexpr double kBias = " << probe.bias << ";\n"
        << "constexpr double kThreshold = " << threshold << ";\n"
        << "constexpr double kWeights[" << probe.weights.size() << "] = {\n";
    for (size_t k = 0; k < probe.weights.size(); ++k)
        out << (k % 4 == 0 ? "    " : " ") << probe.weights[k] << (k + 1 < probe.weights.size() ? "," : "")
            << (k % 4 == 3 || k + 1 == probe.weights.size() ? "\n" : "");
    out << "};\n\n} // namespace humanFaceProbe\n";
    return out.str();
}

// The training rows of the photos that `use` accepts (every square).
void trainingRows(const std::vector<PhotoSamples>& photos, const std::function<bool(const PhotoSamples&)>& use,
                  cv::Mat& rows, std::vector<bool>& human)
{
    rows.release();
    human.clear();
    std::vector<cv::Mat> parts;
    for (const PhotoSamples& p : photos)
        if (p.found && !p.heldOut && use(p))
            for (const cv::Mat& f : p.features) {
                parts.push_back(f);
                human.push_back(p.human);
            }
    cv::vconcat(parts, rows);
}

// The probe learnt from the rows and its threshold: the score below which
// lies `share` of the human rows.
struct GateProbe {
    LinearScore score;
    double threshold = 0.0;
    size_t humanRows = 0;
};

GateProbe learnProbe(const cv::Mat& rows, const std::vector<bool>& human, double lambda, double share)
{
    GateProbe probe;
    probe.score = fitLogisticProbe(rows, human, lambda);
    std::vector<double> humanScores;
    for (int i = 0; i < rows.rows; ++i)
        if (human[static_cast<size_t>(i)])
            humanScores.push_back(probe.score(rows.ptr<double>(i)));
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
    parallelFor(static_cast<int>(sources.size()), workers, [&](int i, int worker) {
        Source& s = sources[static_cast<size_t>(i)];
        const cv::Mat grey = cv::imread(s.path, cv::IMREAD_GRAYSCALE);
        if (grey.empty())
            return;
        samplePhoto(grey, s.onFace, detectors[static_cast<size_t>(worker)], gates[static_cast<size_t>(worker)], s.photo);
    });
    std::vector<PhotoSamples> photos;
    for (Source& s : sources)
        photos.push_back(std::move(s.photo));

    cv::Mat rows;
    std::vector<bool> human;
    trainingRows(photos, [](const PhotoSamples&) { return true; }, rows, human);
    const GateProbe learnt = learnProbe(rows, human, args.lambda, args.humanShare);
    const LinearScore& probe = learnt.score;
    const double threshold = learnt.threshold;
    // For comparison: the network's own score as the gate, with the threshold
    // that rejects as many of the human training squares.
    std::vector<double> humanCnnScores;
    for (const PhotoSamples& p : photos)
        if (p.human && p.found && !p.heldOut)
            humanCnnScores.insert(humanCnnScores.end(), p.cnnScores.begin(), p.cnnScores.end());
    const double cnnThreshold = lowerQuantile(humanCnnScores, args.humanShare);

    // The report.
    std::ostringstream report;
    report << "human-face gate probe: " << rows.rows << " training squares (" << learnt.humanRows << " human, "
           << rows.rows - static_cast<int>(learnt.humanRows) << " animal), lambda " << args.lambda
           << ", threshold " << cv::format("%.4f", threshold) << " (" << args.humanShare
           << " of the human training squares below it)\n\n";
    report << "the network's own score of the square's centre as the gate, for comparison: threshold "
           << cv::format("%.4f", cnnThreshold) << " (the same share of the human training squares below it)\n\n";
    report << "| photos | split | photos with a box | of them rejected (plain square) | squares rejected | by the "
              "network's score: photos | squares |\n|---|---|---|---|---|---|---|\n";
    // Rows: per folder and split; human ones of a folder with poses by yaw bin too.
    std::map<std::string, std::vector<const PhotoSamples*>> groups;
    for (const PhotoSamples& p : photos) {
        const std::string split = p.heldOut ? "held out" : "training";
        groups[p.folder + "|" + split].push_back(&p);
        if (p.human && p.yawBin >= 0)
            groups[p.folder + " yaw " + yawBins()[static_cast<size_t>(p.yawBin)].label + "|" + split].push_back(&p);
    }
    for (const auto& [key, members] : groups) {
        int withBox = 0, rejected = 0, squares = 0, squaresRejected = 0, byScore = 0, squaresByScore = 0;
        for (const PhotoSamples* p : members) {
            if (!p->found)
                continue;
            ++withBox;
            rejected += probe(p->features.front().ptr<double>()) < threshold ? 1 : 0;
            byScore += p->cnnScores.front() < cnnThreshold ? 1 : 0;
            for (size_t k = 0; k < p->features.size(); ++k) {
                ++squares;
                squaresRejected += probe(p->features[k].ptr<double>()) < threshold ? 1 : 0;
                squaresByScore += p->cnnScores[k] < cnnThreshold ? 1 : 0;
            }
        }
        const size_t bar = key.find('|');
        report << "| " << key.substr(0, bar) << " | " << key.substr(bar + 1) << " | " << withBox << " of "
               << members.size() << " | " << rejected << " | " << squaresRejected << " of " << squares << " | "
               << byScore << " | " << squaresByScore << " |\n";
    }
    report << "\nanimal photos (plain square's score; rejected below " << cv::format("%.3f", threshold) << "):\n";
    for (const PhotoSamples& p : photos)
        if (!p.human)
            report << "  " << p.name << (p.heldOut ? " (held out)" : "") << ": "
                   << (p.found ? cv::format("%.3f (the network's score %.3f)", probe(p.features.front().ptr<double>()),
                                            p.cnnScores.front())
                               : std::string("no box"))
                   << "\n";

    if (args.leaveOneOut) {
        int rejected = 0, scored = 0;
        std::vector<std::string> seen;
        report << "\nleave-one-out (human photos thinned to every fourth):\n";
        for (const PhotoSamples& p : photos) {
            if (p.human || p.heldOut || !p.found ||
                std::find(seen.begin(), seen.end(), p.group) != seen.end())
                continue;
            seen.push_back(p.group);
            size_t index = 0;
            cv::Mat without;
            std::vector<bool> labels;
            trainingRows(
                photos,
                [&](const PhotoSamples& q) {
                    const bool keep = q.human ? (index++ % 4 == 0) : q.group != p.group;
                    return keep;
                },
                without, labels);
            const GateProbe other = learnProbe(without, labels, args.lambda, args.humanShare);
            const double t = other.threshold;
            const double s = other.score(p.features.front().ptr<double>());
            ++scored;
            rejected += s < t ? 1 : 0;
            report << "  " << p.name << ": " << cv::format("%.3f (threshold %.3f)", s, t) << (s < t ? " rejected" : "")
                   << "\n";
        }
        report << "  rejected " << rejected << " of " << scored << "\n";
    }
    std::cout << report.str();
    const long withoutBox = std::count_if(photos.begin(), photos.end(), [](const PhotoSamples& p) { return !p.found; });
    if (withoutBox > 0)
        std::cerr << "lindquaver-facegate: " << withoutBox << " photos without a CNN box (left out)\n";

    if (!args.out.empty()) {
        std::ofstream out(args.out);
        out << probeHeader(probe, threshold, args);
        if (!out) {
            std::cerr << "lindquaver-facegate: cannot write " << args.out << "\n";
            return 5;
        }
    }
    return 0;
}
