/*
 * Turns a detected face into starting parameters for the fitter and picks the best of several fits
 * from variations of that start. start() has to run before fitBest(), which takes the fitter's
 * parameters as the start to vary. From there the fitter holds the trial at hand, startLocal_ and
 * startGlobal_ keep the untouched start, and bestLocal_ and bestGlobal_ the winner so far, which
 * is loaded back at the end. A pose is a 6 x 1 column of doubles: scale, three angles (the second
 * is the yaw), then the x and y offset.
 */
#include "track/FoundFaceStarts.h"

#include "IO.h"
#include "detect/KeypointPlacement.h"
#include "model/Rotations.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

// Turns a pose by roll about the image point (cx, cy), leaving its scale alone. With a roll of a
// quarter turn about (100, 100), an offset of (110, 100) has dx 10 and dy 0 and becomes (100,
// 110).
void rollPose(cv::Mat& global, double roll, double cx, double cy)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    double* g = global.ptr<double>();
    // The turn in the image plane is a rotation about the camera's axis
    // before the pose's own: Rz(roll) R(a, b, c), and the first two rows of
    // it are the pose's turned in the image.
    cv::Matx33d pose, turn;
    // These headers wrap the storage of pose and turn, so what is written through them lands in
    // the two matrices multiplied below.
    cv::Mat poseView(3, 3, CV_64F, pose.val), turnView(3, 3, CV_64F, turn.val);
    eulerToRotation(g[1], g[2], g[3], poseView);
    eulerToRotation(0.0, 0.0, roll, turnView);
    cv::Matx33d turned = turn * pose;
    rotationToEuler(cv::Mat(3, 3, CV_64F, turned.val), g[1], g[2], g[3]);
    const double c = std::cos(roll), s = std::sin(roll);
    const double dx = g[4] - cx, dy = g[5] - cy;
    g[4] = cx + c * dx - s * dy;
    g[5] = cy + s * dx + c * dy;
}

// Scale and offset change together, so the point (cx, cy) stays put: a scale of 1.2 about x = 100
// moves an offset of 110 to 112.
void scalePose(cv::Mat& global, double scale, double cx, double cy)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    double* g = global.ptr<double>();
    g[0] *= scale;
    g[4] = cx + scale * (g[4] - cx);
    g[5] = cy + scale * (g[5] - cy);
}

// The yaw is replaced, not added to, and the frontal shape has to be computed before that. Only
// global carries the final pose: on return, turned still holds the shape from before the
// similarity was undone.
void turnPoseTo(ShapeModel& model, const cv::Mat& local, cv::Mat& global, double yaw, cv::Mat& from,
                cv::Mat& turned)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    model.computeShape2D(local, global, from);
    global.at<double>(2) = yaw;
    model.computeShape2D(local, global, turned);
    // The least-squares fit of the frontal start onto the turned shape is
    // the similarity a box finder's start makes of the turned face; undoing
    // it puts the turned shape where that start says the face is.
    const Similarity s = invertSimilarity(estimateSimilarity(from, turned));
    model.applySimilarity(s.a, s.b, s.tx, s.ty, global);
}

const char* const kKeypointStartSection = "keypoint-start";

KeypointStartCorrection readKeypointStartSection(const std::vector<ModelExtension>& extensions)
{
    KeypointStartCorrection correction;
    const ModelExtension* section = findModelExtension(extensions, kKeypointStartSection);
    // A model without the section gets the default correction; this is no error.
    if (section == nullptr)
        return correction;
    IO::ModelText stream(section->payload);
    correction.yawGain = IO::readDouble(stream);
    correction.scaleSlope = IO::readDouble(stream);
    // The negated ranges also reject NaN, which fails each comparison.
    if (!(correction.yawGain >= 0.5 && correction.yawGain <= 2.0) ||
        !(correction.scaleSlope >= -1.0 && correction.scaleSlope <= 1.0))
        IO::reportMalformed(LQ_HERE);
    return correction;
}

// Writes the two numbers in the order in which readKeypointStartSection takes them; the two
// functions have to change together.
ModelExtension keypointStartSection(const KeypointStartCorrection& correction)
{
    std::ostringstream payload;
    IO::prepareOutput(payload);
    payload << correction.yawGain << ' ' << correction.scaleSlope << '\n';
    return {kKeypointStartSection, payload.str()};
}

