// lindquaver-refinebench: trains only the shape refiner of an existing
// tracker model and measures it on the validation split, so that refiner
// settings can be compared end to end without rebuilding the rest.
//
// Training starts are the model's own fits of the training faces and their
// mirror images (optionally with the patch experts trained out of fold, and
// on augmented copies), and the annotations moved by the fitter's errors on
// other faces. The validation faces are tracked as stills through the frame
// policy with the trained refiner (three frames, as lindquaver-evaluate
// does); the third frame's fit and its refined shape are judged. The fits
// can be cached between runs (--cache DIR): they depend only on the model,
// the faces and the start options.

#include "FaceData.h"
#include "track/FrameTracker.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/LandmarkTracker.h"
#include "Metrics.h"
#include "ModelError.h"
#include "Parallel.h"
#include "refine/RefinerStarts.h"
#include "refine/RefinerTrainer.h"
#include "refine/ShapeRefiner.h"
#include "StillTracking.h"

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

// Printed to standard output with exit code 0 for --help, and to standard error with exit code 2
// when the arguments are bad. It is plain text: the chain of comparisons in main decides which
// options exist, so an option added there has to be added here by hand.
const char* const kUsage =
    "usage: lindquaver-refinebench --faces DIR [--faces DIR ...] [--model IN] [--out OUT]\n"
    "         [--threads N] [--seed N] [--max-faces N] [--cache DIR] [--start detection,placed,annotation]\n"
    "         [--keep-refiner]\n"
    "         start options:  [--starts N] [--shift F] [--scale F] [--rotation F] [--frames N] [--folds K]\n"
    "                         [--max-start-error F] [--transplants N] [--transplant-spread F]\n"
    "         augmentation:   [--copies N] [--aug-rotation DEG] [--aug-scale F] [--aug-gain F]\n"
    "                         [--aug-bias F] [--aug-blur F] [--aug-noise F]\n"
    "                         [--aug-occlusion P] [--aug-occlusion-min F] [--aug-occlusion-max F]\n"
    "         refiner:        [--levels N] [--trees N] [--depth N] [--features N] [--candidates N]\n"
    "                         [--shrinkage F] [--lambda F] [--padding F] [--basis-variance F] [--max-basis N]\n"
    "                         [--subsample F] [--shape-splits F] [--frame-eyes E --frame-size S --frame-blur B]\n"
    "         policy:         [--refinement-blend W] [--continue-from-refined 0|1]\n"
    "                         [--steadiness F] [--refinement-mirror 0|1] [--refinement-perturbed N]\n"
    "  --out OUT       writes the model with the trained refiner\n"
    "  --keep-refiner  measures the model's own refiner instead of training one\n"
    "  Exit codes: 0 done, 2 bad arguments or a folder without annotated photos, 3 the model\n"
    "  file cannot be used (or has no refiner to keep), 4 OUT cannot be written.\n";

// Errors are held as fractions and printed times 100, so 0.08 is 8 % in the lines of printStage.
const double kThreshold = 0.08;

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a long training still gets a true
// duration.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fits cached as raw doubles: count, then per shape its rows and values.
bool readShapes(const std::string& path, std::vector<cv::Mat>& shapes)
{
    // Binary mode keeps the bytes as written; text mode would alter some of them on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Starts at 0 so that an empty file skips the loop; the failed read is then caught by the
    // stream test below.
    std::int64_t count = 0;
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    std::vector<cv::Mat> read;
    // The stream is tested along with the count, so a file that ends early stops the loop at the
    // first failed read.
    for (std::int64_t k = 0; k < count && in; ++k) {
        std::int32_t rows = 0;
        in.read(reinterpret_cast<char*>(&rows), sizeof rows);
        cv::Mat shape;
        // A shape of 0 rows stays an empty Mat but still takes its place in the list, so that
        // entry k remains the fit of start k.
        if (rows > 0) {
            shape.create(rows, 1, CV_64F);
            in.read(reinterpret_cast<char*>(shape.ptr<double>()), rows * sizeof(double));
        }
        read.push_back(shape);
    }
    // Reading exactly to the last byte leaves the stream good, while one byte too few sets its
    // fail bit. A cut-off file therefore counts as no cache at all.
    if (!in)
        return false;
    // The caller's list changes only here, after everything was read; on failure it is left as it
    // was.
    shapes.swap(read);
    return true;
}

