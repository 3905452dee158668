#include "track/FaceTemplate.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// A level's pixels to reduced pixels and back (the double nearest 10/3).
const double kReduction = 0.3;
const double kReturnFactor = 3.3333333333333335;

// The most pixels a reduced picture searched whole has: a 640 x 480 frame's.
const double kWholeSearchPixels = 192.0 * 144.0;

// Ensures `buffer` holds at least rows x cols of `type`, growing only, and
// returns the top-left rows x cols region of it.
cv::Mat growRegion(cv::Mat& buffer, int rows, int cols, int type)
{
    if (buffer.type() != type || buffer.rows < rows || buffer.cols < cols)
        buffer.create(std::max(rows, buffer.type() == type ? buffer.rows : 0),
                      std::max(cols, buffer.type() == type ? buffer.cols : 0), type);
    return buffer(cv::Rect(0, 0, cols, rows));
}

int floorTo3(int v) { return v >= 0 ? v / 3 * 3 : -((-v + 2) / 3 * 3); }
int ceilTo3(int v) { return -floorTo3(-v); }

} // namespace

int FaceTemplate::toLevel(int reduced) { return static_cast<int>(reduced * kReturnFactor); }

bool FaceTemplate::searchedWhole(cv::Size picture)
{
    const int width = static_cast<int>(kReduction * picture.width);
    const int height = static_cast<int>(kReduction * picture.height);
    return static_cast<double>(width) * height <= kWholeSearchPixels;
}

void FaceTemplate::reduceWhole(const cv::Mat& picture, int level)
{
    const int width = static_cast<int>(kReduction * picture.cols);
    const int height = static_cast<int>(kReduction * picture.rows);
    picture_.create(height, width, CV_8U);
    if (width > 0 && height > 0)
        cv::resize(picture, picture_, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    pictureOrigin_ = cv::Point(0, 0);
    pictureLevel_ = level;
}

void FaceTemplate::reduceArea(const cv::Mat& picture, int level, int u0, int v0, int u1, int v1)
{
    // Three reduced pixels are 10 pixels of the level: an area on multiples
    // of 3 begins and ends on whole pixels, and every area is sampled at the
    // same places of the level.
    const int step = 10;
    u0 = std::max(0, floorTo3(u0));
    v0 = std::max(0, floorTo3(v0));
    u1 = std::min(ceilTo3(u1), picture.cols / step * 3);
    v1 = std::min(ceilTo3(v1), picture.rows / step * 3);
    pictureOrigin_ = cv::Point(u0, v0);
    pictureLevel_ = level;
    if (u1 <= u0 || v1 <= v0) {
        picture_.create(0, 0, CV_8U);
        return;
    }
    const cv::Rect area(u0 / 3 * step, v0 / 3 * step, (u1 - u0) / 3 * step, (v1 - v0) / 3 * step);
    picture_.create(v1 - v0, u1 - u0, CV_8U);
    cv::resize(picture(area), picture_, picture_.size(), 0, 0, cv::INTER_LINEAR);
}

cv::Rect FaceTemplate::relocate(const cv::Mat& picture, int level)
{
    if (template_.empty())
        return cv::Rect(0, 0, 0, 0);
    if (searchedWhole(picture.size())) {
        reduceWhole(picture, level);
    } else {
        const int mx = std::max(templatePlace_.width / 2, kSearchMargin);
        const int my = std::max(templatePlace_.height / 2, kSearchMargin);
        reduceArea(picture, level, templatePlace_.x - mx, templatePlace_.y - my, templatePlace_.br().x + mx,
                   templatePlace_.br().y + my);
    }
    // A template that no longer fits the picture: nothing to find.
    if (template_.rows > picture_.rows || template_.cols > picture_.cols)
        return cv::Rect(0, 0, 0, 0);
    scores_ = growRegion(scoreBuffer_, picture_.rows - template_.rows + 1, picture_.cols - template_.cols + 1,
                         CV_32F);
    search_.match(picture_, template_, scores_);
    const cv::Point found = bestMatchPosition(scores_);
    bestScore_ = scores_.at<float>(found);
    const cv::Point best = found + pictureOrigin_;
    return cv::Rect(toLevel(best.x), toLevel(best.y), toLevel(template_.cols), toLevel(template_.rows));
}

cv::Rect FaceTemplate::cut(const cv::Mat& picture, int level, double x0, double y0, double x1, double y1,
                           bool freshPicture)
{
    // The region in reduced pixels (as the template has always been cut: 0.3
    // of its corners, outward to whole pixels).
    const double r = kReduction;
    const double rx0 = r * x0, ry0 = r * y0, rx1 = r * x1, ry1 = r * y1;
    cv::Rect region(static_cast<int>(std::floor(rx0)), static_cast<int>(std::floor(ry0)),
                    static_cast<int>(std::ceil(rx1 - rx0)), static_cast<int>(std::ceil(ry1 - ry0)));

    if (searchedWhole(picture.size())) {
        // A continued frame's search has reduced this picture already; a
        // reduced picture of another size or level cannot come from it.
        const int width = static_cast<int>(kReduction * picture.cols);
        const int height = static_cast<int>(kReduction * picture.rows);
        if (freshPicture || pictureLevel_ != level || pictureOrigin_ != cv::Point(0, 0) ||
            picture_.cols != width || picture_.rows != height || picture_.type() != CV_8U)
            reduceWhole(picture, level);
    } else {
        const cv::Rect held(pictureOrigin_, picture_.size());
        if (freshPicture || pictureLevel_ != level || (region & held) != region)
            reduceArea(picture, level, region.x, region.y, region.br().x, region.br().y);
    }

    // Where the picture's reduced size is not whole, the region can reach one
    // column or row past the reduced picture: keep the part inside it. (The
    // region begins inside the picture, and the reduced picture at or before
    // it.)
    region -= pictureOrigin_;
    region.width = std::max(0, std::min(region.width, picture_.cols - region.x));
    region.height = std::max(0, std::min(region.height, picture_.rows - region.y));
    region += pictureOrigin_;
    if (region.width == 0 || region.height == 0) {
        template_ = cv::Mat();
        return cv::Rect(toLevel(region.x), toLevel(region.y), toLevel(region.width), toLevel(region.height));
    }
    template_ = growRegion(templateBuffer_, region.height, region.width, CV_8U);
    picture_(region - pictureOrigin_).copyTo(template_);
    templatePlace_ = region;
    return cv::Rect(toLevel(region.x), toLevel(region.y), toLevel(region.width), toLevel(region.height));
}

void FaceTemplate::clear() { template_ = cv::Mat(); }

cv::Point FaceTemplate::bestMatchPosition(const cv::Mat& scores)
{
    // Strictly greater replaces: ties keep the earlier placement in row-major
    // order, and a NaN compares false so it never wins.
    float best = -2.0f;
    cv::Point position(0, 0);
    for (int i = 0; i < scores.rows; ++i) {
        const float* row = scores.ptr<float>(i);
        for (int j = 0; j < scores.cols; ++j) {
            if (row[j] > best) {
                best = row[j];
                position = cv::Point(j, i);
            }
        }
    }
    return position;
}
