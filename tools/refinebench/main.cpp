// lindquaver-refinebench: trains only the shape refiner of an existing
// tracker model and measures it on the validation split, so that refiner
// settings can be compared end to end without rebuilding the rest.
//
// Training starts are the model's own fits of the training faces and their
// mirror images (optionally with the patch experts trained out of fold, and
// on augmented copies); the validation faces are tracked as stills (three
// frames, as lindquaver-evaluate does) and the third frame's shape is
// refined. Fits can be cached between runs (--cache DIR): they depend only on
// the model, the faces and the start options.

#include "FaceData.h"
#include "IO.h"
#include "LandmarkTracker.h"
#include "Metrics.h"
#include "ModelError.h"
#include "Parallel.h"
#include "RefinerStarts.h"
#include "RefinerTrainer.h"
#include "ShapeRefiner.h"
#include "TrackingSession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: lindquaver-refinebench --faces DIR [--faces DIR ...] [--model IN] [--out OUT]\n"
    "         [--threads N] [--seed N] [--max-faces N] [--cache DIR] [--start detection,placed,annotation]\n"
    "         start options:  [--starts N] [--shift F] [--scale F] [--rotation F] [--frames N] [--folds K]\n"
    "                         [--max-start-error F] [--transplants N] [--transplant-spread F]\n"
    "         augmentation:   [--copies N] [--aug-rotation DEG] [--aug-scale F] [--aug-gain F]\n"
    "                         [--aug-bias F] [--aug-blur F] [--aug-noise F]\n"
    "         refiner:        [--levels N] [--trees N] [--depth N] [--features N] [--candidates N]\n"
    "                         [--shrinkage F] [--lambda F] [--padding F] [--basis-variance F] [--max-basis N]\n"
    "  --out OUT   writes the model with the trained refiner appended\n";

const double kThreshold = 0.08;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fits cached as raw doubles: count, then per shape its rows and values.
bool readShapes(const std::string& path, std::vector<cv::Mat>& shapes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::int64_t count = 0;
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    std::vector<cv::Mat> read;
    for (std::int64_t k = 0; k < count && in; ++k) {
        std::int32_t rows = 0;
        in.read(reinterpret_cast<char*>(&rows), sizeof rows);
        cv::Mat shape;
        if (rows > 0) {
            shape.create(rows, 1, CV_64F);
            in.read(reinterpret_cast<char*>(shape.ptr<double>()), rows * sizeof(double));
        }
        read.push_back(shape);
    }
    if (!in)
        return false;
    shapes.swap(read);
    return true;
}

void writeShapes(const std::string& path, const std::vector<cv::Mat>& shapes)
{
    std::ofstream out(path, std::ios::binary);
    const std::int64_t count = static_cast<std::int64_t>(shapes.size());
    out.write(reinterpret_cast<const char*>(&count), sizeof count);
    for (const cv::Mat& s : shapes) {
        const std::int32_t rows = s.empty() ? 0 : s.rows;
        out.write(reinterpret_cast<const char*>(&rows), sizeof rows);
        if (rows > 0)
            out.write(reinterpret_cast<const char*>(s.ptr<double>()), rows * sizeof(double));
    }
}

