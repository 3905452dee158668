/*
 * Cuts annotated faces out of photos and pastes them into one grey scene, carrying the landmarks
 * through the same shifts and scaling. A shape holds n x values, then n y values, so x and y are
 * moved as two halves. The cuts from loadFaceCuts are the input of sceneOf, whose pictures
 * writeFrameSequence can store as numbered files.
 */
#include "FaceScenes.h"

#include "FaceData.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

bool loadFaceCuts(const std::vector<size_t>& validationIndices, double side, std::vector<FaceCut>& cuts)
{
    // When false is returned, cuts still holds the faces cut before the failing one.
    cuts.clear();
    std::vector<AnnotatedFace> all = loadFaceFolder(std::string(LQ_DATA_DIR) + "/faces/helen-train", false);
    std::vector<AnnotatedFace> training, validation;
    splitFaces(all, training, validation);
    for (const size_t index : validationIndices) {
        if (index >= validation.size())
            return false;
        const AnnotatedFace& face = validation[index];
        const cv::Mat photo = cv::imread(face.name, cv::IMREAD_GRAYSCALE);
        if (photo.empty())
            return false;
        const int n = face.shape.rows / 2;
        double minX, maxX, minY, maxY;
        cv::minMaxLoc(face.shape.rowRange(0, n), &minX, &maxX);
        cv::minMaxLoc(face.shape.rowRange(n, 2 * n), &minY, &maxY);
        const double w = maxX - minX, h = maxY - minY;
        // The casts drop fractions, so the landmarks are later shifted by grown.x and grown.y, not
        // by the exact margins.
        const cv::Rect grown(static_cast<int>(minX - 0.25 * w), static_cast<int>(minY - 0.35 * h),
                             static_cast<int>(1.5 * w), static_cast<int>(1.6 * h));
        const cv::Rect inside = grown & cv::Rect(0, 0, photo.cols, photo.rows);
        // With side 100 and a 200 x 180 landmark box the scale is 0.5, and the 300 x 288 grown box
        // becomes a 150 x 144 cut.
        const double scale = side / std::max(w, h);
        FaceCut cut;
        // Where the grown box leaves the photo, the cut stays mid-grey and keeps its full size.
        cv::Mat padded(grown.size(), CV_8U, cv::Scalar(128));
        photo(inside).copyTo(padded(inside - grown.tl()));
        cv::resize(padded, cut.grey, cv::Size(), scale, scale, cv::INTER_AREA);
        cut.shape = face.shape.clone();
        cut.shape.rowRange(0, n) = (cut.shape.rowRange(0, n) - grown.x) * scale;
        cut.shape.rowRange(n, 2 * n) = (cut.shape.rowRange(n, 2 * n) - grown.y) * scale;
        cuts.push_back(cut);
    }
    return true;
}

cv::Mat sceneOf(cv::Size size, const std::vector<FaceCut>& cuts, const std::vector<cv::Point>& at,
                std::vector<cv::Mat>* shapes)
{
    cv::Mat scene(size, CV_8U);
    // A calm background: a soft left-to-right gradient.
    for (int x = 0; x < size.width; ++x)
        scene.col(x).setTo(cv::Scalar(90 + 60 * x / std::max(1, size.width)));
    if (shapes)
        shapes->clear();
    for (size_t k = 0; k < cuts.size() && k < at.size(); ++k) {
        const cv::Rect placed(at[k], cuts[k].grey.size());
        const cv::Rect inside = placed & cv::Rect(cv::Point(), size);
        // A cut placed at x = -30 is read from its column 30 onwards.
        if (!inside.empty())
            cuts[k].grey(inside - at[k]).copyTo(scene(inside));
        // Runs for cuts outside the picture too, so that shapes[k] keeps matching cuts[k].
        if (shapes) {
            // Without the clone the shift would write into the caller's cut, since Mat copies
            // share their pixels.
            cv::Mat shape = cuts[k].shape.clone();
            const int n = shape.rows / 2;
            shape.rowRange(0, n) += at[k].x;
            shape.rowRange(n, 2 * n) += at[k].y;
            shapes->push_back(shape);
        }
    }
    return scene;
}

bool writeFrameSequence(const std::string& dir, const std::vector<cv::Mat>& frames)
{
    std::error_code error;
    // Clears frames of an earlier, longer sequence, which would otherwise follow the new ones.
    std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
    for (size_t t = 0; t < frames.size(); ++t) {
        char name[32];
        std::snprintf(name, sizeof name, "/%04zu.png", t);
        if (!cv::imwrite(dir + name, frames[t]))
            return false;
    }
    return true;
}
