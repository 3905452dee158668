/*
 * Turns annotated faces into training samples for the refiner. A model's text is rebuilt into one
 * FrameTracker per worker, and these fit the faces from perturbed starts, either with the model as
 * it is or, fold by fold, with patch experts trained without the fold's faces. refinerSamples
 * drops missing and distant fits, then lends the errors of the others between faces. Augmented
 * copies must be appended before the fitting, because fits, groups and faces are matched by index
 * alone.
 */
#include "refine/RefinerStarts.h"

#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "track/FrameTracker.h"
#include "track/LandmarkTracker.h"
#include "FacePoses.h"
#include "Parallel.h"
#include "model/ShapeModelBuilder.h"
#include "StillTracking.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <locale>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>

namespace {

// The frame policy on a model file's text, fitting without refinement: the
// starts are what the fitter alone gives.
std::unique_ptr<FrameTracker> trackerFromText(const std::string& text)
{
    std::istringstream in(text);
    // The classic locale makes the numbers parse with a decimal point whatever the global locale
    // is.
    in.imbue(std::locale::classic());
    TrackingSettings settings;
    settings.refine = false;
    auto tracker = std::make_unique<FrameTracker>(settings);
    tracker->tracker().readSection(in);
    tracker->restart();
    return tracker;
}

// Inverse of trackerFromText: it lets a model changed in memory be handed to fitterShapes, which
// builds its trackers from text.
std::string trackerText(const LandmarkTracker& tracker)
{
    std::ostringstream out;
    IO::prepareOutput(out);
    tracker.writeSection(out);
    return out.str();
}

// Turns `shape` by the similarity (scale, angle) about its centre and shifts it.
void perturbShape(cv::Mat& shape, double scale, double angle, double dx, double dy)
{
    const int n = shape.rows / 2;
    const double cx = cv::mean(shape.rowRange(0, n))[0], cy = cv::mean(shape.rowRange(n, 2 * n))[0];
    Similarity s;
    s.a = scale * std::cos(angle);
    s.b = scale * std::sin(angle);
    // The shift is chosen so that the centre maps to itself plus (dx, dy). With centre x 100,
    // scale 1.1 and angle 0, a is 1.1 and tx is 100 - 110 + dx = -10 + dx, so x = 100 lands on 100
    // + dx.
    s.tx = cx - (s.a * cx - s.b * cy) + dx;
    s.ty = cy - (s.b * cx + s.a * cy) + dy;
    transformShape(shape, s);
}

} // namespace

std::vector<cv::Mat> fitterShapes(const std::string& modelText, const std::vector<const AnnotatedFace*>& faces,
                                  const FitStartOptions& options)
{
    const int perFace = std::max(1, options.startsPerFace);
    const int count = static_cast<int>(faces.size());
    // No more workers than faces, since each one costs a whole tracker parsed from the text; the
    // inner maximum keeps the count valid for an empty face list.
    const int workers = std::min(workerCount(options.threads), std::max(count, 1));
    std::vector<std::unique_ptr<FrameTracker>> trackers;
    for (int w = 0; w < workers; ++w)
        trackers.push_back(trackerFromText(modelText));
    // Sized up front so that each task writes only its own slots and needs no lock: with 6 starts
    // per face, start 1 of face 2 goes to slot 13.
    std::vector<cv::Mat> shapes(static_cast<size_t>(count) * perFace);
    parallelFor(count, workers, [&](int k, int worker) {
        FrameTracker& tracker = *trackers[static_cast<size_t>(worker)];
        const AnnotatedFace& face = *faces[static_cast<size_t>(k)];
        // Seeded by the face's index and not by the worker, so the perturbations do not depend on
        // the number of threads or on which of them takes the face.
        std::mt19937 rng(options.seed * 2654435761u + 97u * static_cast<unsigned>(k));
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        const cv::Mat placed = annotationStart(tracker.tracker(), face);
        // Makes the shift relative to the face: with shift 0.15 and a size of 80 pixels, a start
        // moves by up to 12 pixels along each axis.
        const double size = fitErrorScale(face);
        for (int s = 0; s < perFace; ++s) {
            // perturbShape works in place, so each start needs its own copy; otherwise the
            // perturbations would add up from one start to the next.
            cv::Mat start = placed.clone();
            if (s > 0)
                perturbShape(start, 1.0 + options.scale * unit(rng), options.rotation * unit(rng),
                             options.shift * size * unit(rng), options.shift * size * unit(rng));
            // At least one frame is asked for because the last one's shape is read below.
            const std::vector<StillFrame> frames = trackStill(tracker, face.grey, std::max(1, options.frames), start);
            shapes[static_cast<size_t>(k) * perFace + s] = frames.back().shape.clone();
        }
    });
    return shapes;
}

