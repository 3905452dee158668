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
#include "LandmarkFitter.h"
#include "LandmarkTracker.h"
#include "Metrics.h"
#include "ModelError.h"
#include "Parallel.h"
#include "RefinerStarts.h"
#include "RefinerTrainer.h"
#include "ShapeRefiner.h"
#include "ClipRefinement.h"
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
    "                         [--subsample F] [--frame-eyes E --frame-size S --frame-blur B]\n"
    "                         [--shape-splits F]\n"
    "         measurement:    [--average N] [--average-spread F]  (refine N moved copies, average)\n"
    "  --out OUT   writes the model with the trained refiner\n"
    "  --keep-refiner 1  measures the model's own refiner instead of training one\n"
    "  --clips DIR also scores ways of refining on moving-face clips (NAME/%04d.jpg, NAME/gt.txt)\n"
    "  --clips-followed F  counts only clips whose fit's mean error is below F\n";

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

// The refined shape averaged over `copies` starts: the shape itself and
// copies moved by a small random similarity about its centre.
void refineAveraged(ShapeRefiner& refiner, const cv::Mat& grey, cv::Mat& shape, int copies, double spread,
                    unsigned seed)
{
    if (copies <= 1) {
        refiner.refine(grey, shape);
        return;
    }
    const int n = shape.rows / 2;
    const double eyes = std::hypot(shape.at<double>(36) - shape.at<double>(45),
                                   shape.at<double>(n + 36) - shape.at<double>(n + 45));
    const double cx = cv::mean(shape.rowRange(0, n))[0], cy = cv::mean(shape.rowRange(n, 2 * n))[0];
    cv::RNG rng(seed);
    cv::Mat sum = cv::Mat::zeros(shape.size(), CV_64F);
    for (int c = 0; c < copies; ++c) {
        cv::Mat start = shape.clone();
        if (c > 0) {
            const double scale = 1.0 + spread * rng.uniform(-1.0, 1.0), angle = spread * rng.uniform(-1.0, 1.0);
            const double dx = spread * eyes * rng.uniform(-1.0, 1.0), dy = spread * eyes * rng.uniform(-1.0, 1.0);
            Similarity s;
            s.a = scale * std::cos(angle);
            s.b = scale * std::sin(angle);
            s.tx = cx - (s.a * cx - s.b * cy) + dx;
            s.ty = cy - (s.b * cx + s.a * cy) + dy;
            transformShape(start, s);
        }
        refiner.refine(grey, start);
        sum += start;
    }
    shape = sum / copies;
}

// Displacement between two shapes in the refiner's reference frame of `frame`.
cv::Mat referenceOffset(const ShapeRefiner& refiner, const cv::Mat& frame, const cv::Mat& to, const cv::Mat& from)
{
    double m[4];
    referenceToImage(refiner.referenceShape, frame, m);
    const double det = m[0] * m[3] - m[1] * m[2];
    const int n = frame.rows / 2;
    cv::Mat offset(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        const double dx = to.at<double>(i) - from.at<double>(i), dy = to.at<double>(n + i) - from.at<double>(n + i);
        offset.at<double>(i) = (m[3] * dx - m[1] * dy) / det;
        offset.at<double>(n + i) = (-m[2] * dx + m[0] * dy) / det;
    }
    return offset;
}

// `shape` moved by a reference-frame offset, in the frame of `shape`.
cv::Mat withOffset(const ShapeRefiner& refiner, const cv::Mat& shape, const cv::Mat& offset)
{
    double m[4];
    referenceToImage(refiner.referenceShape, shape, m);
    const int n = shape.rows / 2;
    cv::Mat out = shape.clone();
    for (int i = 0; i < n; ++i) {
        const double dx = offset.at<double>(i), dy = offset.at<double>(n + i);
        out.at<double>(i) += m[0] * dx + m[1] * dy;
        out.at<double>(n + i) += m[2] * dx + m[3] * dy;
    }
    return out;
}

