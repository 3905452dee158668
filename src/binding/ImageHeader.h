#pragma once
// The size a picture file declares in its header, read without decoding the
// picture: PNG, JPEG, BMP and the binary and plain PNM forms (PBM, PGM,
// PPM). A frame too large to process is refused from it before it is
// decoded (a 757 kB PNG may declare 16000x16000 pixels, 2.35 GB decoded).

#include <opencv2/core.hpp>

#include <string>

namespace ImageHeader {

// The declared width and height; an empty size when the file is none of
// these forms, cannot be read or declares no positive size.
cv::Size declaredSize(const std::string& path);

// For a video input (a picture, or an image-sequence pattern whose first
// frame is the existing file of the lowest number): the size its first
// frame declares; empty when unknown (a video file, no such file).
cv::Size declaredFirstFrameSize(const std::string& input);

} // namespace ImageHeader
