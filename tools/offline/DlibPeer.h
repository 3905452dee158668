#pragma once
// dlib's HOG face detector and 68-point regression-tree predictor, behind an
// interface without dlib types, so that measuring programs can compare our
// tracker with it. Built against dlib only where LQ_HAVE_DLIB is defined;
// elsewhere available() is false and nothing can be loaded.

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

class DlibPeer {
public:
    DlibPeer();
    ~DlibPeer();
    DlibPeer(const DlibPeer&) = delete;
    DlibPeer& operator=(const DlibPeer&) = delete;

    // Whether this build has dlib at all.
    static bool available();
    static const char* defaultModelPath();

    // Reads the predictor model; false (with a message in `error`) when it cannot.
    bool load(const std::string& predictorPath, std::string& error);

    // Face boxes in a CV_8U grey image, strongest first. upsample: how many
    // times the image is doubled before the search (dlib's detector finds
    // faces of about 80 pixels and more at 0).
    std::vector<cv::Rect> detect(const cv::Mat& grey, int upsample = 0);
    // 68 points in the face box, as a 136 x 1 CV_64F shape (all x, then all y).
    cv::Mat predict(const cv::Mat& grey, const cv::Rect& face);
    // Same, into `shape` (reused when it has the size and type).
    void predict(const cv::Mat& grey, const cv::Rect& face, cv::Mat& shape);
    // The 68 points in the largest face the detector finds, as dlib is used
    // beside our tracker everywhere (detection on every picture, prediction
    // from the largest box); empty when it finds none.
    cv::Mat largestFaceShape(const cv::Mat& grey, int upsample);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Index of the largest rectangle, -1 when there is none.
int largestRect(const std::vector<cv::Rect>& boxes);

// One peer per worker thread (dlib's detector and predictor keep scratch
// state and are not shared between threads).
class DlibPeerPool {
public:
    // False (with a message in `error`) when this build has no dlib or the
    // predictor cannot be read; withPredictor false loads none (detection only).
    bool start(int workers, bool withPredictor, const std::string& predictorPath, std::string& error);
    DlibPeer& operator[](int worker) { return *peers_[static_cast<size_t>(worker)]; }
    int size() const { return static_cast<int>(peers_.size()); }

private:
    std::vector<std::unique_ptr<DlibPeer>> peers_;
};