// Counterpart of readShapes, and the two must change together. Two shapes, one of 136 rows and one
// empty, take 8 + (4 + 136 * 8) + 4 = 1104 bytes. Numbers are in the machine's own byte order, so
// a cache belongs to the kind of machine that wrote it. The values are taken as one unbroken
// column of doubles, the layout readShapes creates.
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

// Returns the stored fits for this key, or runs compute and stores its result. The key has to name
// whatever changes the fits, since the file itself carries no record of its settings. The cache
// folder must exist beforehand, because an ofstream creates no folders.
std::vector<cv::Mat> cachedShapes(const std::string& cacheDir, const std::string& key,
                                  const std::function<std::vector<cv::Mat>()>& compute)
{
    std::vector<cv::Mat> shapes;
    // The key's hash, as 16 hex digits padded with zeros, gives a short file name however long the
    // key is. An empty path stands for no caching and is tested for below.
    const std::string path =
        cacheDir.empty() ? std::string() : cacheDir + "/" + cv::format("%016zx", std::hash<std::string>()(key)) + ".fits";
    // A missing or cut-off file falls through to compute, and the new result then replaces it.
    if (!path.empty() && readShapes(path, shapes)) {
        std::cout << "  (fits read from " << path << ")\n";
        return shapes;
    }
    shapes = compute();
    if (!path.empty())
        writeShapes(path, shapes);
    return shapes;
}

// Returns the file's bytes unchanged, or an empty string if it cannot be opened. Main relies on
// LandmarkTracker::load, not on this, to report an unusable model.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Prints one line for a set of outcomes. The figures per face part come only from faces that were
// found, as the others are left out before regionErrors is called.
void printStage(const std::string& label, const std::vector<FaceOutcome>& faces)
{
    const FoundFaceSummary s = summariseFaces(faces, kThreshold);
    std::vector<std::vector<double>> points;
    for (const FaceOutcome& f : faces)
        if (f.found)
            points.push_back(f.pointErrors);
    const RegionErrors regions = regionErrors(points);
    std::printf("%-36s found %d: mean %.2f%% median %.2f%% | all %d: mean %.2f%% fail %.1f%% AUC %.3f |", label.c_str(),
                s.found, 100 * s.foundMean, 100 * s.foundMedian, s.faces, 100 * s.all.mean, 100 * s.all.failureRate,
                s.all.auc);
    // One index serves both lists, so regions.parts has to follow the order of faceParts68.
    for (size_t p = 0; p < faceParts68().size(); ++p)
        std::printf(" %s %.2f%%", faceParts68()[p].name, 100 * regions.parts[p]);
    std::printf("\n");
}

// Splits at commas and keeps empty items between them: "a,,b" gives three items, "a,b," gives two
// and an empty text none. With no items, main skips validation.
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

