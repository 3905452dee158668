#pragma once
// What Tracker.track takes from Python: a NumPy uint8 array, H x W (grey),
// H x W x 1 or H x W x 3 (blue, green, red), as OpenCV's VideoCapture.read()
// gives, with any strides. frameView checks it with the GIL held and raises
// TypeError (not an ndarray, another dtype) or ValueError (another shape, an
// empty frame, more pixels than a processed frame may have) with a message
// that names what was wrong. It returns a cv::Mat header on the array's own
// pixels where OpenCV can describe their layout (rows in any order of
// memory but forward, pixels and channels packed), and otherwise on a
// packed copy, kept alive in `keeper`.

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace lqpy {

// The longest side a frame may have is not limited; its pixel count is, as
// brovik's and the Java trackFrame's.
cv::Mat frameView(const pybind11::handle& frame, pybind11::object& keeper);

} // namespace lqpy
