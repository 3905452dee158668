// lindquaver-dlibtrain: dlib's regression-tree shape predictor trained with
// dlib's default trainer settings on exactly our training split, then
// measured on our validation split. It is the peer our shape refiner is held
// to: same faces, same mirror images, the method's own defaults.
//
// Face boxes: dlib's HOG detector (by default on the photo doubled once, as
// in dlib's examples; the largest box that covers the annotated face's centre; a
// training face without one is left out), or, with --boxes fit, the bounding
// box of our tracker's fit (the third frame of the photo shown as a still).
// Validation counts a face without a box as error 1.0 in the all-faces
// figures; mean and median are also given over the faces with a box.

#include "FaceData.h"
#include "track/FrameTracker.h"
#include "Metrics.h"
#include "ModelError.h"
#include "Parallel.h"
#include "StillTracking.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Checks the options and the output path, and with --boxes fit the tracker model, before any photo
// is loaded, then reads a predictor or trains one, and measures it on the validation faces.
// faceBoxes supplies the boxes for both training and measurement, so the predictor is tested on
// the same kind of box it learned from. An empty rectangle means "no box" throughout: training
// drops the face, validation scores it 1.0. Landmarks travel as one 2n x 1 CV_64F column, first
// all x and then all y, and are turned into dlib points only at the calls into dlib.
const char* const kUsage =
    "usage: lindquaver-dlibtrain --faces DIR [--faces DIR ...] [--out FILE.dat] [--predictor FILE.dat]\n"
    "           [--boxes detector|fit] [--model FILE] [--upsample N] [--threads N]\n"
    "  Trains dlib::shape_predictor_trainer with its default settings on the training split\n"
    "  (every fifth face of each folder is held out) and the mirror images, writes the\n"
    "  predictor to --out, and measures it on the validation split from the same kind of\n"
    "  box. --predictor FILE skips the training and measures that predictor instead.\n"
    "  --boxes detector  dlib's HOG detector box (default), on the photo doubled\n"
    "                    --upsample times (1)\n"
    "  --boxes fit       the bounding box of our tracker's fit (--model, default\n"
    "                    lib/face2.tracker.data)\n"
    "  --threads N       worker threads (8)\n"
    "  Exit codes: 0 done, 1 bad arguments, 2 a folder without annotated photos, 3 the model\n"
    "  (--model) or the predictor (--predictor) cannot be read, 4 --out cannot be written.\n";

const double kThreshold = 0.08;

// Whether the predictor can be written to `path` (checked before hours of
// training): its folder is writable and the file, where it exists, too.
bool writablePath(const std::string& path)
{
    // A bare name such as "p.dat" has an empty parent path, which stands for the current folder.
    // Creating a file needs both write and search permission on its folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0)
        return false;
    // With an error code, exists() reports a failure by returning false instead of throwing; a
    // file that does not exist yet passes on the folder check alone.
    std::error_code error;
    return !std::filesystem::exists(path, error) || access(path.c_str(), W_OK) == 0;
}

// The box of the fit is that of the fitter alone, not of a refined shape.
TrackingSettings fitOnly()
{
    TrackingSettings settings;
    settings.refine = false;
    return settings;
}

// dlib rectangles include their right and bottom edges, hence the - 1: x = 10 with width 5 becomes
// 10..14, which dlib again counts as 5 wide.
dlib::rectangle toDlib(const cv::Rect& r) { return dlib::rectangle(r.x, r.y, r.x + r.width - 1, r.y + r.height - 1); }

// Bounding box of a shape column, rounded to whole pixels. Width and height are at least 1, so a
// found shape never yields the zero area that callers read as "no box". The values must be finite,
// which faceBoxes checks first.
cv::Rect shapeBox(const cv::Mat& shape)
{
    const int n = shape.rows / 2;
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(shape.rowRange(0, n), &minX, &maxX);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &minY, &maxY);
    return cv::Rect(cvRound(minX), cvRound(minY), std::max(1, cvRound(maxX - minX)), std::max(1, cvRound(maxY - minY)));
}