// Reads the options, loads the model, then trains a refiner or keeps the model's own. Either way
// the refiner is put into the model, which is serialised once; the validation trackers and OUT
// both use that text, so the model written is the one measured.
int main(int argc, char** argv)
{
    std::vector<std::string> folders;
    std::string modelPath = "lib/face2.tracker.data", outPath, cacheDir, startModes = "detection,annotation";
    int threads = 8, maxFaces = 0;
    unsigned seed = 1;
    bool keepRefiner = false;
    RefinerDataOptions data;
    AugmentOptions augment;
    RefinerTrainingOptions refiner;
    TrackingSettings policy;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        // Handled before the test for a following value, because this option takes none.
        if (key == "--keep-refiner") {
            keepRefiner = true;
            continue;
        }
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-refinebench: " << key << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++k];
        // Both readings are made for every value, and each option picks the one it needs: "0.5"
        // gives number 0.5 and count 0. Text that is no number gives 0 in both.
        const double number = std::atof(value.c_str());
        const int count = std::atoi(value.c_str());
        // A repeated option overwrites its earlier value, except --faces, which adds another
        // folder.
        if (key == "--faces") folders.push_back(value);
        else if (key == "--model") modelPath = value;
        else if (key == "--out") outPath = value;
        else if (key == "--cache") cacheDir = value;
        else if (key == "--start") startModes = value;
        else if (key == "--threads") threads = count;
        else if (key == "--seed") seed = static_cast<unsigned>(count);
        else if (key == "--max-faces") maxFaces = count;
        else if (key == "--starts") data.fits.startsPerFace = count;
        else if (key == "--shift") data.fits.shift = number;
        else if (key == "--scale") data.fits.scale = number;
        else if (key == "--rotation") data.fits.rotation = number;
        else if (key == "--frames") data.fits.frames = count;
        else if (key == "--folds") data.folds = count;
        else if (key == "--max-start-error") data.maxStartError = number;
        else if (key == "--transplants") data.transplants = count;
        else if (key == "--transplant-spread") data.transplantSpread = number;
        else if (key == "--copies") augment.copies = count;
        else if (key == "--aug-rotation") augment.rotation = number;
        else if (key == "--aug-scale") augment.scale = number;
        else if (key == "--aug-gain") augment.gain = number;
        else if (key == "--aug-bias") augment.bias = number;
        else if (key == "--aug-blur") augment.blur = number;
        else if (key == "--aug-noise") augment.noise = number;
        else if (key == "--aug-occlusion") augment.occlusion = number;
        else if (key == "--aug-occlusion-min") augment.occlusionMin = number;
        else if (key == "--aug-occlusion-max") augment.occlusionMax = number;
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
        else if (key == "--shape-splits") refiner.shapeSplits = number;
        else if (key == "--frame-eyes") refiner.frame.eyeDistance = number;
        else if (key == "--frame-size") refiner.frame.size = count;
        else if (key == "--frame-blur") refiner.frame.blur = number;
        else if (key == "--refinement-blend") policy.refinementBlend = number;
        else if (key == "--continue-from-refined") policy.continueFromRefined = count != 0;
        else if (key == "--steadiness") policy.steadiness = number;
        else if (key == "--refinement-mirror") policy.ensemble.mirrored = count != 0;
        else if (key == "--refinement-perturbed") policy.ensemble.perturbed = count;
        else {
            std::cerr << "lindquaver-refinebench: unknown option " << key << "\n" << kUsage;
            return 2;
        }
    }
    if (folders.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Copied after the loop, so --seed and --threads work wherever they stand on the command line.
    data.fits.seed = seed;
    data.fits.threads = threads;
    augment.seed = seed;
    refiner.seed = seed;
    refiner.threads = threads;

    // The raw bytes are needed besides the loaded model: their hash goes into the cache key, and
    // refinerTrainingFits takes the text itself.
    const std::string modelText = fileText(modelPath);
    LandmarkTracker model;
    try {
        model.load(modelPath);
    } catch (const ModelError&) {
        std::cerr << "lindquaver-refinebench: cannot use the model file " << modelPath << "\n";
        return 3;
    }

    std::vector<AnnotatedFace> training, validation;
    if (!loadSplitFolders(folders, "lindquaver-refinebench", training, validation))
        return 2;
    // Keeps the first maxFaces training faces; 0 means no limit. The validation set is never cut,
    // so runs with different limits are judged on the same faces.
    if (maxFaces > 0 && static_cast<int>(training.size()) > maxFaces)
        training.resize(static_cast<size_t>(maxFaces));

    ShapeRefiner trained;
    if (keepRefiner) {
        if (model.refiner.empty()) {
            std::cerr << "lindquaver-refinebench: the model " << modelPath << " has no refiner to keep\n";
            return 3;
        }
        trained = model.refiner;
    } else {
        std::vector<AnnotatedFace> faces;
        // Runs parallel to faces and names the training face each picture came from. Face 3 and
        // its mirror image become entries 6 and 7, both with group 3, which marks them as the same
        // face for the later steps.
        std::vector<int> group;
        for (size_t k = 0; k < training.size(); ++k) {
            faces.push_back(training[k]);
            faces.push_back(mirrorFace(training[k]));
            group.push_back(static_cast<int>(k));
            group.push_back(static_cast<int>(k));
        }
        // Taken before the copies are added, for the report only.
        const size_t originals = faces.size();
        addAugmentedCopies(faces, group, augment);
        std::cout << training.size() << " training faces, " << originals << " with mirror images, " << faces.size()
                  << " with augmented copies; " << validation.size() << " validation faces\n";

        Clock::time_point t = Clock::now();
        // The bars keep neighbouring values apart: without them 1 and 23 would read the same as 12
        // and 3. A new option that changes the fits has to be added here, or fits made with
        // another setting would be read back.
        std::ostringstream key;
        key << "train|" << std::hash<std::string>()(modelText) << "|" << faces.size() << "|"
            << data.fits.startsPerFace << "|" << data.fits.shift << "|" << data.fits.scale << "|"
            << data.fits.rotation << "|" << data.fits.frames << "|" << data.folds << "|" << seed << "|"
            << augment.copies << "|" << augment.rotation << "|" << augment.scale << "|" << augment.gain << "|"
            << augment.bias << "|" << augment.blur << "|" << augment.noise;
        // Added only when occlusion is on, so without it the two size limits do not lead to a
        // different cache file.
        if (augment.occlusion > 0.0)
            key << "|" << augment.occlusion << "|" << augment.occlusionMin << "|" << augment.occlusionMax;
        const std::vector<cv::Mat> fits = cachedShapes(cacheDir, key.str(), [&] {
            // These settings are fixed here and are not in the key. Changing them calls for a
            // change to the key as well, otherwise cached fits from the old values are still used.
            PatchTrainingOptions patches;
            patches.patchSize = 9;
            patches.featureTypes = {0, 1, 2};
            patches.seed = seed;
            patches.threads = threads;
            return refinerTrainingFits(modelText, faces, group, data, patches, std::cout);
        });
        // Built anew on every run, even when the fits came from the cache.
        const std::vector<RefinerSample> samples = refinerSamples(faces, group, fits, data);
        std::cout << "training starts: " << samples.size() << " (" << cv::format("%.1f", secondsSince(t)) << " s)\n";

        t = Clock::now();
        std::vector<cv::Mat> annotations;
        for (const AnnotatedFace& f : faces)
            annotations.push_back(f.shape);
        trained = trainShapeRefiner(samples, refinerReferenceShape(annotations), refiner, std::cout);
        std::cout << "refiner trained in " << cv::format("%.1f", secondsSince(t)) << " s\n";
    }
    model.setRefiner(trained);
    // The size is looked up after setRefiner, so it is that of the refiner just set; a model
    // without the section prints 0.00.
    const ModelExtension* section = findModelExtension(model.extensions, kShapeRefinerSection);
    std::cout << "refiner section " << cv::format("%.2f", section ? section->payload.size() / 1e6 : 0.0) << " MB\n";
    std::ostringstream withRefiner;
    IO::prepareOutput(withRefiner);
    model.writeSection(withRefiner);

    // Validation: stills through the frame policy with the refiner.
    const int workers = workerCount(threads);
    // One tracker per worker, since tracking changes a tracker's state and two threads must not
    // share one.
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    for (int w = 0; w < workers; ++w) {
        // Each tracker reads from a stream of its own, as reading uses the stream up. The classic
        // locale keeps a decimal point a point whatever the global locale is.
        std::istringstream in(withRefiner.str());
        in.imbue(std::locale::classic());
        trackers.push_back(std::make_unique<FrameTracker>(policy));
        trackers.back()->tracker().readSection(in);
    }
    for (const std::string& mode : splitList(startModes)) {
        // Sized before the parallel loop, so each call writes only its own element k and no lock
        // is needed.
        std::vector<FaceOutcome> fit(validation.size()), refined(validation.size());
        std::vector<double> milliseconds(validation.size(), 0.0);
        parallelFor(static_cast<int>(validation.size()), workers, [&](int k, int worker) {
            FrameTracker& tracker = *trackers[static_cast<size_t>(worker)];
            const AnnotatedFace& face = validation[static_cast<size_t>(k)];
            // Stays empty for "detection", and for any other word that is not tested below; no
            // start shape is then given.
            cv::Mat start;
            if (mode == "annotation") {
                start = face.shape;
            } else if (mode == "placed") {
                // Cloned because copies of a cv::Mat share their data: moving the shape in place
                // would otherwise shift the model's own initial shape for all later faces.
                start = tracker.tracker().starts.initialShape.clone();
                transformShape(start, estimateSimilarity(start, face.shape));
            }
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey, 3, start);
            const bool found = frames.back().result.faceFound;
            // The fit is read from the tracker itself, so this has to happen before the worker
            // goes on to its next face. Both outcomes use the same found flag, so the two printed
            // lines cover the same faces.
            fit[static_cast<size_t>(k)] = judgeFace(found, tracker.fittedShape(), face.shape);
            refined[static_cast<size_t>(k)] = judgeFace(found, frames.back().shape, face.shape);
        });
        printStage("fit from " + mode + ", frame 3", fit);
        printStage("after refinement", refined);
    }

    if (!outPath.empty()) {
        std::ofstream out(outPath, std::ios::binary);
        out << withRefiner.str();
        if (!out) {
            std::cerr << "lindquaver-refinebench: cannot write " << outPath << "\n";
            return 4;
        }
    }
    return 0;
}