std::vector<cv::Mat> outOfFoldFitterShapes(const std::string& modelText, const std::vector<AnnotatedFace>& faces,
                                           const std::vector<int>& group, int folds,
                                           const PatchTrainingOptions& patchOptions,
                                           const FitStartOptions& options, std::ostream& progress)
{
    const int perFace = std::max(1, options.startsPerFace);
    std::vector<cv::Mat> shapes(faces.size() * perFace);
    const std::unique_ptr<FrameTracker> base = trackerFromText(modelText);
    LandmarkFitter& fitter = base->tracker().fitter;
    std::vector<int> views(faces.size());
    for (size_t k = 0; k < faces.size(); ++k) {
        // The parameters are written into the fitter itself first, because selectView takes no
        // pose as an argument. The views come from the annotations with the full model and are
        // shared by all the folds.
        fitter.shapeModel.estimateParameters(faces[k].shape, fitter.localParams, fitter.globalParams);
        views[k] = fitter.selectView();
    }
    // Faces of one group share a fold: with 5 folds, group 7 goes to fold 2 together with its
    // mirror image. Without this, the experts would have trained on a near copy of a held-out
    // face. With no groups given, the face index takes their place.
    const auto foldOf = [&](size_t k) { return (group.empty() ? static_cast<int>(k) : group[k]) % folds; };
    for (int fold = 0; fold < folds; ++fold) {
        // The view -1 marks the faces held out of this fold's training; the list keeps one entry
        // per face so that it stays aligned with `faces`.
        std::vector<int> faceView(faces.size(), -1);
        std::vector<const AnnotatedFace*> heldOut;
        std::vector<size_t> heldIndex;
        for (size_t k = 0; k < faces.size(); ++k) {
            if (foldOf(k) == fold) {
                heldOut.push_back(&faces[k]);
                heldIndex.push_back(k);
            } else {
                faceView[k] = views[k];
            }
        }
        PatchTrainingOptions foldOptions = patchOptions;
        // The caller's faces already include their mirror images (see buildModelRefiner), so they
        // are not to be added a second time.
        foldOptions.addMirrored = false;
        foldOptions.seed = patchOptions.seed + 17u * static_cast<unsigned>(fold);
        std::ostringstream quiet;
        // A fresh copy of the model for each fold, in which only the patch experts are replaced;
        // the shape model, views and visibility stay those of the full model.
        std::unique_ptr<FrameTracker> model = trackerFromText(modelText);
        model->tracker().fitter.patchExperts =
            trainPatchExperts(faces, faceView, static_cast<int>(fitter.visibility.size()), fitter.referenceShape,
                              fitter.visibility, foldOptions, quiet);
        FitStartOptions foldStarts = options;
        foldStarts.seed = options.seed + 1000u * static_cast<unsigned>(fold);
        const std::vector<cv::Mat> fitted = fitterShapes(trackerText(model->tracker()), heldOut, foldStarts);
        // Results are in held-out order, so heldIndex takes them back to face order. Each face is
        // in one fold, so after the last fold every slot has been written once.
        for (size_t h = 0; h < heldIndex.size(); ++h)
            for (int s = 0; s < perFace; ++s)
                shapes[heldIndex[h] * perFace + s] = fitted[h * perFace + s];
        progress << "  fold " << fold + 1 << " of " << folds << ": " << heldOut.size() << " faces fitted" << std::endl;
    }
    return shapes;
}

