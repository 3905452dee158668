#include "track/FrameLevels.h"

#include <algorithm>
#include <cmath>

namespace {

// Every (1 << L)-th pixel of every (1 << L)-th row from (offset, offset) on;
// the step is a constant of each instance, so that the compiler turns the
// row loop into vector shuffles.
template <int L>
void takePixels(const cv::Mat& frame, cv::Mat& picture)
{
    constexpr int step = 1 << L, offset = step / 2;
    // The sizes held apart from the matrices, which byte stores could alias.
    const int rows = picture.rows, cols = picture.cols;
    // Each row read is asked for a row ahead: the rows lie 2^L frame rows
    // apart, too far for the processor to guess them (half the time at 4096
    // x 4096).
    const size_t rowBytes = static_cast<size_t>(frame.cols);
    for (int v = 0; v < rows; ++v) {
        if (v + 1 < rows) {
            const unsigned char* next = frame.ptr<unsigned char>(offset + (v + 1) * step);
            for (size_t b = 0; b < rowBytes; b += 64)
                __builtin_prefetch(next + b);
        }
        const unsigned char* __restrict row = frame.ptr<unsigned char>(offset + v * step) + offset;
        unsigned char* __restrict out = picture.ptr<unsigned char>(v);
        for (int u = 0; u < cols; ++u)
            out[u] = row[u * step];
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