std::vector<cv::Mat> cachedShapes(const std::string& cacheDir, const std::string& key,
                                  const std::function<std::vector<cv::Mat>()>& compute)
{
    std::vector<cv::Mat> shapes;
    const std::string path =
        cacheDir.empty() ? std::string() : cacheDir + "/" + cv::format("%016zx", std::hash<std::string>()(key)) + ".fits";
    if (!path.empty() && readShapes(path, shapes)) {
        std::cout << "  (fits read from " << path << ")\n";
        return shapes;
    }
    shapes = compute();
    if (!path.empty())
        writeShapes(path, shapes);
    return shapes;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct StageErrors {
    std::vector<double> all;             // per validation face, a miss counts 1.0
    std::vector<double> found;           // faces found only
    std::vector<std::vector<double>> points; // per found face, per landmark
};

void addFace(StageErrors& e, const cv::Mat& shape, const cv::Mat& truth, bool found)
{
    double error = 1.0;
    if (found) {
        error = normalisedMeanError(shape, truth);
        if (!std::isfinite(error))
            error = 1.0;
        e.found.push_back(error);
        e.points.push_back(normalisedPointErrors(shape, truth));
    }
    e.all.push_back(error);
}

void printStage(const std::string& label, const StageErrors& e)
{
    const ErrorSummary all = summariseErrors(e.all, kThreshold);
    const ErrorSummary found = summariseErrors(e.found, kThreshold);
    std::printf("%-34s all %d: mean %.2f%% median %.2f%% fail %.1f%% AUC %.3f | found %d: mean %.2f%% median "
                "%.2f%% AUC %.3f |",
                label.c_str(), all.count, 100 * all.mean, 100 * all.median, 100 * all.failureRate, all.auc,
                found.count, 100 * found.mean, 100 * found.median, found.auc);
    for (const FacePart& part : faceParts68()) {
        double sum = 0.0;
        int count = 0;
        for (const std::vector<double>& p : e.points)
            for (int i = part.first; i < part.last && i < static_cast<int>(p.size()); ++i) {
                sum += p[static_cast<size_t>(i)];
                ++count;
            }
        std::printf(" %s %.2f%%", part.name, count ? 100 * sum / count : 0.0);
    }
    std::printf("\n");
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        items.push_back(item);
    return items;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> folders;
    std::string modelPath = "lib/face2.tracker.data", outPath, cacheDir, startModes = "detection,annotation";
    int threads = 8, maxFaces = 0, folds = 0;
    double maxStartError = 0.2, transplantSpread = 0.5;
    int transplants = 0;
    unsigned seed = 1;
    FitStartOptions starts;
    AugmentOptions augment;
    RefinerTrainingOptions refiner;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-refinebench: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++k];
        const double number = std::atof(value.c_str());
        const int count = std::atoi(value.c_str());
        if (key == "--faces") folders.push_back(value);
        else if (key == "--model") modelPath = value;
        else if (key == "--out") outPath = value;
        else if (key == "--cache") cacheDir = value;
        else if (key == "--start") startModes = value;
        else if (key == "--threads") threads = count;
        else if (key == "--seed") seed = static_cast<unsigned>(count);
        else if (key == "--max-faces") maxFaces = count;
        else if (key == "--starts") starts.startsPerFace = count;
        else if (key == "--shift") starts.shift = number;
        else if (key == "--scale") starts.scale = number;
        else if (key == "--rotation") starts.rotation = number;
        else if (key == "--frames") starts.frames = count;
        else if (key == "--folds") folds = count;
        else if (key == "--max-start-error") maxStartError = number;
        else if (key == "--transplants") transplants = count;
        else if (key == "--transplant-spread") transplantSpread = number;
        else if (key == "--copies") augment.copies = count;
        else if (key == "--aug-rotation") augment.rotation = number;
        else if (key == "--aug-scale") augment.scale = number;
        else if (key == "--aug-gain") augment.gain = number;
        else if (key == "--aug-bias") augment.bias = number;
        else if (key == "--aug-blur") augment.blur = number;
        else if (key == "--aug-noise") augment.noise = number;
        else if (key == "--levels") refiner.levels = count;
        else if (key == "--trees") refiner.trees = count;
        else if (key == "--depth") refiner.depth = count;
        else if (key == "--features") refiner.features = count;
        else if (key == "--candidates") refiner.candidates = count;
        else if (key == "--shrinkage") refiner.shrinkage = number;
        else if (key == "--lambda") refiner.lambda = number;
        else if (key == "--padding") refiner.padding = number;
        else if (key == "--basis-variance") refiner.basisVariance = number;
        else if (key == "--max-basis") refiner.maxBasis = count;
        else {
            std::cerr << "lindquaver-refinebench: unknown option " << key << "\n" << kUsage;
            return 2;
        }
    }
    if (folders.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    starts.seed = seed;
    starts.threads = threads;
    augment.seed = seed;
    refiner.seed = seed;
    refiner.threads = threads;

    const std::string modelText = fileText(modelPath);
    LandmarkTracker probe;
    try {
        probe.load(modelPath);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-refinebench: cannot use the model file " << modelPath << "\n";
        return 3;
    }

    std::vector<AnnotatedFace> training, validation;
    for (const std::string& folder : folders)
        splitFaces(loadFaceFolder(folder), training, validation);
    if (maxFaces > 0 && static_cast<int>(training.size()) > maxFaces)
        training.resize(static_cast<size_t>(maxFaces));
    std::vector<AnnotatedFace> faces;
    std::vector<int> group;
    for (size_t k = 0; k < training.size(); ++k) {
        faces.push_back(training[k]);
        faces.push_back(mirrorFace(training[k]));
        group.push_back(static_cast<int>(k));
        group.push_back(static_cast<int>(k));
    }
    const size_t originals = faces.size();
    const std::vector<AnnotatedFace> copies = augmentFaces(faces, augment);
    for (size_t c = 0; c < copies.size(); ++c) {
        faces.push_back(copies[c]);
        group.push_back(group[c / static_cast<size_t>(std::max(augment.copies, 1))]);
    }
    std::cout << training.size() << " training faces, " << originals << " with mirror images, " << faces.size()
              << " with augmented copies; " << validation.size() << " validation faces\n";

    // Training starts: the model's fits.
    Clock::time_point t = Clock::now();
    std::ostringstream startKey;
    startKey << "train|" << std::hash<std::string>()(modelText) << "|" << faces.size() << "|" << starts.startsPerFace
             << "|" << starts.shift << "|" << starts.scale << "|" << starts.rotation << "|" << starts.frames << "|"
             << folds << "|" << seed << "|" << augment.copies << "|" << augment.rotation << "|" << augment.scale << "|"
             << augment.gain << "|" << augment.bias << "|" << augment.blur << "|" << augment.noise;
    const std::vector<cv::Mat> fits = cachedShapes(cacheDir, startKey.str(), [&] {
        if (folds > 1) {
            PatchTrainingOptions patches;
            patches.patchSize = 9;
            patches.featureTypes = {0, 1, 2};
            patches.seed = seed;
            patches.threads = threads;
            return outOfFoldFitterShapes(modelText, faces, group, folds, patches, starts, std::cout);
        }
        std::vector<const AnnotatedFace*> pointers;
        for (const AnnotatedFace& f : faces)
            pointers.push_back(&f);
        return fitterShapes(modelText, pointers, starts);
    });
    std::vector<RefinerSample> samples;
    const int perFace = std::max(1, starts.startsPerFace);
    for (size_t k = 0; k < faces.size(); ++k)
        for (int s = 0; s < perFace; ++s) {
            const cv::Mat& fit = fits[k * perFace + s];
            if (fit.empty() || !cv::checkRange(fit) || normalisedMeanError(fit, faces[k].shape) > maxStartError)
                continue;
            RefinerSample sample;
            sample.image = &faces[k].grey;
            sample.truth = faces[k].shape;
            sample.start = fit;
            samples.push_back(sample);
        }
    if (transplants > 0) {
        // The fitter's errors, lent from face to face.
        std::vector<cv::Mat> truths, fitList, fitTruths;
        std::vector<int> fitGroups;
        for (size_t k = 0; k < faces.size(); ++k) {
            truths.push_back(faces[k].shape);
            for (int s = 0; s < perFace; ++s) {
                const cv::Mat& fit = fits[k * perFace + s];
                if (fit.empty() || !cv::checkRange(fit) || normalisedMeanError(fit, faces[k].shape) > maxStartError)
                    continue;
                fitList.push_back(fit);
                fitTruths.push_back(faces[k].shape);
                fitGroups.push_back(group[k]);
            }
        }
        const std::vector<cv::Mat> lent =
            transplantedStarts(truths, group, fitList, fitTruths, fitGroups, transplants, transplantSpread, seed);
        for (size_t k = 0; k < faces.size(); ++k)
            for (int t = 0; t < transplants; ++t) {
                RefinerSample sample;
                sample.image = &faces[k].grey;
                sample.truth = faces[k].shape;
                sample.start = lent[k * transplants + t];
                samples.push_back(sample);
            }
    }
    std::cout << "training starts: " << samples.size() << " fits (" << cv::format("%.1f", secondsSince(t)) << " s)\n";

    // The refiner.
    t = Clock::now();
    std::vector<cv::Mat> annotations;
    for (const AnnotatedFace& f : faces)
        annotations.push_back(f.shape);
    ShapeRefiner trained = trainShapeRefiner(samples, refinerReferenceShape(annotations), refiner, std::cout);
    std::cout << "refiner trained in " << cv::format("%.1f", secondsSince(t)) << " s\n";
    std::ostringstream section;
    IO::prepareOutput(section);
    trained.writeSection(section);
    std::cout << "refiner section " << cv::format("%.2f", section.str().size() / 1e6) << " MB\n";

    // Validation: stills from each start, before and after refinement.
    ShapeRefiner refinerRead;
    {
        std::istringstream in(section.str());
        in.imbue(std::locale::classic());
        refinerRead.readSection(in);
    }
    if (std::getenv("LQ_REFINE_CHECK")) {
        std::vector<double> b, a;
        for (size_t i = 0; i < samples.size(); i += 7) {
            cv::Mat shape = samples[i].start.clone();
            b.push_back(normalisedMeanError(shape, samples[i].truth));
            refinerRead.refine(*samples[i].image, shape);
            a.push_back(normalisedMeanError(shape, samples[i].truth));
        }
        std::printf("training samples through the read refiner: %.2f%% -> %.2f%% (median %.2f%% -> %.2f%%)\n",
                    100 * meanOf(b), 100 * meanOf(a), 100 * medianOf(b), 100 * medianOf(a));
    }
    for (const std::string& mode : splitList(startModes)) {
        std::vector<const AnnotatedFace*> pointers;
        for (const AnnotatedFace& f : validation)
            pointers.push_back(&f);
        const int workers = workerCount(threads);
        std::vector<std::unique_ptr<LandmarkTracker>> trackers;
        const std::vector<cv::Mat> fitted = cachedShapes(
            cacheDir, "validation|" + std::to_string(std::hash<std::string>()(modelText)) + "|" + mode + "|" +
                          std::to_string(validation.size()),
            [&] {
                for (int w = 0; w < workers; ++w) {
                    std::istringstream in(modelText);
                    in.imbue(std::locale::classic());
                    trackers.push_back(std::make_unique<LandmarkTracker>());
                    trackers.back()->readSection(in);
                }
                std::vector<cv::Mat> shapes(validation.size());
                parallelFor(static_cast<int>(validation.size()), workers, [&](int k, int worker) {
                    LandmarkTracker& tracker = *trackers[static_cast<size_t>(worker)];
                    const AnnotatedFace& face = validation[static_cast<size_t>(k)];
                    cv::Mat start;
                    if (mode == "annotation") {
                        start = face.shape;
                    } else if (mode == "placed") {
                        start = tracker.initialShape.clone();
                        transformShape(start, estimateSimilarity(start, face.shape));
                    }
                    const std::vector<StillFrame> frames = trackStill(tracker, face.grey, 3, start);
                    if (frames.back().outcome.faceFound)
                        shapes[static_cast<size_t>(k)] = frames.back().shape.clone();
                });
                return shapes;
            });
        StageErrors before, after;
        double refineSeconds = 0.0;
        int refined = 0;
        for (size_t k = 0; k < validation.size(); ++k) {
            const bool found = !fitted[k].empty();
            cv::Mat shape = found ? fitted[k].clone() : cv::Mat();
            addFace(before, shape, validation[k].shape, found);
            if (found) {
                const Clock::time_point r = Clock::now();
                refinerRead.refine(validation[k].grey, shape);
                refineSeconds += secondsSince(r);
                ++refined;
            }
            addFace(after, shape, validation[k].shape, found);
        }
        printStage("fit from " + mode + ", third frame", before);
        printStage("after refinement", after);
        std::printf("refinement %.3f ms per face\n", refined ? 1000 * refineSeconds / refined : 0.0);
    }

    if (!outPath.empty()) {
        std::ofstream out(outPath, std::ios::binary);
        out << modelText << section.str();
        if (!out) {
            std::cerr << "lindquaver-refinebench: cannot write " << outPath << "\n";
            return 4;
        }
    }
    return 0;
}
