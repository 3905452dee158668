// Measures patch-expert settings on their own: trains experts on the training
// split and reports how well their response maps localise the landmarks of
// the validation split from displaced starts (no shape model involved).
// Its options: kUsage below.
//
// With --model, --copies N adds N altered copies of every training face and
// of its mirror image (augmentFaces: in-plane rotation, scale, contrast,
// brightness, blur, noise), each assigned to its view by the model's own
// pose estimate, to the faces the experts are trained on.

#include "FaceData.h"
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/LandmarkTracker.h"
#include "fit/PatchTrainer.h"
#include "refine/RefinerStarts.h"

#include <fstream>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: lindquaver-patchbench --faces DIR [--faces DIR ...] [options]\n"
    "  trains patch experts on the training split and reports how well their response maps\n"
    "  find the validation landmarks from displaced starts (no shape model)\n"
    "  experts:     --eyes D --patch P --search S --types 0,1,2 --views 1|3 --faces-max N\n"
    "               --seed K --threads N --classifier N --lambda L --sigma F --sharpness F\n"
    "               --jitter J --negatives K --min-offset M --max-offset M --calibrate-every N\n"
    "               --joint-training 0|1 --joint-calibration 0|1 --mirror 0|1\n"
    "               --scale-jitter F --rotation-jitter F\n"
    "  measure:     --offset O (pixels), --offset-rel R (share of --eyes), --on-training 0|1\n"
    "  retrain the experts of a model and write it: --model IN --out OUT, with --copies N\n"
    "               --aug-rotation DEG --aug-scale F --aug-gain F --aug-bias F --aug-blur F\n"
    "               --aug-noise F (altered copies of every training face and its mirror image)\n"
    "  Exit codes: 0 done, 2 bad arguments or a folder without annotated photos, 3 the model\n"
    "  file cannot be used, 4 OUT cannot be written.\n";

// Procrustes mean of the shapes, centred, scaled to the given outer-eye-corner distance.
cv::Mat meanShape(const std::vector<AnnotatedFace>& faces, double eyeDistance)
{
    // The first face sets the point count for all of them, so the list must not be empty and the
    // shapes must be of equal size. Points 36 and 45 have to exist, as they set the scale.
    const int n = faces[0].shape.rows / 2;
    cv::Mat mean = faces[0].shape.clone();
    // Works in place: moves the centroid to the origin, then scales about it. With an eye distance
    // of 125 and a target of 50 the factor is 0.4.
    auto normalise = [&](cv::Mat& s) {
        double cx = 0, cy = 0;
        for (int i = 0; i < n; ++i) {
            cx += s.at<double>(i);
            cy += s.at<double>(n + i);
        }
        cx /= n;
        cy /= n;
        for (int i = 0; i < n; ++i) {
            s.at<double>(i) -= cx;
            s.at<double>(n + i) -= cy;
        }
        const double e = std::hypot(s.at<double>(36) - s.at<double>(45), s.at<double>(n + 36) - s.at<double>(n + 45));
        s *= eyeDistance / e;
    };
    normalise(mean);
    // The first face is only the starting reference; each round aligns every face to the current
    // mean and averages again, which weakens the influence of that first choice.
    for (int iteration = 0; iteration < 5; ++iteration) {
        cv::Mat sum = cv::Mat::zeros(2 * n, 1, CV_64F);
        for (const AnnotatedFace& f : faces) {
            // Each round starts from the face's original shape, so alignments do not pile up from
            // round to round.
            cv::Mat aligned = f.shape.clone();
            transformShape(aligned, estimateSimilarity(f.shape, mean));
            sum += aligned;
        }
        mean = sum / static_cast<double>(faces.size());
        // Averaging shapes that differ pulls the points together a little; without this step the
        // size would drift from the requested eye distance.
        normalise(mean);
    }
    return mean;
}

