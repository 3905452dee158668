#pragma once
// Frames that the host passes itself (Java trackFrame), tracked one by one
// by one process-wide lindquaver::Tracker, with the model files and the
// settings (-d, --check, --faces, --detector) of the latest run (the defaults before
// one). The result is published like a run's frame, so getFacePoints,
// isTracked, getFrameNumber, getHeadPose and getFaceIds describe the frame
// just passed.
//
// The feed and a run never track at the same time: a frame passed while a
// run is active is refused, and a run asked for during a frame finds the
// process busy. Frames passed from several threads are tracked one after
// the other. The sequence starts over (frame 0, a fresh detection) when the
// model files or settings change and after a run has published its frames;
// a redetect request (the host's redetect()) makes the next frame detect.

#include <cstddef>
#include <functional>

namespace FrameFeed {

enum Result : int {
    frameTracked = 0,
    frameNotTracked = -1,
    frameUnusable = 1,   // size or channel count that describe no frame of these bytes
    frameModelFiles = 3, // the model files could not be read
    frameRunActive = 4,  // a run is active, or the process is ending
    frameInternalError = 5,
};

// Copies a frame's bytes to `to` (room for exactly the frame's length);
// false when they could not be had.
using PixelSource = std::function<bool(unsigned char* to)>;

// Tracks a frame of height rows of width x channels bytes, channels 1
// (grey), 3 (blue, green, red) or 4 (blue, green, red, alpha), which
// `pixels` copies into the feed's own buffer; length: the count of bytes
// the caller has. Returns a Result.
int trackFrame(std::size_t length, int width, int height, int channels, const PixelSource& pixels);

} // namespace FrameFeed