cv::Rect shapeBox(const cv::Mat& shape, cv::Size size)
{
    const int n = shape.rows / 2;
    double x0, x1, y0, y1;
    cv::minMaxLoc(shape.rowRange(0, n), &x0, &x1);
    cv::minMaxLoc(shape.rowRange(n, 2 * n), &y0, &y1);
    // Rounded outwards, and the second corner is exclusive: x from 10.3 to 20.6 gives columns 10
    // to 20, a width of 11.
    const cv::Rect box(cv::Point(static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0))),
                       cv::Point(static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))));
    // A shape wholly outside the picture gives an empty rectangle, which occludeFace answers with
    // an empty mask.
    return box & cv::Rect(cv::Point(0, 0), size);
}

cv::Mat occludeFace(cv::Mat& grey, const cv::Mat& shape, const cv::Mat& texture, const cv::Rect& textureFace,
                    double minShare, double maxShare, unsigned seed)
{
    cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
    const cv::Rect box = shapeBox(shape, grey.size());
    if (box.width < 4 || box.height < 4)
        return mask;
    std::mt19937 rng(seed * 2654435761u + 374761393u);
    std::uniform_real_distribution<double> positive(0.0, 1.0);
    const double share = minShare + (maxShare - minShare) * positive(rng);
    // Uniform in the logarithm, so tall and wide are equally likely: draws of 0, 0.5 and 1 give
    // 0.5, 1 and 2.
    const double aspect = std::exp(std::log(2.0) * (2.0 * positive(rng) - 1.0)); // width / height
    const bool ellipse = positive(rng) < 0.5;
    // An ellipse covers pi/4 of its bounding rectangle.
    const double area = share * box.area() / (ellipse ? CV_PI / 4 : 1.0);
    // Solves w * h = area and w / h = aspect. Where a side exceeds the box, the steps below cut it
    // and lengthen the other, giving up the aspect to keep the area: in a box 40 wide and 100
    // high, area 1400 at aspect 2 wants a width of 52.9 and becomes 40 x 35.
    double w = std::sqrt(area * aspect), h = area / w;
    if (w > box.width) {
        w = box.width;
        h = area / w;
    }
    if (h > box.height) {
        h = box.height;
        w = std::min<double>(box.width, area / h);
    }
    // Rounding cannot push a side past the box, whose sides are whole numbers; the minimum of 1
    // keeps the patch from being empty.
    const int width = std::max(1, static_cast<int>(std::lround(w))), height = std::max(1, static_cast<int>(std::lround(h)));
    // Place: the outer thirds across are four times as likely per unit of
    // width as the middle one, the lower half twice as likely as the upper.
    const double side = positive(rng), lower = positive(rng), along = positive(rng), down = positive(rng);
    // Two thirds of the draws go to the outer thirds and one third is spread evenly, so each outer
    // third gets 1/3 + 1/9 = 4/9 and the middle one 1/9.
    const double u = side < 2.0 / 3.0 ? (along < 0.5 ? along * 2.0 / 3.0 : 1.0 - (along - 0.5) * 2.0 / 3.0) : along;
    const double v = lower < 2.0 / 3.0 ? 0.5 + 0.5 * down : 0.5 * down;
    // u is a share of the free travel and not of the box, so 0 puts the cover at the left edge and
    // 1 at the right edge, inside in both cases.
    const int x = box.x + static_cast<int>(std::lround(u * (box.width - width)));
    const int y = box.y + static_cast<int>(std::lround(v * (box.height - height)));
    const cv::Rect cover(x, y, width, height); // inside the box: width <= box.width, height <= box.height
    if (ellipse) // drawn in its own rectangle: the rasterised rim may reach a pixel further
        cv::ellipse(mask(cover), cv::Point(width / 2, height / 2), cv::Size(width / 2, height / 2), 0.0, 0.0, 360.0,
                    cv::Scalar(255), cv::FILLED);
    else
        mask(cover).setTo(255);
    cv::Mat fill;
    if (positive(rng) < 0.5 && !texture.empty()) {
        // A piece of the other picture that does not overlap its face.
        for (int attempt = 0; attempt < 20 && fill.empty(); ++attempt) {
            // No attempt can succeed in a picture that is not larger than the cover in both
            // directions; `fill` then stays empty and the grey level is used.
            if (texture.cols <= width || texture.rows <= height)
                break;
            const int tx = static_cast<int>(positive(rng) * (texture.cols - width));
            const int ty = static_cast<int>(positive(rng) * (texture.rows - height));
            const cv::Rect piece(tx, ty, width, height);
            if ((piece & textureFace).area() == 0)
                fill = texture(piece);
        }
    }
    cv::Mat levels(height, width, CV_32F);
    if (!fill.empty()) {
        // Converting copies the piece, so the other photo's pixels are only read.
        fill.convertTo(levels, CV_32F);
    } else {
        levels.setTo(255.0 * positive(rng));
        cv::Mat grain(levels.size(), CV_32F);
        cv::RNG grainRng(seed * 69069u + 12345u);
        grainRng.fill(grain, cv::RNG::NORMAL, 0.0, 20.0 * positive(rng));
        levels += grain;
    }
    cv::Mat patch;
    // The conversion to 8 bits saturates, so grain that goes below 0 or above 255 is clipped
    // instead of wrapping round.
    levels.convertTo(patch, CV_8U);
    // The mask limits the copy to the drawn pixels: for an ellipse, the corners of the rectangle
    // keep the face.
    patch.copyTo(grey(cover), mask(cover));
    return mask;
}

