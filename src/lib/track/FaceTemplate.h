#pragma once
// The face template of a followed face: cut around the fit from a reduced
// picture of the face's working level (FrameLevels: the frame itself for a
// face of up to 360 pixels), and found again in the next frame before its
// fit, by normalised correlation (TemplateSearch) over a search area.
//
// The reduced picture is 0.3 of the level's picture. The search area: where
// the reduced picture has no more pixels than a 640 x 480 frame's, the whole
// of it (a face of up to 360 pixels in a 640 x 480 frame is searched for in
// the whole frame, as ever); otherwise the template's place grown on each
// side by half the template's size (at least kSearchMargin reduced pixels),
// sampled from that area of the level alone. So neither the template nor the
// search area, nor the pixels read, grow with the camera or the face: a
// continued frame of a 1600-pixel face in a 4096 x 4096 frame searches what
// one of a 200-pixel face does.
//
// Positions are reduced pixels of the level's grid (level pixel x is
// reduced x * 0.3); a search area starts on a multiple of 3 of them, that is
// on a whole pixel of the level, so that every area samples the level on
// the same grid. Back in the level's pixels a reduced position or size is
// multiplied by 10/3 and truncated toward zero. The caller maps the level's
// pixels to the frame's.

#include "track/TemplateSearch.h"

#include <opencv2/core.hpp>

#include <limits>

class FaceTemplate {
public:
    // Least growth of the search area beyond the template, reduced pixels.
    static constexpr int kSearchMargin = 32;

    // Where the template matches best in `picture` (CV_8U, the picture of
    // working level `level`): its rectangle in the picture's pixels; empty
    // when there is no template or it does not fit the search area. Ties
    // and NaN scores as bestMatchPosition.
    cv::Rect relocate(const cv::Mat& picture, int level);
    // Cuts the template of the region [x0, x1) x [y0, y1) of `picture` (its
    // pixels, inside it), the picture of working level `level`; returns its
    // rectangle in the picture's pixels (empty, and no template, where
    // nothing of it is left in the reduced picture). The reduced picture of
    // this frame's search is cut from where it holds the region at that
    // level, unless `freshPicture` (the frame was not searched at it);
    // otherwise a reduced picture of the region is made.
    cv::Rect cut(const cv::Mat& picture, int level, double x0, double y0, double x1, double y1, bool freshPicture);
    // No template (the next relocate finds nothing).
    void clear();

    const cv::Mat& pixels() const { return template_; }
    // The reduced picture of the last search or cut, and the scores of the
    // last search (one per placement of the template in the picture).
    const cv::Mat& picture() const { return picture_; }
    const cv::Mat& scores() const { return scores_; }
    // The highest of them, where the last search placed the template (1:
    // the same picture); NaN before a search.
    double bestScore() const { return bestScore_; }
    // The reduced picture's first pixel in reduced pixels of its level's grid.
    cv::Point pictureOrigin() const { return pictureOrigin_; }

    // Row and column of the highest score, scanning row by row from the top:
    // ties keep the upper, then the left one; NaN never wins; (0, 0) when no
    // score exceeds -2.
    static cv::Point bestMatchPosition(const cv::Mat& scores);

private:
    // The whole level picture reduced (its size is that of the picture times
    // 0.3, truncated), as it has always been made.
    void reduceWhole(const cv::Mat& picture, int level);
    // The reduced picture of the area [u0, u1) x [v0, v1) of the grid, the
    // corners moved out to multiples of 3 and in to the picture.
    void reduceArea(const cv::Mat& picture, int level, int u0, int v0, int u1, int v1);
    // Whether a level picture of this size is reduced and searched whole.
    static bool searchedWhole(cv::Size picture);
    // Reduced position or size back in the level's pixels.
    static int toLevel(int reduced);

    cv::Mat template_;        // a top-left region of templateBuffer_
    cv::Rect templatePlace_;  // in reduced pixels
    cv::Mat picture_;
    cv::Point pictureOrigin_;
    int pictureLevel_ = -1;  // the level picture_ was reduced from
    cv::Mat scores_; // a top-left region of scoreBuffer_
    double bestScore_ = std::numeric_limits<double>::quiet_NaN();
    // Grow-only storage behind template_ and scores_, so that size changes
    // from frame to frame do not allocate.
    cv::Mat templateBuffer_;
    cv::Mat scoreBuffer_;
    TemplateSearch search_;
};