void printClipScores(const std::vector<ClipVariant>& variants, const std::vector<ClipScores>& scores)
{
    for (size_t v = 0; v < variants.size(); ++v) {
        const ClipScores& s = scores[v];
        std::printf("clips %-28s frames %d tracked %.1f%% mean NME %.2f%% jitter %.2f%% |", variants[v].name.c_str(),
                    s.frames, 100.0 * s.tracked / std::max(1, s.frames), s.tracked ? 100 * s.errorSum / s.tracked : 0.0,
                    s.jitterPairs ? 100 * s.jitterSum / s.jitterPairs : 0.0);
        for (size_t p = 0; p < faceParts68().size(); ++p)
            std::printf(" %s %.2f%%", faceParts68()[p].name, s.tracked ? 100 * s.regionSums[p] / s.tracked : 0.0);
        std::printf("\n");
    }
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
    std::string clipFolder;
    bool keepRefiner = false;
    double clipFollowed = 1e9;
    int threads = 8, maxFaces = 0, folds = 0;
    double maxStartError = 0.2, transplantSpread = 0.5;
    int transplants = 0, averageCopies = 1;
    double averageSpread = 0.03;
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
        else if (key == "--clips") clipFolder = value;
        else if (key == "--keep-refiner") keepRefiner = count != 0;
        else if (key == "--clips-followed") clipFollowed = number;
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
        else if (key == "--subsample") refiner.subsample = number;
        else if (key == "--frame-eyes") refiner.frame.eyeDistance = number;
        else if (key == "--shape-splits") refiner.shapeSplits = number;
        else if (key == "--frame-size") refiner.frame.size = count;
        else if (key == "--frame-blur") refiner.frame.blur = number;
        else if (key == "--average") averageCopies = count;
        else if (key == "--average-spread") averageSpread = number;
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

    ShapeRefiner trained;
    if (keepRefiner) {
        if (probe.refiner.empty()) {
            std::cerr << "lindquaver-refinebench: the model " << modelPath << " has no refiner to keep\n";
            return 3;
        }
        trained = probe.refiner;
    } else {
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
        trained = trainShapeRefiner(samples, refinerReferenceShape(annotations), refiner, std::cout);
        std::cout << "refiner trained in " << cv::format("%.1f", secondsSince(t)) << " s\n";
    }
    // The refiner as the model file will hold it.
    probe.setRefiner(trained);
    ShapeRefiner& refinerRead = probe.refiner;
    const ModelExtension* section = findModelExtension(probe.extensions, kShapeRefinerSection);
    std::cout << "refiner section " << cv::format("%.2f", section ? section->payload.size() / 1e6 : 0.0) << " MB\n";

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
                refineAveraged(refinerRead, validation[k].grey, shape, averageCopies, averageSpread,
                               static_cast<unsigned>(k) + 1u);
                refineSeconds += secondsSince(r);
                ++refined;
            }
            addFace(after, shape, validation[k].shape, found);
        }
        printStage("fit from " + mode + ", third frame", before);
        printStage("after refinement", after);
        std::printf("refinement %.3f ms per face\n", refined ? 1000 * refineSeconds / refined : 0.0);
    }

    if (!clipFolder.empty()) {
        const std::vector<MotionClipFrames> clips = loadMotionClips(clipFolder);
        std::vector<ClipVariant> variants;
        variants.push_back({"fit", [](const cv::Mat&, const cv::Mat& fitted, bool, cv::Mat& out) { out = fitted; }});
        variants.push_back({"refined afresh", [&](const cv::Mat& grey, const cv::Mat& fitted, bool, cv::Mat& out) {
                                out = fitted.empty() ? cv::Mat() : fitted.clone();
                                if (!out.empty())
                                    refinerRead.refine(grey, out);
                            }});
        for (int copies : {4})
            variants.push_back({"averaged " + std::to_string(copies),
                                [&, copies](const cv::Mat& grey, const cv::Mat& fitted, bool, cv::Mat& out) {
                                    out = fitted.empty() ? cv::Mat() : fitted.clone();
                                    if (!out.empty())
                                        refineAveraged(refinerRead, grey, out, copies, averageSpread, 7u);
                                }});
        // From the fit moved by the previous frame's refinement.
        auto carried = std::make_shared<cv::Mat>();
        variants.push_back({"carried start", [&, carried](const cv::Mat& grey, const cv::Mat& fitted, bool restart,
                                                          cv::Mat& out) {
                                if (restart || fitted.empty())
                                    carried->release();
                                if (fitted.empty()) {
                                    out.release();
                                    return;
                                }
                                out = carried->empty() ? fitted.clone() : withOffset(refinerRead, fitted, *carried);
                                refinerRead.refine(grey, out);
                                *carried = referenceOffset(refinerRead, fitted, out, fitted);
                            }});
        for (double alpha : {0.5, 0.3}) {
            auto smoothed = std::make_shared<cv::Mat>();
            variants.push_back({"filtered offset " + cv::format("%.1f", alpha),
                                [&, smoothed, alpha](const cv::Mat& grey, const cv::Mat& fitted, bool restart,
                                                     cv::Mat& out) {
                                    if (restart || fitted.empty())
                                        smoothed->release();
                                    if (fitted.empty()) {
                                        out.release();
                                        return;
                                    }
                                    cv::Mat refined = fitted.clone();
                                    refinerRead.refine(grey, refined);
                                    const cv::Mat offset = referenceOffset(refinerRead, fitted, refined, fitted);
                                    *smoothed = smoothed->empty() ? offset : alpha * offset + (1.0 - alpha) * *smoothed;
                                    out = withOffset(refinerRead, fitted, *smoothed);
                                }});
        }
        LandmarkTracker clipTracker;
        {
            std::istringstream in(modelText);
            in.imbue(std::locale::classic());
            clipTracker.readSection(in);
        }
        printClipScores(variants, scoreClipVariants(clipTracker, clips, variants, clipFollowed));
    }

    if (!outPath.empty()) {
        std::ofstream out(outPath, std::ios::binary);
        IO::prepareOutput(out);
        probe.writeSection(out);
        if (!out) {
            std::cerr << "lindquaver-refinebench: cannot write " << outPath << "\n";
            return 4;
        }
    }
    return 0;
}