std::vector<AnnotatedFace> augmentFaces(const std::vector<AnnotatedFace>& faces, const AugmentOptions& options)
{
    std::vector<AnnotatedFace> out;
    if (options.copies <= 0)
        return out;
    out.reserve(faces.size() * options.copies);
    for (size_t k = 0; k < faces.size(); ++k) {
        const AnnotatedFace& face = faces[k];
        // One stream per face, shared by its copies in turn. Each alteration draws its number even
        // when its range is 0, so switching one off leaves the draws of the others unchanged.
        std::mt19937 rng(options.seed * 40503u + 2246822519u * static_cast<unsigned>(k));
        std::uniform_real_distribution<double> unit(-1.0, 1.0), positive(0.0, 1.0);
        const int n = face.shape.rows / 2;
        const double cx = cv::mean(face.shape.rowRange(0, n))[0], cy = cv::mean(face.shape.rowRange(n, 2 * n))[0];
        for (int c = 0; c < options.copies; ++c) {
            AnnotatedFace copy;
            copy.name = face.name + "#augmented" + std::to_string(c);
            // Pixel centres sit at half-integer annotation coordinates; the
            // warp maps pixel centres, so the points move about the same centre.
            const double angle = options.rotation * unit(rng);
            const double scale = 1.0 + options.scale * unit(rng);
            cv::Mat warp = cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(cx - 0.5), static_cast<float>(cy - 0.5)),
                                                   angle, scale);
            cv::warpAffine(face.grey, copy.grey, warp, face.grey.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT101);
            copy.shape = face.shape.clone();
            for (int i = 0; i < n; ++i) {
                // Half a pixel is taken off before the warp and added again after it. An
                // annotation at 10.5 is the centre of pixel 10, and with no rotation or scaling it
                // comes back as 10.5.
                const double x = face.shape.at<double>(i) - 0.5, y = face.shape.at<double>(n + i) - 0.5;
                copy.shape.at<double>(i) =
                    warp.at<double>(0, 0) * x + warp.at<double>(0, 1) * y + warp.at<double>(0, 2) + 0.5;
                copy.shape.at<double>(n + i) =
                    warp.at<double>(1, 0) * x + warp.at<double>(1, 1) * y + warp.at<double>(1, 2) + 0.5;
            }
            const double sigma = options.blur * positive(rng);
            // A kernel size of 0 makes OpenCV derive it from sigma, which must then be positive;
            // tiny blurs are skipped.
            if (sigma > 0.05)
                cv::GaussianBlur(copy.grey, copy.grey, cv::Size(0, 0), sigma);
            const double gain = 1.0 + options.gain * unit(rng);
            const double bias = options.bias * unit(rng);
            const double noise = options.noise * positive(rng);
            if (gain != 1.0 || bias != 0.0 || noise > 0.0) {
                cv::Mat levels;
                copy.grey.convertTo(levels, CV_32F, gain, bias);
                if (noise > 0.0) {
                    cv::Mat grain(levels.size(), CV_32F);
                    // The grain has its own generator, so the number of pixels filled does not
                    // shift the draws of the next copy.
                    cv::RNG grainRng(options.seed * 69069u + 7u * static_cast<unsigned>(k * 131 + c) + 1u);
                    grainRng.fill(grain, cv::RNG::NORMAL, 0.0, noise);
                    levels += grain;
                }
                levels.convertTo(copy.grey, CV_8U);
            }
            if (options.occlusion > 0.0) {
                // Its own generator, so that the alterations above stay as
                // they are without occluders.
                const unsigned occluderSeed = options.seed * 83492791u + 19349663u * static_cast<unsigned>(k) +
                                              73856093u * static_cast<unsigned>(c) + 1u;
                std::mt19937 occluderRng(occluderSeed);
                std::uniform_real_distribution<double> draw(0.0, 1.0);
                if (draw(occluderRng) < options.occlusion && faces.size() > 1) {
                    // Draws one of the other faces evenly by leaving a gap at k: with 5 faces and
                    // k = 2, the draws 0 to 3 become 0, 1, 3 and 4. This needs at least two faces,
                    // hence the test above.
                    std::uniform_int_distribution<size_t> other(0, faces.size() - 2);
                    size_t j = other(occluderRng);
                    if (j >= k)
                        ++j;
                    const AnnotatedFace& source = faces[j];
                    // The changed seed keeps the draws inside occludeFace apart from those that
                    // decided on the occluder and its source.
                    occludeFace(copy.grey, copy.shape, source.grey, shapeBox(source.shape, source.grey.size()),
                                options.occlusionMin, options.occlusionMax, occluderSeed ^ 0x9e3779b9u);
                }
            }
            out.push_back(copy);
        }
    }
    return out;
}

