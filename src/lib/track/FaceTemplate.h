#pragma once
// The face template of a followed face: cut around the fit from a reduced
// picture of the frame, and found again in the next frame before its fit,
// by normalised correlation (TemplateSearch) over a search area.
//
// The reduced picture is 0.3 of the frame at the template's level: the
// frame halved `level` times, the level chosen from the face's width when
// the template is cut, so that the face is at most kCoarserWidth pixels wide
// at its level (a finer level again once it is below kFinerWidth there).
// The search area: where the frame's reduced picture at that level has no
// more pixels than a 640 x 480 frame's at level 0, the whole of it (a face
// of up to 360 pixels in a 640 x 480 frame is searched for in the whole
// frame, as ever); otherwise the template's place grown on each side by half
// the template's size (at least kSearchMargin reduced pixels), sampled from
// the frame alone. So neither the template nor the search area, nor the
// frame pixels read, grow with the camera or the face: a continued frame of
// a 1600-pixel face in a 4096 x 4096 frame costs what one of a 200-pixel
// face does.
//
// Positions are reduced pixels of the level's grid (frame pixel x is
// reduced x * 0.3 / 2^level); a search area starts on a multiple of 3 of
// them, that is on a whole frame pixel, so that every area of a level
// samples the frame on the same grid. Back in frame pixels a reduced
// position or size is multiplied by 10/3 * 2^level and truncated toward
// zero.

#include "track/TemplateSearch.h"

#include <opencv2/core.hpp>

#include <limits>

class FaceTemplate {
public:
    // Below this width at its level the face goes to the next finer level,
    // above kCoarserWidth to the next coarser one (frame pixels / 2^level).
    static constexpr double kFinerWidth = 150.0;
    static constexpr double kCoarserWidth = 360.0;
    static constexpr int kMaxLevel = 6;
    // Least growth of the search area beyond the template, reduced pixels.
    static constexpr int kSearchMargin = 32;

    // Where the template matches best in `grey` (CV_8U): its rectangle in
    // frame pixels; empty when there is no template or it does not fit the
    // search area. Ties and NaN scores as bestMatchPosition.
    cv::Rect relocate(const cv::Mat& grey);
    // Cuts the template of the frame region [x0, x1) x [y0, y1) (frame
    // pixels, inside the frame) at the level for a face `faceWidth` pixels
    // wide; returns its rectangle in frame pixels (empty, and no template,
    // where nothing of it is left in the reduced picture). The picture of
    // this frame's search is cut from where it holds the region at that
    // level, unless `freshPicture` (the frame was not searched); otherwise
    // a picture of the region is made.
    cv::Rect cut(const cv::Mat& grey, double x0, double y0, double x1, double y1, double faceWidth,
                 bool freshPicture);
    // No template (the next relocate finds nothing); the level stays.
    void clear();

    int level() const { return level_; }
    const cv::Mat& pixels() const { return template_; }
    // The reduced picture of the last search or cut, and the scores of the
    // last search (one per placement of the template in the picture).
    const cv::Mat& picture() const { return picture_; }
    const cv::Mat& scores() const { return scores_; }
    // The highest of them, where the last search placed the template (1:
    // the same picture); NaN before a search.
    double bestScore() const { return bestScore_; }
    // The picture's first pixel in reduced pixels of its level's grid.
    cv::Point pictureOrigin() const { return pictureOrigin_; }

    // Row and column of the highest score, scanning row by row from the top:
    // ties keep the upper, then the left one; NaN never wins; (0, 0) when no
    // score exceeds -2.
    static cv::Point bestMatchPosition(const cv::Mat& scores);

private:
    // The whole frame's reduced picture at `level` (its size is that of the
    // frame times 0.3 / 2^level, truncated), as it has always been made.
    void reduceWholeFrame(const cv::Mat& grey, int level);
    // The reduced picture of the area [u0, u1) x [v0, v1) of the level's
    // grid, the corners moved out to multiples of 3 and in to the frame.
    void reduceArea(const cv::Mat& grey, int level, int u0, int v0, int u1, int v1);
    // Whether a frame of this size is reduced and searched whole at `level`.
    static bool searchedWhole(cv::Size frame, int level);
    // Reduced position or size of the level back in frame pixels.
    int toFrame(int reduced, int level) const;
    static double reduction(int level);

    int level_ = 0;
    cv::Mat template_;        // a top-left region of templateBuffer_
    cv::Rect templatePlace_;  // in reduced pixels of level_'s grid
    cv::Mat picture_;
    cv::Point pictureOrigin_;
    int pictureLevel_ = -1;
    cv::Mat scores_; // a top-left region of scoreBuffer_
    double bestScore_ = std::numeric_limits<double>::quiet_NaN();
    // Grow-only storage behind template_ and scores_, so that size changes
    // from frame to frame do not allocate.
    cv::Mat templateBuffer_;
    cv::Mat scoreBuffer_;
    TemplateSearch search_;
};