// The largest HOG box that contains the annotated face's centre; or, without
// an annotation, the largest box. Empty when there is none.
cv::Rect detectorBox(dlib::frontal_face_detector& detector, const cv::Mat& grey, const cv::Mat& annotation,
                     int upsample)
{
    // Works on a copy, because pyramid_up enlarges the image in place.
    dlib::array2d<unsigned char> image;
    dlib::assign_image(image, dlib::cv_image<unsigned char>(grey));
    // Tracks the total enlargement so that boxes can be brought back to the photo's pixels: with
    // upsample 2 it ends at 4, and a left edge of 202 becomes 50 (50.5 cut off).
    double factor = 1.0;
    for (int k = 0; k < upsample; ++k) {
        dlib::pyramid_up(image);
        factor *= 2.0;
    }
    const std::vector<dlib::rectangle> found = detector(image);
    // The centre is the mean of all landmarks, not the middle of their bounding box. Without an
    // annotation it stays unused.
    cv::Point2d centre(0, 0);
    if (!annotation.empty()) {
        const int n = annotation.rows / 2;
        centre = cv::Point2d(cv::mean(annotation.rowRange(0, n))[0], cv::mean(annotation.rowRange(n, 2 * n))[0]);
    }
    cv::Rect best;
    for (const dlib::rectangle& d : found) {
        const cv::Rect r(static_cast<int>(d.left() / factor), static_cast<int>(d.top() / factor),
                         static_cast<int>(d.width() / factor), static_cast<int>(d.height() / factor));
        if (!annotation.empty() && !r.contains(cv::Point(cvRound(centre.x), cvRound(centre.y))))
            continue;
        // Starts from an empty rectangle and compares strictly, so the first of equally large
        // boxes wins and the result stays empty when no box qualifies.
        if (r.area() > best.area())
            best = r;
    }
    return best;
}

// Returns the predicted points in the same column layout as the annotations, so the two can be
// compared entry by entry. dlib's points are integral, so predictions are whole pixels.
cv::Mat predictShape(const dlib::shape_predictor& predictor, const cv::Mat& grey, const cv::Rect& box)
{
    const dlib::full_object_detection d = predictor(dlib::cv_image<unsigned char>(grey), toDlib(box));
    const int n = static_cast<int>(d.num_parts());
    cv::Mat shape(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = static_cast<double>(d.part(i).x());
        shape.at<double>(n + i) = static_cast<double>(d.part(i).y());
    }
    return shape;
}