// Multiplies the yaw by a gain and grows the face with the size of its yaw, keeping the centre of
// its points. On return shape is the one from before recentring and growing, so the caller has to
// compute it again from global.
void correctKeypointStart(const KeypointStartCorrection& correction, ShapeModel& model, const cv::Mat& local,
                          cv::Mat& global, cv::Mat& shape)
{
    CV_Assert(global.rows == 6 && global.cols == 1 && global.type() == CV_64F);
    double* g = global.ptr<double>();
    model.computeShape2D(local, global, shape);
    // The shape is one column, the n x values first and then the n y values.
    const int n = shape.rows / 2;
    const double cx = cv::mean(shape.rowRange(0, n))[0], cy = cv::mean(shape.rowRange(n, 2 * n))[0];
    // Uses the yaw before the gain. With slope 0.1, gain 1.2 and yaw -0.5 the face grows by 1.05
    // and the yaw becomes -0.6.
    const double grow = 1.0 + correction.scaleSlope * std::fabs(g[2]);
    g[2] *= correction.yawGain;
    model.computeShape2D(local, global, shape);
    // Back onto the centre it had, then grown about it.
    g[4] += cx - cv::mean(shape.rowRange(0, n))[0];
    g[5] += cy - cv::mean(shape.rowRange(n, 2 * n))[0];
    scalePose(global, grow, cx, cy);
}

// Keypoints come first for a CNN face; where they give no placement it is placed by its box like a
// HOG face. Cascade faces, and the others when there are no HOG placements, get the plain upright
// placement.
void FoundFaceStarts::placedShape(const FoundFace& face, cv::Mat& placed) const
{
    if (face.source == FoundFace::Source::Cnn && placeByKeypoints(shapeMean, face.keypoints, placed))
        return;
    if (face.source != FoundFace::Source::Cascade && !hogPlacements.empty())
        placementFor(hogPlacements, face.filter).place(face.rect, face.roll, placed);
    else
        placeShape(initialShape, placement, face.rect, 0.0, placed);
}

// Either estimates the parameters from the placed shape or, for an upright HOG face, derives them
// from an estimate made once per placement, which spares the estimation for later faces. Both ways
// leave the parameters in the fitter and the matching shape in shape.
void FoundFaceStarts::start(const FoundFace& face, LandmarkFitter& fitter, cv::Mat& shape)
{
    ShapeModel& model = fitter.shapeModel;
    const size_t filter = static_cast<size_t>(std::max(0, face.filter));
    const ShapePlacement* hog = face.source == FoundFace::Source::Hog ? &placementFor(hogPlacements, face.filter)
                                                                       : nullptr;
    // Between two boxes an upright placement differs by a scale and an
    // offset only where it has no rotation of its own (p1 = 0).
    if (!hog || face.roll != 0.0 || hog->values[1] != 0.0) {
        placedShape(face, shape);
        model.estimateParameters(shape, fitter.localParams, fitter.globalParams);
        if (face.source == FoundFace::Source::Cnn) {
            correctKeypointStart(keypointCorrection, model, fitter.localParams, fitter.globalParams, shape);
            // Needed because the correction leaves shape behind the parameters.
            model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
        }
        return;
    }
    // Only a changed number of placements is noticed here; new values under the same count need
    // forgetStarts from whoever sets them.
    if (hogStarts_.size() != hogPlacements.size())
        forgetStarts();
    // A negative filter was raised to 0 above; one beyond the list, or with an empty placement,
    // shares slot 0.
    const size_t slot = filter < hogPlacements.size() && !hogPlacements[filter].empty() ? filter : 0;
    const int side = 200;
    PlacementStart& cached = hogStarts_[slot];
    if (cached.global.empty()) {
        hog->place(cv::Rect(0, 0, side, side), 0.0, shape);
        model.estimateParameters(shape, cached.local, cached.global);
        // The clones give the slot storage of its own, apart from what estimateParameters filled
        // in.
        cached.local = cached.local.clone();
        cached.global = cached.global.clone();
    }
    // The placement's scale and centre in both boxes (placeShape).
    const double scaleAt = hog->values[0] * side + 1.0;
    // The added 1 makes this differ from the plain ratio of widths: with values[0] = 1, a box 100
    // wide gives 101 / 201, about 0.502, not 0.5.
    const double scale = (hog->values[0] * face.rect.width + 1.0) / scaleAt;
    const double fromX = side / 2 + side * hog->values[2], fromY = side / 2 + side * hog->values[3];
    // width / 2 is a whole-number division, so a width of 101 gives 50. The height enters only the
    // vertical centre, never the scale.
    const double toX = face.rect.x + face.rect.width / 2 + face.rect.width * hog->values[2];
    const double toY = face.rect.y + face.rect.height / 2 + face.rect.height * hog->values[3];
    cached.local.copyTo(fitter.localParams);
    cached.global.copyTo(fitter.globalParams);
    double* g = fitter.globalParams.ptr<double>();
    g[0] *= scale;
    // The offset is scaled about the reference centre and moved to the new one: offset 110, centre
    // 100, scale 0.5 and target 300 give 305.
    g[4] = scale * (g[4] - fromX) + toX;
    g[5] = scale * (g[5] - fromY) + toY;
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
}

