#pragma once
// Image-sequence patterns as OpenCV's and FFmpeg's readers take them: one
// number field, PREFIX%dSUFFIX, PREFIX%0NdSUFFIX or PREFIX%NdSUFFIX ("%%"
// is a percent sign), the field in the file name (not in a folder's).

#include <string>
#include <vector>

namespace ImageSequence {

struct Frame {
    long long number;
    std::string path; // as the pattern spells it
};

// The existing files the pattern names, in number order; empty when the
// path is no such pattern.
std::vector<Frame> frames(const std::string& pattern);

} // namespace ImageSequence