// Boxes of every face: dlib's detector or our fit's bounding box.
std::vector<cv::Rect> faceBoxes(const std::vector<AnnotatedFace>& faces, bool fitBoxes, const std::string& model,
                                bool useAnnotation, int upsample, int threads)
{
    // Every box starts empty, and a face for which nothing is found keeps that value. Each task
    // writes only the slot of its own face, so the workers need no lock and the order matches
    // `faces`.
    std::vector<cv::Rect> boxes(faces.size());
    const int workers = workerCount(threads);
    // One tracker or detector per worker, since both are used through non-const references and
    // must not be shared between threads. Only the list for the chosen kind of box is filled.
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    std::vector<dlib::frontal_face_detector> detectors;
    for (int w = 0; w < workers; ++w) {
        if (fitBoxes)
            trackers.push_back(std::make_unique<FrameTracker>(model, fitOnly()));
        else
            detectors.push_back(dlib::get_frontal_face_detector());
    }
    parallelFor(static_cast<int>(faces.size()), workers, [&](int k, int worker) {
        const AnnotatedFace& face = faces[static_cast<size_t>(k)];
        if (fitBoxes) {
            const std::vector<StillFrame> frames = trackStill(*trackers[static_cast<size_t>(worker)], face.grey);
            // Only the last frame of the still counts. The range check keeps NaN and infinite
            // coordinates away from the rounding in shapeBox.
            if (frames.back().result.faceFound && cv::checkRange(frames.back().shape))
                boxes[static_cast<size_t>(k)] = shapeBox(frames.back().shape);
        } else {
            boxes[static_cast<size_t>(k)] =
                detectorBox(detectors[static_cast<size_t>(worker)], face.grey, useAnnotation ? face.shape : cv::Mat(),
                            upsample);
        }
    });
    return boxes;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> folders;
    std::string out, predictorPath, boxes = "detector", model = "lib/face2.tracker.data";
    int threads = 8, upsample = 1;
    // Options come in pairs of name and value; help is tested first because it is the only option
    // without a value.
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "-h" || key == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (k + 1 >= argc) {
            std::cerr << "lindquaver-dlibtrain: " << key << " needs a value\n" << kUsage;
            return 1;
        }
        const std::string value = argv[++k];
        // A --boxes or --upsample value outside its list fails the whole condition and ends in the
        // bad-option branch. For --threads, text that is not a number reads as 0 and is raised to
        // 1.
        if (key == "--faces")
            folders.push_back(value);
        else if (key == "--out")
            out = value;
        else if (key == "--predictor")
            predictorPath = value;
        else if (key == "--boxes" && (value == "detector" || value == "fit"))
            boxes = value;
        else if (key == "--model")
            model = value;
        else if (key == "--upsample" && (value == "0" || value == "1" || value == "2"))
            upsample = value[0] - '0';
        else if (key == "--threads")
            threads = std::max(1, std::atoi(value.c_str()));
        else {
            std::cerr << "lindquaver-dlibtrain: bad option " << key << " " << value << "\n" << kUsage;
            return 1;
        }
    }
    // Either --out or --predictor is required. When both are given the predictor is read and --out
    // is not written.
    if (folders.empty() || (out.empty() && predictorPath.empty())) {
        std::cerr << kUsage;
        return 1;
    }
    if (predictorPath.empty() && !writablePath(out)) {
        std::cerr << "lindquaver-dlibtrain: cannot write " << out << "\n";
        return 4;
    }
    const bool fitBoxes = boxes == "fit";
    // Builds a tracker only to learn whether the model loads. The trackers in faceBoxes are built
    // without a handler, so a bad model has to end the run here.
    if (fitBoxes) {
        try {
            FrameTracker probe(model);
        } catch (const ModelError&) {
            std::cerr << "lindquaver-dlibtrain: cannot use the model file " << model << "\n";
            return 3;
        }
    }
    std::vector<AnnotatedFace> training, validation;
    if (!loadSplitFolders(folders, "lindquaver-dlibtrain", training, validation))
        return 2;

    dlib::shape_predictor predictor;
    if (!predictorPath.empty()) {
        try {
            dlib::deserialize(predictorPath) >> predictor;
        } catch (const std::exception& e) {
            std::cerr << "lindquaver-dlibtrain: cannot read " << predictorPath << ": " << e.what() << "\n";
            return 3;
        }
    } else {
        // Each training face is followed by its mirror image, so 1000 faces give 2000 entries.
        // Boxes are searched for in both separately, and one may be found without the other.
        std::vector<AnnotatedFace> faces;
        for (const AnnotatedFace& f : training) {
            faces.push_back(f);
            faces.push_back(mirrorFace(f));
        }
        // Both printed times count from here, so the "trained in" figure includes finding the
        // boxes.
        const auto start = std::chrono::steady_clock::now();
        const std::vector<cv::Rect> trainingBoxes = faceBoxes(faces, fitBoxes, model, true, upsample, threads);
        // images[i] and objects[i] belong together and the trainer needs equally many of each, so
        // a face without a box is left out of both.
        dlib::array<dlib::array2d<unsigned char>> images;
        std::vector<std::vector<dlib::full_object_detection>> objects;
        for (size_t k = 0; k < faces.size(); ++k) {
            if (trainingBoxes[k].area() == 0)
                continue;
            const int n = faces[k].shape.rows / 2;
            std::vector<dlib::point> parts;
            // dlib::point holds integers, so the annotated landmarks are rounded to whole pixels
            // for training.
            for (int i = 0; i < n; ++i)
                parts.emplace_back(cvRound(faces[k].shape.at<double>(i)), cvRound(faces[k].shape.at<double>(n + i)));
            // An array2d cannot be copied, so an empty one is appended and then filled in place.
            images.push_back(dlib::array2d<unsigned char>());
            dlib::assign_image(images.back(), dlib::cv_image<unsigned char>(faces[k].grey));
            // The inner list holds the objects of one image, here exactly one face.
            objects.push_back({dlib::full_object_detection(toDlib(trainingBoxes[k]), parts)});
        }
        std::cout << faces.size() << " training faces with mirror images, " << objects.size() << " with a " << boxes
                  << " box (" << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s)" << std::endl;
        dlib::shape_predictor_trainer trainer; // dlib's defaults throughout
        trainer.set_num_threads(static_cast<unsigned long>(threads));
        trainer.be_verbose();
        predictor = trainer.train(images, objects);
        // The early path check cannot foresee what changes during training, so a failure to write
        // is handled here again with the same exit code.
        try {
            dlib::serialize(out) << predictor;
        } catch (const std::exception& e) {
            std::cerr << "lindquaver-dlibtrain: cannot write " << out << ": " << e.what() << "\n";
            return 4;
        }
        std::cout << "trained in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << " s, wrote " << out << std::endl;
    }

    // The annotation is withheld here: the detector's largest box is taken even if it lies on
    // another face, and the resulting error counts in both summaries.
    const std::vector<cv::Rect> validationBoxes = faceBoxes(validation, fitBoxes, model, false, upsample, threads);
    // `all` gets one entry per validation face, `found` and `points` only those with a box. With
    // nine faces at 0.04 and one without a box, the mean is 13.6% over all and 4% over the found
    // ones.
    std::vector<double> all, found;
    std::vector<std::vector<double>> points;
    for (size_t k = 0; k < validation.size(); ++k) {
        if (validationBoxes[k].area() == 0) {
            all.push_back(1.0);
            continue;
        }
        const cv::Mat shape = predictShape(predictor, validation[k].grey, validationBoxes[k]);
        const double e = normalisedMeanError(shape, validation[k].shape);
        all.push_back(e);
        found.push_back(e);
        points.push_back(normalisedPointErrors(shape, validation[k].shape));
    }
    const ErrorSummary a = summariseErrors(all, kThreshold), f = summariseErrors(found, kThreshold);
    std::printf("validation, %s boxes: %d faces, %d with a box; all: mean %.2f%% median %.2f%% failures %.1f%% "
                "AUC@0.08 %.3f; with a box: mean %.2f%% median %.2f%% |",
                boxes.c_str(), a.count, f.count, 100 * a.mean, 100 * a.median, 100 * a.failureRate, a.auc,
                100 * f.mean, 100 * f.median);
    // Averages each part over its points in all faces with a box. The range excludes part.last,
    // and the size test keeps a predictor with fewer points from being read past its end.
    for (const FacePart& part : faceParts68()) {
        double sum = 0.0;
        int count = 0;
        for (const std::vector<double>& p : points)
            for (int i = part.first; i < part.last && i < static_cast<int>(p.size()); ++i) {
                sum += p[static_cast<size_t>(i)];
                ++count;
            }
        // With no point counted, for instance when no face had a box, 0.00% is printed instead of
        // dividing by zero.
        std::printf(" %s %.2f%%", part.name, count ? 100 * sum / count : 0.0);
    }
    std::printf("\n");
    return 0;
}
