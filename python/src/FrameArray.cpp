/*
 * Turns the Python object given as a frame into a cv::Mat header, or raises a Python error that
 * says what is wrong with it. The checks run from the object's type through dtype, dimensions and
 * channels to size, so each may rely on those before it. Only a frame that passed them all is
 * tested for its memory layout, and copied if OpenCV cannot describe it.
 */
#include "FrameArray.h"

#include "RunLoop.h" // maxFramePixels

#include <string>

namespace py = pybind11;

namespace lqpy {

namespace {

constexpr const char* kExpected = "a numpy.ndarray of dtype uint8, H x W (grey) or H x W x 3 (BGR)";

std::string typeName(const py::handle& object) { return py::str(py::type::of(object).attr("__name__")); }

// Whether OpenCV can take the array's memory as it is: forward rows of
// packed pixels.
bool describable(const py::array& a, int channels)
{
    const auto* strides = a.strides();
    // A crop img[:, 100:200] of a 640-pixel-wide BGR image keeps its row stride of 1920, at least
    // 100 * 3, and is used in place; img[::-1] has a negative one and gets copied.
    if (strides[0] <= 0 || strides[0] < static_cast<py::ssize_t>(a.shape(1)) * channels)
        return false;
    if (a.ndim() == 2)
        return strides[1] == 1;
    return strides[1] == channels && strides[2] == 1;
}

} // namespace

cv::Mat frameView(const py::handle& frame, py::object& keeper)
{
    if (!py::isinstance<py::array>(frame))
        throw py::type_error("Tracker.track: the frame must be " + std::string(kExpected) + ", not " +
                             typeName(frame));
    py::array a = py::reinterpret_borrow<py::array>(frame);
    if (!a.dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::type_error("Tracker.track: the frame must have dtype uint8, not " +
                             std::string(py::str(a.dtype())) + " (convert it with frame.astype(numpy.uint8))");
    if (a.ndim() != 2 && a.ndim() != 3)
        throw py::value_error("Tracker.track: the frame must be H x W (grey) or H x W x 3 (BGR), not an array of " +
                              std::to_string(a.ndim()) + " dimensions");
    const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
    if (channels != 1 && channels != 3)
        throw py::value_error("Tracker.track: the frame has " + std::to_string(channels) +
                              " channels; give 1 (grey) or 3 (BGR)" +
                              (channels == 4 ? " (cv2.cvtColor(frame, cv2.COLOR_BGRA2BGR) drops the alpha)" : ""));
    const py::ssize_t height = a.shape(0), width = a.shape(1);
    if (height == 0 || width == 0)
        throw py::value_error("Tracker.track: the frame is empty (" + std::to_string(width) + "x" +
                              std::to_string(height) + " pixels)");
    // Multiplied as long long, since two int sides could overflow. As neither side is 0 here,
    // neither exceeds the pixel limit, so the int casts below lose nothing.
    if (static_cast<long long>(width) * height > maxFramePixels)
        throw py::value_error("Tracker.track: the frame has " + std::to_string(width) + "x" + std::to_string(height) +
                              " pixels, more than 4096x4096; scale it down first (cv2.resize)");

    if (!describable(a, channels))
        a = py::module_::import("numpy").attr("ascontiguousarray")(a);
    // The returned header owns no pixels: the caller must hold keeper for as long as it uses the
    // Mat.
    keeper = a;
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels),
                   const_cast<void*>(a.data()), static_cast<size_t>(a.strides(0)));
}

} // namespace lqpy
