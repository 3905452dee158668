/*
 * Turns lists of per-face errors into cumulative curves, as a table of samples or as a drawn
 * picture. The table asks cumulativeShare() for the height at evenly spaced errors, whereas the
 * plot sorts a copy of the errors and draws the exact steps, so the two agree only at the sampled
 * points. Both leave the curves unchanged and report failure through their return value.
 */
#include "ErrorCurve.h"

#include "Metrics.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <locale>

// Needs steps of at least 1, since each error is maxError * k / steps. Labels are written unquoted
// and so must not contain a comma.
bool writeCurveCsv(const std::string& path, const std::vector<ErrorCurve>& curves, double maxError,
                   int steps)
{
    std::ofstream out(path);
    if (!out)
        return false;
    out.imbue(std::locale::classic());
    out << "nme";
    for (const ErrorCurve& curve : curves)
        out << "," << curve.label;
    out << "\n";
    // Both ends are included: maxError 0.08 with 4 steps gives rows at 0, 0.02, 0.04, 0.06 and
    // 0.08.
    for (int k = 0; k <= steps; ++k) {
        const double e = maxError * k / steps;
        char text[32];
        std::snprintf(text, sizeof text, "%.5f", e);
        out << text;
        for (const ErrorCurve& curve : curves) {
            std::snprintf(text, sizeof text, "%.5f", cumulativeShare(curve.errors, e));
            out << "," << text;
        }
        out << "\n";
    }
    // A write that failed earlier leaves the stream in a failed state, so one test here covers all
    // rows.
    return static_cast<bool>(out);
}

bool writeCurvePlot(const std::string& path, const std::vector<ErrorCurve>& curves, double maxError,
                    const std::string& title)
{
    const int width = 720, height = 540;
    const int left = 70, right = 20, top = 40, bottom = 60;
    const int plotWidth = width - left - right, plotHeight = height - top - bottom;
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    // Image rows grow downward, so the share is subtracted from the bottom edge. The plot area is
    // 630 x 440 pixels: half of maxError at share 0.5 lands on (385, 260). maxError must be above
    // 0.
    auto toPixel = [&](double e, double share) {
        return cv::Point(left + static_cast<int>(std::lround(e / maxError * plotWidth)),
                         top + plotHeight - static_cast<int>(std::lround(share * plotHeight)));
    };
    const cv::Scalar grid(220, 220, 220), axis(0, 0, 0);
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    char text[96];
    for (int k = 0; k <= 8; ++k) {
        const double e = maxError * k / 8;
        cv::line(image, toPixel(e, 0), toPixel(e, 1), grid, 1);
        std::snprintf(text, sizeof text, "%.3g", e);
        cv::putText(image, text, toPixel(e, 0) + cv::Point(-12, 20), font, 0.4, axis, 1, cv::LINE_AA);
    }
    for (int k = 0; k <= 10; ++k) {
        const double share = k / 10.0;
        cv::line(image, toPixel(0, share), toPixel(maxError, share), grid, 1);
        std::snprintf(text, sizeof text, "%.1f", share);
        cv::putText(image, text, toPixel(0, share) + cv::Point(-35, 5), font, 0.4, axis, 1, cv::LINE_AA);
    }
    cv::rectangle(image, toPixel(0, 1), toPixel(maxError, 0), axis, 1);
    cv::putText(image, "normalised mean error (outer eye corners)", cv::Point(left + plotWidth / 2 - 150, height - 15),
                font, 0.5, axis, 1, cv::LINE_AA);
    cv::putText(image, "share of faces", cv::Point(5, top - 12), font, 0.5, axis, 1, cv::LINE_AA);
    cv::putText(image, title, cv::Point(left + 120, top - 12), font, 0.5, axis, 1, cv::LINE_AA);

    const cv::Scalar colours[] = {cv::Scalar(200, 80, 0), cv::Scalar(0, 0, 220), cv::Scalar(0, 150, 0),
                                  cv::Scalar(150, 0, 150)};
    for (size_t c = 0; c < curves.size(); ++c) {
        // The colours repeat from the fifth curve on.
        const cv::Scalar colour = colours[c % 4];
        std::vector<double> sorted = curves[c].errors;
        std::sort(sorted.begin(), sorted.end());
        // Step curve: flat between errors, a rise of 1/N at each.
        std::vector<cv::Point> points{toPixel(0, 0)};
        // Counts the errors beyond maxError too, so a curve with such errors ends below 1.
        const double count = static_cast<double>(sorted.size());
        double share = 0.0;
        // Two points per error make the vertical riser. With maxError 0.08, errors 0.02 and 0.04
        // give (0, 0), (0.02, 0), (0.02, 0.5), (0.04, 0.5), (0.04, 1), and the line after the loop
        // extends this to (0.08, 1).
        for (size_t k = 0; k < sorted.size() && sorted[k] <= maxError; ++k) {
            const double e = std::max(sorted[k], 0.0);
            points.push_back(toPixel(e, share));
            share = (k + 1) / count;
            points.push_back(toPixel(e, share));
        }
        points.push_back(toPixel(maxError, share));
        cv::polylines(image, points, false, colour, 2, cv::LINE_AA);
        // The AUC stops at maxError, but the mean covers all errors, including those off the plot.
        // snprintf cuts a long label to fit the buffer.
        std::snprintf(text, sizeof text, "%s: AUC@%.2f %.3f, mean %.2f%%", curves[c].label.c_str(), maxError,
                      areaUnderCurve(curves[c].errors, maxError), 100.0 * meanOf(curves[c].errors));
        const cv::Point at(left + 15, top + 20 + 22 * static_cast<int>(c));
        cv::line(image, at + cv::Point(0, -5), at + cv::Point(25, -5), colour, 2, cv::LINE_AA);
        cv::putText(image, text, at + cv::Point(32, 0), font, 0.5, axis, 1, cv::LINE_AA);
    }
    // imwrite throws when it has no encoder for the extension of path; callers get false for that
    // as for a failed write.
    try {
        return cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        return false;
    }
}
