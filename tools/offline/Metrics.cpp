/*
 * Computes landmark errors relative to the size of the face and condenses them into summaries and
 * Markdown rows. normalisedPointErrors is the base: judgeFace reduces its list to one outcome per
 * face, summariseFaces gathers the outcomes, and regionErrors splits such lists by face part. Here
 * an empty error list means "not comparable", while empty input to the statistics gives 0.0.
 * errorJitter stands apart and measures how the error changes between successive frames.
 */
#include "Metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double meanOf(const std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

// Takes its own copy because it sorts. An even count averages the middle two: 1, 2, 4, 8 gives 3.
double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

double failureRate(const std::vector<double>& errors, double threshold)
{
    if (errors.empty())
        return 0.0;
    // The negated comparison makes a NaN error a failure; an error equal to the threshold still
    // passes.
    const auto failures = std::count_if(errors.begin(), errors.end(), [&](double e) { return !(e <= threshold); });
    return static_cast<double>(failures) / static_cast<double>(errors.size());
}

double cumulativeShare(const std::vector<double>& errors, double e)
{
    if (errors.empty())
        return 0.0;
    // NaN compares false and stays outside, so for a list that is not empty this share and
    // failureRate at the same value add up to 1.
    const auto within = std::count_if(errors.begin(), errors.end(), [&](double x) { return x <= e; });
    return static_cast<double>(within) / static_cast<double>(errors.size());
}

double areaUnderCurve(const std::vector<double>& errors, double threshold)
{
    if (errors.empty() || !(threshold > 0.0))
        return 0.0;
    // The curve is a step function; face k contributes the stretch from its
    // error up to the threshold.
    double sum = 0.0;
    // With threshold 0.08, the errors 0.02, 0.06 and 0.10 contribute 0.75, 0.25 and 0, an area of
    // 0.333. A NaN error contributes nothing but still counts in the divisor.
    for (double e : errors)
        if (e < threshold)
            sum += 1.0 - std::max(e, 0.0) / threshold;
    return sum / static_cast<double>(errors.size());
}

ErrorSummary summariseErrors(const std::vector<double>& errors, double threshold)
{
    ErrorSummary summary;
    summary.count = static_cast<int>(errors.size());
    summary.mean = meanOf(errors);
    summary.median = medianOf(errors);
    summary.failureRate = failureRate(errors, threshold);
    summary.auc = areaUnderCurve(errors, threshold);
    return summary;
}

double faceSize(const cv::Mat& annotated, FaceSize size)
{
    const int n = annotated.rows / 2;
    // Point 45 has to exist. Callers here treat a size of 0.0 as unusable and do not divide by it.
    if (n <= 45)
        return 0.0;
    if (size == FaceSize::EyeCorners)
        return std::hypot(annotated.at<double>(36) - annotated.at<double>(45),
                          annotated.at<double>(n + 36) - annotated.at<double>(n + 45));
    // The box grows from the annotated points alone, so the prediction cannot influence its own
    // scale. A box of 100 x 100 gives 61.
    const cv::Rect2d box = shapeBounds(annotated);
    return 0.61 * std::sqrt(box.width * box.height);
}

std::vector<double> normalisedPointErrors(const cv::Mat& predicted, const cv::Mat& annotated, FaceSize size)
{
    const int n = annotated.rows / 2;
    // Equal row counts let one n address both shapes; a mismatch gives an empty list, not a large
    // error.
    if (predicted.rows != annotated.rows || n <= 45)
        return {};
    const double scale = faceSize(annotated, size);
    // Also rejects a NaN scale, which would pass a plain "scale <= 0.0" test.
    if (!(scale > 0.0))
        return {};
    std::vector<double> errors(n);
    for (int i = 0; i < n; ++i)
        errors[i] = std::hypot(predicted.at<double>(i) - annotated.at<double>(i),
                               predicted.at<double>(n + i) - annotated.at<double>(n + i)) / scale;
    return errors;
}

const std::vector<FacePart>& faceParts68()
{
    // `last` is exclusive, and the ranges join without gap or overlap from 0 to 68. regionErrors
    // and the region table both follow this order.
    static const std::vector<FacePart> parts = {
        {"jaw", 0, 17}, {"brows", 17, 27}, {"nose", 27, 36}, {"eyes", 36, 48}, {"mouth", 48, 68}};
    return parts;
}