// "0,1,2" gives {0, 1, 2}. An item that is not a number becomes 0, as atoi returns it, and an
// empty text gives an empty list.
std::vector<int> parseList(const std::string& text)
{
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        values.push_back(std::atoi(item.c_str()));
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> folders;
    std::string modelIn, modelOut;
    double eyes = 50.0, offset = 3.0;
    int views = 1, maxFaces = 0;
    bool onTraining = false;
    double offsetRelative = 0.0; // start offset as a share of the reference eye distance
    PatchTrainingOptions options;
    AugmentOptions augment;
    // Help is looked for in a pass of its own, so it works at any position and before any other
    // option is judged.
    for (int k = 1; k < argc; ++k)
        if (std::string(argv[k]) == "--help" || std::string(argv[k]) == "-h") {
            std::cout << kUsage;
            return 0;
        }
    // Arguments are read in pairs, so every option here needs a value; that is why switches such
    // as --mirror take 0 or 1. A new option without a value would shift all pairs after it.
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string key = argv[k], value = argv[k + 1];
        // Only --faces adds up when repeated; for the other options the last value counts.
        if (key == "--faces") folders.push_back(value);
        else if (key == "--model") modelIn = value;
        else if (key == "--out") modelOut = value;
        else if (key == "--threads") options.threads = std::atoi(value.c_str());
        else if (key == "--eyes") eyes = std::atof(value.c_str());
        else if (key == "--patch") options.patchSize = std::atoi(value.c_str());
        else if (key == "--search") options.searchSize = std::atoi(value.c_str());
        else if (key == "--types") options.featureTypes = parseList(value);
        else if (key == "--views") views = std::atoi(value.c_str());
        else if (key == "--faces-max") maxFaces = std::atoi(value.c_str());
        else if (key == "--seed") options.seed = static_cast<unsigned>(std::atoi(value.c_str()));
        else if (key == "--offset") offset = std::atof(value.c_str());
        else if (key == "--jitter") options.jitteredCopies = std::atoi(value.c_str());
        else if (key == "--negatives") options.negativesPerSample = std::atoi(value.c_str());
        else if (key == "--min-offset") options.negativeMinOffset = std::atoi(value.c_str());
        else if (key == "--max-offset") options.negativeMaxOffset = std::atoi(value.c_str());
        else if (key == "--lambda") options.regularisation = std::atof(value.c_str());
        else if (key == "--calibrate-every") options.calibrationEvery = std::atoi(value.c_str());
        else if (key == "--on-training") onTraining = std::atoi(value.c_str()) != 0;
        else if (key == "--classifier") options.classifier = std::atoi(value.c_str());
        else if (key == "--sigma") options.targetSigma = std::atof(value.c_str());
        else if (key == "--sharpness") options.sharpness = std::atof(value.c_str());
        else if (key == "--offset-rel") offsetRelative = std::atof(value.c_str());
        else if (key == "--joint-training") options.jointTraining = std::atoi(value.c_str()) != 0;
        else if (key == "--joint-calibration") options.jointCalibration = std::atoi(value.c_str()) != 0;
        else if (key == "--mirror") options.addMirrored = std::atoi(value.c_str()) != 0;
        else if (key == "--scale-jitter") options.scaleJitter = std::atof(value.c_str());
        else if (key == "--rotation-jitter") options.rotationJitter = std::atof(value.c_str());
        else if (key == "--copies") augment.copies = std::atoi(value.c_str());
        else if (key == "--aug-rotation") augment.rotation = std::atof(value.c_str());
        else if (key == "--aug-scale") augment.scale = std::atof(value.c_str());
        else if (key == "--aug-gain") augment.gain = std::atof(value.c_str());
        else if (key == "--aug-bias") augment.bias = std::atof(value.c_str());
        else if (key == "--aug-blur") augment.blur = std::atof(value.c_str());
        else if (key == "--aug-noise") augment.noise = std::atof(value.c_str());
        else {
            // An unknown key ends the run before any photo is loaded.
            std::cerr << "lindquaver-patchbench: unknown option " << key << "\n" << kUsage;
            return 2;
        }
    }
    if (folders.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::vector<AnnotatedFace> training, validation;
    if (!loadSplitFolders(folders, "lindquaver-patchbench", training, validation))
        return 2;
    // Keeps the first faces in loading order. The validation split stays whole, so runs with
    // different --faces-max are measured on the same faces.
    if (maxFaces > 0 && static_cast<int>(training.size()) > maxFaces)
        training.resize(maxFaces);
    std::cout << training.size() << " training, " << validation.size() << " validation faces\n";
    // With --model the program retrains, writes and ends inside this block; the localisation
    // measurement below and its options, such as --offset and --views, play no part.
    if (!modelIn.empty()) {
        // Retrain the experts of an existing model with its own reference
        // shape, views and visibility, and write the model with them.
        LandmarkTracker tracker;
        try {
            tracker.load(modelIn);
        } catch (const ModelError&) {
            std::cerr << "lindquaver-patchbench: cannot use the model file " << modelIn << "\n";
            return 3;
        }
        LandmarkFitter& fitter = tracker.fitter;
        std::vector<AnnotatedFace> faces;
        std::vector<int> faceView;
        // Mirror images go in before the altered copies are made, so they are altered too. With
        // 100 training faces and --copies 2 the list holds 200 faces and mirrors plus 400 copies,
        // 600 in all.
        for (const AnnotatedFace& f : training) {
            faces.push_back(f);
            faces.push_back(mirrorFace(f));
        }
        // One --seed serves both the alterations and the training options.
        augment.seed = options.seed;
        const std::vector<AnnotatedFace> copies = augmentFaces(faces, augment);
        faces.insert(faces.end(), copies.begin(), copies.end());
        for (const AnnotatedFace& g : faces) {
            // selectView takes no arguments and works from the fitter's own state, so the pose
            // must be estimated into the fitter's parameters just before it. faceView[i] belongs
            // to faces[i], which the trainer relies on.
            fitter.shapeModel.estimateParameters(g.shape, fitter.localParams, fitter.globalParams);
            faceView.push_back(fitter.selectView());
        }
        std::cout << faces.size() << " faces with the mirror images and " << copies.size() << " altered copies\n";
        // The mirror images are already in the list; left on, this option would ask the trainer
        // for them a second time.
        options.addMirrored = false;
        const auto start = std::chrono::steady_clock::now();
        // visibility has one entry per view of the model, so its size is the number of views.
        // Reference shape and visibility are the model's own, which keeps the new experts matched
        // to the rest of it.
        fitter.patchExperts = trainPatchExperts(faces, faceView, static_cast<int>(fitter.visibility.size()),
                                                fitter.referenceShape, fitter.visibility, options, std::cerr);
        std::cout << "trained in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s\n";
        std::ofstream out(modelOut);
        if (!out) {
            std::cerr << "lindquaver-patchbench: cannot write " << modelOut << "\n";
            return 4;
        }
        IO::prepareOutput(out);
        tracker.writeSection(out);
        // The stream's state after the last write decides the exit code, so a write that failed in
        // the section ends with 4.
        return out ? 0 : 4;
    }
    // Built from the training faces alone, so the validation faces have no influence on the shape
    // they are measured with. --eyes sets its size in pixels.
    const cv::Mat reference = meanShape(training, eyes);
    // A relative offset replaces --offset: 0.06 with --eyes 50 gives 3 pixels. It keeps the starts
    // equally hard when the reference size changes.
    if (offsetRelative > 0)
        offset = offsetRelative * eyes;

    // Views by a 2D yaw proxy: where the nose tip sits between the outer eye corners.
    const int n = reference.rows / 2;
    // r is the nose tip's place between the eye corners, 0 at point 36 and 1 at point 45. With
    // corners at x = 100 and 200, a nose at 130 gives 0.3 and view 0, at 150 view 1, at 170 view
    // 2. Being a ratio, it does not depend on the face's size or position.
    auto viewOf = [&](const AnnotatedFace& f) {
        if (views <= 1)
            return 0;
        const double x36 = f.shape.at<double>(36), x45 = f.shape.at<double>(45), x30 = f.shape.at<double>(30);
        const double r = (x30 - x36) / (x45 - x36);
        return r < 0.38 ? 0 : (r > 0.62 ? 2 : 1);
    };
    std::vector<int> trainingView, validationView;
    for (const AnnotatedFace& f : training) trainingView.push_back(viewOf(f));
    for (const AnnotatedFace& f : validation) validationView.push_back(viewOf(f));
    // All landmarks count as visible in every view. The vector's elements are copies of one
    // cv::Mat and share its data, so writing to one view's matrix would change the others too.
    std::vector<cv::Mat> visibility(views, cv::Mat::ones(n, 1, CV_32S));

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<MultiPatch>> experts =
        trainPatchExperts(training, trainingView, views, reference, visibility, options, std::cerr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Faces and their view list must be switched together, since they are matched by index. On the
    // training faces the figures show how well the experts fit what they have seen; the gap to the
    // validation figures shows how well they generalise.
    const PatchLocalisation result = measurePatchLocalisation(
        experts, onTraining ? training : validation, onTraining ? trainingView : validationView, reference, visibility, options.searchSize, offset, 7);
    // Errors come in reference pixels, which mean more or less with --eyes. Divided by the eye
    // distance they can be compared between sizes: 2 pixels at a distance of 50 are 0.04.
    const double e = result.referenceEyeDistance;
    std::cout << "eyes " << eyes << " patch " << options.patchSize << " search " << options.searchSize
              << " types";
    for (int t : options.featureTypes) std::cout << " " << t;
    std::cout << " | train " << seconds << " s | validation samples " << result.samples
              << " | start " << result.startError / e << " peak " << result.peakError / e
              << " meanshift " << result.meanShiftError / e << " (x eye distance; px: "
              << result.startError << " " << result.peakError << " " << result.meanShiftError << ")\n";
    // Mean errors by face part (reference pixels).
    const int groups[][2] = {{0, 17}, {17, 27}, {27, 36}, {36, 48}, {48, 68}};
    // The names follow the order of groups, whose ranges leave out their end: the jaw is 0 to 16.
    // A part added to one array needs its entry in the other and a higher loop limit.
    const char* names[] = {"jaw", "brows", "nose", "eyes", "mouth"};
    std::cout << "  peak/meanshift px by part:";
    for (int g = 0; g < 5; ++g) {
        double peak = 0, shift = 0;
        for (int i = groups[g][0]; i < groups[g][1]; ++i) {
            peak += result.landmarkPeakError[i];
            shift += result.landmarkMeanShiftError[i];
        }
        // The sums are divided by the number of landmarks in the part, 17 for the jaw and 9 for
        // the nose, so parts of different size can be compared.
        const int count = groups[g][1] - groups[g][0];
        std::cout << " " << names[g] << " " << peak / count << "/" << shift / count;
    }
    std::cout << "\n";
    return 0;
}
