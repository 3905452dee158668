#include "track/FrameLevels.h"

#include <algorithm>
#include <cmath>

namespace {

// Rows of a level asked for ahead of the one taken (FrameLevels::picture).
constexpr int kAhead = 4;

// Every (1 << L)-th pixel of every (1 << L)-th row from (offset, offset) on;
// the step is a constant of each instance, so that the compiler turns the
// row loop into vector shuffles.
template <int L>
void takePixels(const cv::Mat& frame, cv::Mat& picture)
{
    constexpr int step = 1 << L, offset = step / 2;
    // The sizes held apart from the matrices, which byte stores could alias.
    const int rows = picture.rows, cols = picture.cols;
    // The rows lie 2^L frame rows apart, too far for the processor to guess
    // them: each line of the row kAhead rows on is asked for while the
    // same part of this row is taken, so that the reads stream at a steady
    // rate (the first rows are asked for at once).
    constexpr int perLine = step >= 64 ? 1 : 64 / step; // level pixels in a line of the frame
    const auto rowAt = [&](int v) { return frame.ptr<unsigned char>(offset + v * step) + offset; };
    for (int v = 0; v < std::min(rows, kAhead); ++v)
        for (int u = 0; u < cols; u += perLine)
            __builtin_prefetch(rowAt(v) + u * step);
    for (int v = 0; v < rows; ++v) {
        const unsigned char* __restrict row = rowAt(v);
        const unsigned char* ahead = v + kAhead < rows ? rowAt(v + kAhead) : nullptr;
        unsigned char* __restrict out = picture.ptr<unsigned char>(v);
        for (int u0 = 0; u0 < cols; u0 += perLine) {
            if (ahead)
                __builtin_prefetch(ahead + u0 * step);
            const int u1 = std::min(cols, u0 + perLine);
            for (int u = u0; u < u1; ++u)
                out[u] = row[u * step];
        }
    }
}

// Pixels of the level along a side of `size` frame pixels.
int levelSide(int size, int level)
{
    const int offset = 1 << (level - 1);
    return size > offset ? (size - 1 - offset) / (1 << level) + 1 : 0;
}

} // namespace

int FrameLevels::levelForFace(int current, double width)
{
    int level = std::max(0, std::min(current, kMaxLevel));
    while (level < kMaxLevel && std::ldexp(width, -level) > kCoarserWidth)
        ++level;
    while (level > 0 && std::ldexp(width, -level) < kFinerWidth)
        --level;
    return level;
}

void FrameLevels::reset(const cv::Mat& grey)
{
    frame_ = grey;
    made_.fill(false);
}

const cv::Mat& FrameLevels::picture(int level)
{
    CV_Assert(level >= 0 && level <= kMaxLevel);
    if (level == 0)
        return frame_;
    cv::Mat& picture = pictures_[static_cast<size_t>(level)];
    if (made_[static_cast<size_t>(level)])
        return picture;
    made_[static_cast<size_t>(level)] = true;
    CV_Assert(frame_.empty() || frame_.type() == CV_8UC1);
    const int cols = levelSide(frame_.cols, level), rows = levelSide(frame_.rows, level);
    if (cols == 0 || rows == 0) {
        picture.create(0, 0, CV_8U);
        return picture;
    }
    picture.create(rows, cols, CV_8U);
    switch (level) {
    case 1: takePixels<1>(frame_, picture); break;
    case 2: takePixels<2>(frame_, picture); break;
    case 3: takePixels<3>(frame_, picture); break;
    case 4: takePixels<4>(frame_, picture); break;
    case 5: takePixels<5>(frame_, picture); break;
    default: takePixels<6>(frame_, picture); break;
    }
    return picture;
}

void FrameLevels::shapeToLevel(const cv::Mat& shape, int level, cv::Mat& out)
{
    CV_Assert(shape.type() == CV_64F && shape.cols == 1);
    shape.copyTo(out);
    if (level == 0)
        return;
    double* p = out.ptr<double>();
    for (int i = 0; i < out.rows; ++i)
        p[i] = toLevel(p[i], level);
}

void FrameLevels::shapeToFrame(cv::Mat& shape, int level)
{
    CV_Assert(shape.type() == CV_64F && shape.cols == 1);
    if (level == 0)
        return;
    double* p = shape.ptr<double>();
    for (int i = 0; i < shape.rows; ++i)
        p[i] = toFrame(p[i], level);
}

void FrameLevels::poseToLevel(cv::Mat& global, int level)
{
    CV_Assert(global.type() == CV_64F && global.rows == 6 && global.cols == 1);
    if (level == 0)
        return;
    double* g = global.ptr<double>();
    g[0] /= scale(level);
    g[4] = toLevel(g[4], level);
    g[5] = toLevel(g[5], level);
}

void FrameLevels::poseToFrame(cv::Mat& global, int level)
{
    CV_Assert(global.type() == CV_64F && global.rows == 6 && global.cols == 1);
    if (level == 0)
        return;
    double* g = global.ptr<double>();
    g[0] *= scale(level);
    g[4] = toFrame(g[4], level);
    g[5] = toFrame(g[5], level);
}

cv::Rect FrameLevels::rectToFrame(const cv::Rect& rect, int level)
{
    if (level == 0)
        return rect;
    const int step = 1 << level, offset = step / 2;
    return cv::Rect(rect.x * step + offset, rect.y * step + offset, rect.width * step, rect.height * step);
}