namespace {

std::string fixedText(double value, int digits)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

} // namespace

ShapeExtent shapeExtent(const cv::Mat& shape)
{
    // Needs a CV_64F shape with at least one point, because point 0 is read before the loop to
    // seed the extremes.
    const int n = shape.rows / 2;
    ShapeExtent e{shape.at<double>(0), shape.at<double>(0), shape.at<double>(n), shape.at<double>(n)};
    for (int i = 1; i < n; ++i) {
        e.minX = std::min(e.minX, shape.at<double>(i));
        e.maxX = std::max(e.maxX, shape.at<double>(i));
        e.minY = std::min(e.minY, shape.at<double>(n + i));
        e.maxY = std::max(e.maxY, shape.at<double>(n + i));
    }
    return e;
}

cv::Rect2d shapeBounds(const cv::Mat& shape)
{
    const ShapeExtent e = shapeExtent(shape);
    // Width and height are plain differences with no extra pixel, so a single point gives a box of
    // zero size.
    return cv::Rect2d(e.minX, e.minY, e.maxX - e.minX, e.maxY - e.minY);
}

FaceOutcome judgeFace(bool found, const cv::Mat& shape, const cv::Mat& annotated, FaceSize size)
{
    FaceOutcome outcome;
    // A miss returns the defaults and does not look at `shape`, which may then be empty.
    if (!found)
        return outcome;
    outcome.found = true;
    outcome.pointErrors = normalisedPointErrors(shape, annotated, size);
    double sum = 0.0;
    for (double e : outcome.pointErrors)
        sum += e;
    // One NaN or infinite point makes the sum non-finite, so it discards the whole list. The
    // outcome stays marked as found but takes no error or overlap from this shape.
    if (outcome.pointErrors.empty() || !std::isfinite(sum)) {
        outcome.pointErrors.clear();
        return outcome;
    }
    outcome.error = sum / static_cast<double>(outcome.pointErrors.size());
    // Closed intervals: boxes that touch overlap.
    const cv::Rect2d a = shapeBounds(shape), b = shapeBounds(annotated);
    outcome.onFace = a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
    return outcome;
}

FoundFaceSummary summariseFaces(const std::vector<FaceOutcome>& faces, double threshold)
{
    FoundFaceSummary s;
    std::vector<double> all, found;
    for (const FaceOutcome& f : faces) {
        // Two views are kept: `all` charges a miss as 1.0, `found` leaves it out. One face at 0.04
        // and one miss give a found mean of 0.04 but an overall mean of 0.52.
        all.push_back(f.found ? f.error : 1.0);
        if (f.found) {
            found.push_back(f.error);
            // A shape off the face is counted here and its error still enters the found mean,
            // unlike in judgeTurnedFace.
            s.offFace += f.onFace ? 0 : 1;
        }
    }
    s.faces = static_cast<int>(faces.size());
    s.found = static_cast<int>(found.size());
    s.foundMean = meanOf(found);
    s.foundMedian = medianOf(found);
    s.all = summariseErrors(all, threshold);
    return s;
}

std::string faceTableHeader(double threshold)
{
    // Pass the threshold given to summariseFaces; the rows carry no threshold of their own to show
    // a mismatch.
    const std::string t = fixedText(threshold, 2);
    return "| faces | tracker | count | face found | found off the face | mean NME (found) | median NME (found) | "
           "mean NME (miss = 1.0) | failures (NME > " + t + ", miss = failure) | AUC@" + t + " (miss = failure) |\n"
           "|---|---|---|---|---|---|---|---|---|---|\n";
}

std::string faceTableRow(const std::string& set, const std::string& who, const FoundFaceSummary& s)
{
    // The cells must keep the order of faceTableHeader. max(1, ...) avoids a division by zero for
    // an empty set.
    return "| " + set + " | " + who + " | " + std::to_string(s.faces) + " | " +
           fixedText(100.0 * s.found / std::max(1, s.faces), 1) + "% | " + std::to_string(s.offFace) + " | " +
           fixedText(100.0 * s.foundMean, 2) + "% | " + fixedText(100.0 * s.foundMedian, 2) + "% | " +
           fixedText(100.0 * s.all.mean, 2) + "% | " + fixedText(100.0 * s.all.failureRate, 1) + "% | " +
           fixedText(s.all.auc, 3) + " |\n";
}