// Fits the given start first, then tries keypoint, rolled and scaled starts only while the score
// is not yet convincing. The fitter and shape end up with the winner, whose checker score is
// returned.
double FoundFaceStarts::fitBest(const FoundFace& face, const cv::Mat& grey, const std::vector<int>& windowSizes,
                                int iterations, double clamp, double tolerance, LandmarkFitter& fitter,
                                MultiViewFailureChecker& checker, cv::Mat& shape,
                                const std::function<FoundFace()>& keypointFace)
{
    ShapeModel& model = fitter.shapeModel;
    // Saved because each fit overwrites the fitter's parameters; fitYawed reads these copies too.
    fitter.localParams.copyTo(startLocal_);
    fitter.globalParams.copyTo(startGlobal_);
    // fitYawed takes the first window size by itself, so it needs at least one.
    if (!yaws.empty() && !windowSizes.empty())
        fitYawed(grey, windowSizes, iterations, clamp, tolerance, fitter, checker, shape);
    else
        fitter.fit(grey, windowSizes, iterations, clamp, tolerance);
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
    double bestScore = checker.score(fitter.selectView(), grey, shape);
    fitter.localParams.copyTo(bestLocal_);
    fitter.globalParams.copyTo(bestGlobal_);
    // The patch experts' agreement with the best fit, measured when the
    // first scaled start needs it (negative until then).
    double bestAlignment = -1.0;
    // The placement's own start is turned or scaled about the face's centre.
    const double cx = face.rect.x + 0.5 * face.rect.width;
    const double cy = face.rect.y + 0.5 * face.rect.height;
    // Each trial goes back to the original start, not to the best fit so far. It leaves its result
    // in the fitter, so keep() has to be called before the next trial.
    const auto fitFrom = [&](double roll, double scale) {
        startLocal_.copyTo(fitter.localParams);
        startGlobal_.copyTo(fitter.globalParams);
        if (roll != 0.0)
            rollPose(fitter.globalParams, roll, cx, cy);
        if (scale != 1.0)
            scalePose(fitter.globalParams, scale, cx, cy);
        fitter.fit(grey, windowSizes, iterations, clamp, tolerance);
        model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
        return checker.score(fitter.selectView(), grey, shape);
    };
    const auto keep = [&](double score) {
        bestScore = score;
        fitter.localParams.copyTo(bestLocal_);
        fitter.globalParams.copyTo(bestGlobal_);
    };
    // A HOG face whose first fit is not convincing: the CNN detector's face
    // on its box starts a fit of its own from its keypoints, kept where the
    // checker scores it higher; the rolled and scaled starts are of the
    // placement's start, which then lost, and are left out.
    bool fromKeypoints = false;
    // keypointFace is called only once the other conditions hold, so a convincing first fit costs
    // no CNN run.
    if (keypointStartsOnHogFaces && keypointFace && face.source == FoundFace::Source::Hog &&
        bestScore < convincingHogFitScore) {
        const FoundFace cnn = keypointFace();
        if (cnn.found()) {
            // Replaces the fitter's parameters but not the saved start, so if this fit loses, the
            // rolled and scaled starts still work from the placement.
            start(cnn, fitter, shape);
            fitter.fit(grey, windowSizes, iterations, clamp, tolerance);
            model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
            const double score = checker.score(fitter.selectView(), grey, shape);
            if (score > bestScore) {
                keep(score);
                fromKeypoints = true;
            }
        }
    }
    for (const double roll : rolls) {
        if (bestScore >= convincingStartScore || fromKeypoints)
            break;
        const double score = fitFrom(roll, 1.0);
        // A rolled start has to win by a margin: with a lead of 0.1, a best score of 0.5 is
        // replaced from 0.6 on.
        if (score >= bestScore + turnedStartLead)
            keep(score);
    }
    for (const double scale : scales) {
        if (bestScore >= convincingStartScore || fromKeypoints)
            break;
        // The fitter holds some earlier trial here, so the best fit is loaded before it is
        // measured. That may be a rolled one.
        if (bestAlignment < 0.0) {
            bestLocal_.copyTo(fitter.localParams);
            bestGlobal_.copyTo(fitter.globalParams);
            bestAlignment = fitter.alignmentScore(grey);
        }
        const double score = fitFrom(0.0, scale);
        if (score < bestScore)
            continue;
        const double alignment = fitter.alignmentScore(grey);
        // A scaled start that scores no lower must also agree better with the picture: with a gain
        // of 0.05 and a best alignment of 0.8 it needs 0.84. Later scales are then measured
        // against the new value.
        if (alignment >= (1.0 + scaledStartAlignmentGain) * bestAlignment) {
            keep(score);
            bestAlignment = alignment;
        }
    }
    // The last trial may have lost, so the fitter is put back to the winner.
    bestLocal_.copyTo(fitter.localParams);
    bestGlobal_.copyTo(fitter.globalParams);
    model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
    return bestScore;
}