std::vector<cv::Mat> transplantedStarts(const std::vector<cv::Mat>& truths, const std::vector<int>& truthGroups,
                                        const std::vector<cv::Mat>& fits, const std::vector<cv::Mat>& fitTruths,
                                        const std::vector<int>& fitGroups, int perFace, double spread,
                                        unsigned seed)
{
    std::vector<cv::Mat> starts;
    if (fits.empty() || perFace <= 0)
        return starts;
    std::mt19937 rng(seed * 1597334677u + 3812015801u);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(fits.size()) - 1);
    std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
    for (size_t k = 0; k < truths.size(); ++k) {
        const cv::Mat& truth = truths[k];
        const int n = truth.rows / 2;
        for (int t = 0; t < perFace; ++t) {
            int j = pick(rng);
            // The limit on attempts ends the loop when all the fits belong to one group; the last
            // draw is then used.
            for (int attempt = 0; attempt < 20 && fitGroups[static_cast<size_t>(j)] == truthGroups[k]; ++attempt)
                j = pick(rng);
            // Linear part of the similarity from face j's annotation onto face k's.
            const Similarity s = estimateSimilarity(fitTruths[static_cast<size_t>(j)], truth);
            // One factor for the whole shape, so the error grows or shrinks but keeps its form.
            const double f = factor(rng);
            cv::Mat start = truth.clone();
            const cv::Mat& fit = fits[static_cast<size_t>(j)];
            const cv::Mat& other = fitTruths[static_cast<size_t>(j)];
            for (int i = 0; i < n; ++i) {
                // An error is a difference of points, so only rotation and scale apply to it and
                // the translation is left out. If face k is twice the size of face j and upright
                // like it, a is 2 and b is 0, and an error of 3 pixels becomes 6 before the
                // factor.
                const double dx = fit.at<double>(i) - other.at<double>(i);
                const double dy = fit.at<double>(n + i) - other.at<double>(n + i);
                start.at<double>(i) += f * (s.a * dx - s.b * dy);
                start.at<double>(n + i) += f * (s.b * dx + s.a * dy);
            }
            starts.push_back(start);
        }
    }
    return starts;
}