RegionErrors regionErrors(const std::vector<std::vector<double>>& pointErrors)
{
    RegionErrors r;
    const std::vector<FacePart>& parts = faceParts68();
    std::vector<double> sums(parts.size(), 0.0);
    std::vector<int> counts(parts.size(), 0);
    double sum = 0.0;
    long count = 0;
    for (const std::vector<double>& errors : pointErrors) {
        // Shapes that could not be compared arrive as empty lists and do not count in `shapes`.
        if (errors.empty())
            continue;
        ++r.shapes;
        for (double e : errors)
            sum += e;
        count += static_cast<long>(errors.size());
        for (size_t p = 0; p < parts.size(); ++p)
            for (int i = parts[p].first; i < parts[p].last && i < static_cast<int>(errors.size()); ++i) {
                sums[p] += errors[static_cast<size_t>(i)];
                ++counts[p];
            }
    }
    // Points weigh equally, so this is not the mean of the part values: a jaw at 0.06 and other
    // parts at 0.02 give (17 * 0.06 + 51 * 0.02) / 68 = 0.03.
    r.overall = count > 0 ? sum / static_cast<double>(count) : 0.0;
    for (size_t p = 0; p < parts.size(); ++p)
        r.parts.push_back(counts[p] > 0 ? sums[p] / counts[p] : 0.0);
    return r;
}

std::string regionTableHeader()
{
    std::string header = "| stage | shapes | all points |", rule = "|---|---|---|";
    for (const FacePart& part : faceParts68()) {
        // Prints the inclusive end, so the jaw's 0 to 17 reads "jaw 0-16".
        header += std::string(" ") + part.name + " " + std::to_string(part.first) + "-" + std::to_string(part.last - 1) + " |";
        rule += "---|";
    }
    return header + "\n" + rule + "\n";
}

std::string regionTableRow(const std::string& label, const RegionErrors& errors)
{
    std::string row = "| " + label + " | " + std::to_string(errors.shapes) + " | " + fixedText(100.0 * errors.overall, 2) + "% |";
    // The parts come in faceParts68 order, which is what matches them to the header's columns.
    for (double e : errors.parts)
        row += " " + fixedText(100.0 * e, 2) + "% |";
    return row + "\n";
}

// shapes[t] and truth[t] must be the same frame. The sum and the number of pairs are returned
// undivided, so results of several clips can be added before taking a mean.
Jitter errorJitter(const std::vector<cv::Mat>& shapes, const std::vector<cv::Mat>& truth, FaceSize size)
{
    Jitter j;
    for (size_t t = 1; t < shapes.size() && t < truth.size(); ++t) {
        const cv::Mat &p = shapes[t], &q = shapes[t - 1], &g = truth[t], &h = truth[t - 1];
        // The four shapes must have equal size and reach point 45. An empty shape between two good
        // ones costs both pairs it belongs to.
        if (p.empty() || q.empty() || p.rows != g.rows || q.rows != h.rows || p.rows != q.rows || g.rows < 2 * 46)
            continue;
        const double eyes = faceSize(g, size);
        if (!(eyes > 0.0))
            continue;
        const int n = p.rows / 2;
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            // The change of the error is measured, not the error: a steady offset of 3 pixels
            // gives 0, while 3 followed by 5 gives 2, or 0.04 at a face size of 50. True motion of
            // the face cancels out.
            const double dx = (p.at<double>(i) - g.at<double>(i)) - (q.at<double>(i) - h.at<double>(i));
            const double dy = (p.at<double>(n + i) - g.at<double>(n + i)) - (q.at<double>(n + i) - h.at<double>(n + i));
            sum += std::hypot(dx, dy);
        }
        const double value = sum / n / eyes;
        // A pair with a non-finite point is dropped from both sum and count, so it cannot spoil
        // the clip's total.
        if (std::isfinite(value)) {
            j.sum += value;
            ++j.pairs;
        }
    }
    return j;
}