// Tries the yaws at the first window size only and takes just the winner through the remaining
// sizes. Relies on fitBest having saved the start. shape is left at a trial's shape, so the caller
// computes it again.
void FoundFaceStarts::fitYawed(const cv::Mat& grey, const std::vector<int>& windowSizes, int iterations, double clamp,
                               double tolerance, LandmarkFitter& fitter, MultiViewFailureChecker& checker,
                               cv::Mat& shape)
{
    ShapeModel& model = fitter.shapeModel;
    const std::vector<int> widest(windowSizes.begin(), windowSizes.begin() + 1);
    const std::vector<int> rest(windowSizes.begin() + 1, windowSizes.end());
    const auto fitScore = [&] {
        fitter.fit(grey, widest, iterations, clamp, tolerance);
        model.computeShape2D(fitter.localParams, fitter.globalParams, shape);
        return checker.score(fitter.selectView(), grey, shape);
    };
    const auto keep = [&] {
        shape.copyTo(bestShape_);
        fitter.localParams.copyTo(bestLocal_);
        fitter.globalParams.copyTo(bestGlobal_);
    };
    const double unturned = fitScore();
    int bestView = fitter.selectView();
    keep();
    // A fit that turned clearly to one side has found the side the head is
    // turned to.
    const double turnedTo = fitter.globalParams.at<double>(2);
    // side is 0 while the turn is below sideShownYaw, and the product tested below is then never
    // negative, so both sides are tried. With side 1, a yaw of -0.5 gives -0.5 and is skipped.
    const int side = std::fabs(turnedTo) >= sideShownYaw ? (turnedTo > 0.0 ? 1 : -1) : 0;
    for (const double yaw : yaws) {
        // The unturned score does not change in the loop, so this decides at the first yaw whether
        // the others are tried at all.
        if (unturned >= convincingUnturnedScore)
            break;
        if (side * yaw < 0.0)
            continue;
        startLocal_.copyTo(fitter.localParams);
        startGlobal_.copyTo(fitter.globalParams);
        // shape is only scratch space here; fitScore computes it again after the fit.
        turnPoseTo(model, fitter.localParams, fitter.globalParams, yaw, yawFrom_, shape);
        const double score = fitScore();
        const int view = fitter.selectView();
        // Each view's checker is lenient in its own way: a change of view is
        // judged by both.
        const double gain = view == bestView ? score - checker.score(view, grey, bestShape_)
                                             : 0.5 * (score - checker.score(view, grey, bestShape_) +
                                                      checker.score(bestView, grey, shape) -
                                                      checker.score(bestView, grey, bestShape_));
        // A turned fit needs a fair score of its own as well as the lead. Once kept, it is what
        // the next yaws are compared with.
        if (score >= yawedStartMinScore && gain >= yawedStartLead) {
            bestView = view;
            keep();
        }
    }
    bestLocal_.copyTo(fitter.localParams);
    bestGlobal_.copyTo(fitter.globalParams);
    // Goes on from the winning parameters. With a single window size, rest is empty.
    fitter.fit(grey, rest, iterations, clamp, tolerance);
}
