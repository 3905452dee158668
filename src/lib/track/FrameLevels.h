#pragma once
// The working levels of a frame, on which a followed face is tracked where
// it is near the model's reference size. Level 0 is the grey frame itself;
// level L >= 1 is the frame's pixel (2^L u + 2^(L-1), 2^L v + 2^(L-1)) at
// (u, v), every 2^L-th pixel of every 2^L-th row, so that a position p of
// the level (pixel centres at whole numbers, as in the frame) is the frame
// position 2^L p + 2^(L-1). Taking pixels rather than averaging them reads
// one row in 2^L from memory and no more: the fit, the check, the
// refinement and the template read a large face in the level's picture,
// in the cache, instead of scattered over the frame. The level keeps the
// frame's own pixels, as the fit's windows took them from the frame several
// pixels apart on a large face.
//
// A face's level follows its width with hysteresis (levelForFace): it is
// at most kCoarserWidth pixels wide at its level, and a finer level is
// taken again once it is below kFinerWidth there. A face of up to
// kCoarserWidth pixels is thus tracked on the frame itself.
//
// Level pictures are made when first asked for in a frame (reset() begins
// one) into storage kept from frame to frame. The shape and pose maps are
// exact at level 0 (nothing is touched) and multiply and add powers of two
// elsewhere.

#include <opencv2/core.hpp>

#include <array>

class FrameLevels {
public:
    // Widths in frame pixels / 2^level at which a face goes to the next
    // finer and the next coarser level.
    static constexpr double kFinerWidth = 150.0;
    static constexpr double kCoarserWidth = 360.0;
    static constexpr int kMaxLevel = 6;

    // The level of a face `width` frame pixels wide that was tracked at
    // `current` (0 .. kMaxLevel).
    static int levelForFace(int current, double width);

    // A new frame (CV_8U grey, kept as a handle): its level pictures are made
    // again when asked for.
    void reset(const cv::Mat& grey);
    const cv::Mat& frame() const { return frame_; }
    // The picture of a level of the frame (level 0: the frame), made on the
    // first call in the frame; empty where the frame has no pixel of the
    // level (a frame narrower or lower than 2^(level-1) + 1).
    const cv::Mat& picture(int level);

    // Frame position x at `level`, and back.
    static double toLevel(double x, int level) { return level == 0 ? x : (x - offset(level)) / scale(level); }
    static double toFrame(double x, int level) { return level == 0 ? x : x * scale(level) + offset(level); }
    // A 2D shape (2n x 1 CV_64F, x's then y's) of the frame into `out` at
    // `level`; in place back into the frame.
    static void shapeToLevel(const cv::Mat& shape, int level, cv::Mat& out);
    static void shapeToFrame(cv::Mat& shape, int level);
    // The fitter's global parameters (6 x 1 CV_64F: scale, three angles,
    // x and y translation) of a pose in the frame, in place to the pose of
    // the same shape at `level`, and back.
    static void poseToLevel(cv::Mat& global, int level);
    static void poseToFrame(cv::Mat& global, int level);
    // A rectangle of a level's pixels in frame pixels: its corner's
    // position, its size times 2^level.
    static cv::Rect rectToFrame(const cv::Rect& rect, int level);

private:
    static double scale(int level) { return static_cast<double>(1 << level); }
    static double offset(int level) { return level == 0 ? 0.0 : static_cast<double>(1 << (level - 1)); }

    cv::Mat frame_;
    std::array<cv::Mat, kMaxLevel + 1> pictures_;
    std::array<bool, kMaxLevel + 1> made_{};
};
