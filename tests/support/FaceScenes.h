#pragma once
// Pictures of several faces at once for the tests of multi-face tracking:
// validation faces of the shared data cut from their photos and pasted into
// one grey picture, each where a test puts it, with their annotations moved
// along.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// A validation face cut from its photo: the landmarks' box grown by a
// quarter of its width on either side, a third of its height above and a
// quarter below, scaled so that the box's longer side is `side` pixels.
struct FaceCut {
    cv::Mat grey;  // the cut
    cv::Mat shape; // its annotation in the cut's pixels, 2n x 1 CV_64F
};

// The validation faces of helen-train at these positions among them (every
// fifth face of the folder, in name order), cut as above; false when the
// shared data is not there.
bool loadFaceCuts(const std::vector<size_t>& validationIndices, double side, std::vector<FaceCut>& cuts);

// A picture of `size` (a calm grey background) with cut k pasted with its
// top-left corner at at[k] (a cut that lies wholly outside is left out, one
// that reaches past the edge is cut there); shapes[k] gets cut k's
// annotation in the picture.
cv::Mat sceneOf(cv::Size size, const std::vector<FaceCut>& cuts, const std::vector<cv::Point>& at,
                std::vector<cv::Mat>* shapes = nullptr);

// Writes frames as DIR/0000.png, DIR/0001.png, ... (the directory created
// afresh); false when one cannot be written.
bool writeFrameSequence(const std::string& dir, const std::vector<cv::Mat>& frames);