std::vector<cv::Mat> refinerTrainingFits(const std::string& modelText, const std::vector<AnnotatedFace>& faces,
                                         const std::vector<int>& group, const RefinerDataOptions& options,
                                         const PatchTrainingOptions& patchOptions, std::ostream& progress)
{
    // With 0 or 1 folds, the model fits the faces as it stands, and the patch options are not
    // used.
    if (options.folds > 1)
        return outOfFoldFitterShapes(modelText, faces, group, options.folds, patchOptions, options.fits, progress);
    std::vector<const AnnotatedFace*> pointers;
    for (const AnnotatedFace& f : faces)
        pointers.push_back(&f);
    return fitterShapes(modelText, pointers, options.fits);
}

std::vector<RefinerSample> refinerSamples(const std::vector<AnnotatedFace>& faces, const std::vector<int>& group,
                                          const std::vector<cv::Mat>& fits, const RefinerDataOptions& options)
{
    const int perFace = std::max(1, options.fits.startsPerFace);
    std::vector<RefinerSample> samples;
    std::vector<cv::Mat> truths, usable, usableTruths;
    std::vector<int> usableGroups;
    for (size_t k = 0; k < faces.size(); ++k) {
        // Added for every face, even one whose own fits are all rejected below: it still gets lent
        // starts, and these are indexed by face.
        truths.push_back(faces[k].shape);
        for (int s = 0; s < perFace; ++s) {
            // The test is written as "not within the limit" so that an error that is not a number
            // is rejected as well.
            const cv::Mat& fit = fits[k * perFace + s];
            if (fit.empty() || !cv::checkRange(fit) ||
                !(fitError(fit, faces[k]) <= options.maxStartError))
                continue;
            // The sample points to the face's picture, so `faces` must outlive the samples and
            // must not be resized while they are in use.
            samples.push_back(RefinerSample{&faces[k].grey, faces[k].shape, fit});
            usable.push_back(fit);
            usableTruths.push_back(faces[k].shape);
            usableGroups.push_back(group[k]);
        }
    }
    const std::vector<cv::Mat> lent = transplantedStarts(truths, group, usable, usableTruths, usableGroups,
                                                         options.transplants, options.transplantSpread,
                                                         options.fits.seed);
    // `lent` is empty when no fit was usable or no transplants are asked for, and indexing it
    // would then be invalid.
    for (size_t k = 0; k < faces.size() && !lent.empty(); ++k)
        for (int t = 0; t < options.transplants; ++t)
            samples.push_back(RefinerSample{&faces[k].grey, faces[k].shape, lent[k * options.transplants + t]});
    return samples;
}

void addAugmentedCopies(std::vector<AnnotatedFace>& faces, std::vector<int>& group, const AugmentOptions& options)
{
    const std::vector<AnnotatedFace> copies = augmentFaces(faces, options);
    // Copies come face by face, so dividing by the copies per face finds the source: with 2 copies
    // each, copy 5 belongs to face 2. The groups appended in the loop do not disturb this, since
    // only the original entries are read.
    const size_t perFace = static_cast<size_t>(std::max(options.copies, 1));
    for (size_t c = 0; c < copies.size(); ++c) {
        faces.push_back(copies[c]);
        group.push_back(group[c / perFace]);
    }
}
