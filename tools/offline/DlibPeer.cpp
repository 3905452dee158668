/*
 * Finds faces in 8-bit grey images and places landmarks in them, converting between OpenCV and
 * dlib types on the way in and out. With dlib, load() has to succeed before predict() may run,
 * while detect() needs no model. largestFaceShape() chains detect(), largestRect() and predict(),
 * and DlibPeerPool::start() gives each worker a peer with its own detector, buffer and model.
 * Without LQ_HAVE_DLIB the same methods are stubs that find nothing and refuse to load.
 */
#include "DlibPeer.h"

#include <algorithm>

#ifdef LQ_HAVE_DLIB
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <dlib/serialize.h>
#endif

#ifdef LQ_HAVE_DLIB

struct DlibPeer::Impl {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
    dlib::array2d<unsigned char> enlarged;
    bool loaded = false;
};

DlibPeer::DlibPeer() : impl_(new Impl) {}
// Defaulted here, where Impl is complete: unique_ptr cannot delete an incomplete type, so the
// header can only declare the destructor.
DlibPeer::~DlibPeer() = default;

bool DlibPeer::available() { return true; }

bool DlibPeer::load(const std::string& predictorPath, std::string& error)
{
    try {
        dlib::deserialize(predictorPath) >> impl_->predictor;
    } catch (const std::exception& e) {
        error = "cannot read the dlib predictor " + predictorPath + ": " + e.what();
        return false;
    }
    impl_->loaded = true;
    return true;
}

std::vector<cv::Rect> DlibPeer::detect(const cv::Mat& grey, int upsample)
{
    CV_Assert(grey.type() == CV_8UC1);
    const dlib::cv_image<unsigned char> image(grey);
    std::vector<dlib::rectangle> found;
    double factor = 1.0;
    if (upsample <= 0) {
        found = impl_->detector(image);
    } else {
        // pyramid_up() replaces the image it is given, so the pixels are copied into a buffer of
        // our own first and grey stays unchanged.
        dlib::assign_image(impl_->enlarged, image);
        for (int k = 0; k < upsample; ++k) {
            dlib::pyramid_up(impl_->enlarged);
            factor *= 2.0;
        }
        found = impl_->detector(impl_->enlarged);
    }
    std::vector<cv::Rect> boxes;
    // Back to the scale of grey, with fractions cut toward zero: after one doubling, left 101 and
    // width 161 become 50 and 80.
    for (const dlib::rectangle& r : found)
        boxes.emplace_back(static_cast<int>(r.left() / factor), static_cast<int>(r.top() / factor),
                           static_cast<int>(r.width() / factor),
                           static_cast<int>(r.height() / factor));
    return boxes;
}

void DlibPeer::predict(const cv::Mat& grey, const cv::Rect& face, cv::Mat& shape)
{
    CV_Assert(grey.type() == CV_8UC1 && impl_->loaded);
    const dlib::cv_image<unsigned char> image(grey);
    // dlib's right and bottom edges are inclusive, hence the - 1: x 10 and width 5 cover columns
    // 10 to 14.
    const dlib::rectangle box(face.x, face.y, face.x + face.width - 1, face.y + face.height - 1);
    const dlib::full_object_detection points = impl_->predictor(image, box);
    const int n = static_cast<int>(points.num_parts());
    shape.create(2 * n, 1, CV_64F);
    for (int i = 0; i < n; ++i) {
        shape.at<double>(i) = static_cast<double>(points.part(i).x());
        shape.at<double>(n + i) = static_cast<double>(points.part(i).y());
    }
}

#else

struct DlibPeer::Impl {};

DlibPeer::DlibPeer() : impl_(new Impl) {}
DlibPeer::~DlibPeer() = default;

bool DlibPeer::available() { return false; }

bool DlibPeer::load(const std::string&, std::string& error)
{
    error = "this build has no dlib (install libdlib-dev and libdlib-data and build again)";
    return false;
}

std::vector<cv::Rect> DlibPeer::detect(const cv::Mat&, int) { return {}; }

// Released so that a shape left from an earlier call is not taken for a result.
void DlibPeer::predict(const cv::Mat&, const cv::Rect&, cv::Mat& shape) { shape.release(); }

#endif

const char* DlibPeer::defaultModelPath() { return "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"; }

cv::Mat DlibPeer::predict(const cv::Mat& grey, const cv::Rect& face)
{
    cv::Mat shape;
    predict(grey, face, shape);
    return shape;
}

int largestRect(const std::vector<cv::Rect>& boxes)
{
    int best = -1;
    // The strict comparison keeps the first of equal areas: 100, 400, 400 gives index 1.
    for (size_t i = 0; i < boxes.size(); ++i)
        if (best < 0 || boxes[i].area() > boxes[static_cast<size_t>(best)].area())
            best = static_cast<int>(i);
    return best;
}

cv::Mat DlibPeer::largestFaceShape(const cv::Mat& grey, int upsample)
{
    const std::vector<cv::Rect> boxes = detect(grey, upsample);
    const int best = largestRect(boxes);
    // The predictor must be loaded once a box is found; with no box predict() is not reached.
    return best < 0 ? cv::Mat() : predict(grey, boxes[static_cast<size_t>(best)]);
}

bool DlibPeerPool::start(int workers, bool withPredictor, const std::string& predictorPath, std::string& error)
{
    // Emptied here and again when a load fails, so after false size() is 0.
    peers_.clear();
    if (!DlibPeer::available()) {
        error = "this build has no dlib (install libdlib-dev and libdlib-data and build again)";
        return false;
    }
    for (int k = 0; k < workers; ++k) {
        peers_.emplace_back(new DlibPeer);
        if (withPredictor && !peers_.back()->load(predictorPath, error)) {
            peers_.clear();
            return false;
        }
    }
    return true;
}
