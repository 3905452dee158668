/*
 * Reads at most the first 26 bytes of a file, recognizes the format by its signature, and takes
 * width and height from fixed offsets (PNG, BMP) or by reading on through the same stream (JPEG,
 * PNM). Sizes that are found pass one range check, so a caller gets either a positive size or an
 * empty one. For a sequence pattern the lowest-numbered file is measured, otherwise the path
 * itself.
 */
#include "ImageHeader.h"

#include "ImageSequence.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace ImageHeader {

namespace {

// At most four bytes fit the result; the bytes 0x02 0x80 give 2 * 256 + 128 = 640.
std::uint32_t bigEndian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

std::int32_t littleEndian32(const unsigned char* p)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

// The parameters are wider than int so that an unsigned 32-bit PNG size or a negated BMP height
// arrives unchanged; the upper limit keeps both casts within int.
cv::Size positive(long long width, long long height)
{
    if (width <= 0 || height <= 0 || width > 1000000000LL || height > 1000000000LL)
        return cv::Size();
    return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

// JPEG: the frame header (SOF0..SOF15 but DHT, JPG and DAC) among the
// markers before the scan.
cv::Size jpegSize(std::istream& in)
{
    in.seekg(2);
    for (int markers = 0; markers < 1000 && in; ++markers) {
        int byte = in.get();
        while (in && byte != 0xFF)
            byte = in.get();
        int marker = in.get();
        // A marker code may be preceded by several 0xFF fill bytes.
        while (in && marker == 0xFF)
            marker = in.get();
        if (!in || marker == 0xD9 || marker == 0xDA) // end of picture, start of scan
            return cv::Size();
        // Reading a length after one of these would swallow the bytes of the next marker.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) // no length
            continue;
        unsigned char length[2];
        if (!in.read(reinterpret_cast<char*>(length), 2))
            return cv::Size();
        const int segment = static_cast<int>(bigEndian(length, 2));
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            unsigned char sof[5];
            if (!in.read(reinterpret_cast<char*>(sof), 5))
                return cv::Size();
            // The five bytes are the sample precision, then the height, then the width, hence the
            // swapped offsets.
            return positive(bigEndian(sof + 3, 2), bigEndian(sof + 1, 2));
        }
        // The segment length counts its own two bytes; a smaller one would move the stream
        // backwards.
        if (segment < 2)
            return cv::Size();
        in.seekg(segment - 2, std::ios::cur);
    }
    return cv::Size();
}

// PNM: "P1".."P6", then width and height as text, with # comments.
cv::Size pnmSize(std::istream& in)
{
    in.seekg(2);
    long long values[2] = {0, 0};
    for (long long& value : values) {
        int c = in.get();
        while (in && (std::isspace(c) || c == '#')) {
            if (c == '#')
                while (in && c != '\n')
                    c = in.get();
            c = in.get();
        }
        if (!in || !std::isdigit(c))
            return cv::Size();
        // Twelve digits cannot overflow the value yet exceed the limit in positive(). A file that
        // ends right after the second number still yields its size.
        for (int digits = 0; in && std::isdigit(c) && digits < 12; ++digits, c = in.get())
            value = 10 * value + (c - '0');
    }
    return positive(values[0], values[1]);
}

} // namespace

cv::Size declaredSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[26] = {};
    // A shorter file is still examined from two bytes up, since a tiny PNM may have fewer than 26;
    // the unread bytes of head stay zero.
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) && in.gcount() < 2)
        return cv::Size();
    const std::streamsize got = in.gcount();
    // A short read leaves the stream failed, and the seeks in jpegSize and pnmSize would then fail
    // too.
    in.clear();
    static const unsigned char pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 24 && std::equal(pngSignature, pngSignature + 8, head) && std::equal(head + 12, head + 16, "IHDR"))
        return positive(bigEndian(head + 16, 4), bigEndian(head + 20, 4));
    if (head[0] == 0xFF && head[1] == 0xD8)
        return jpegSize(in);
    if (got >= 26 && head[0] == 'B' && head[1] == 'M') {
        const long long height = littleEndian32(head + 22);
        return positive(littleEndian32(head + 18), height < 0 ? -height : height); // negative: top-down rows
    }
    if (head[0] == 'P' && head[1] >= '1' && head[1] <= '6')
        return pnmSize(in);
    return cv::Size();
}

cv::Size declaredFirstFrameSize(const std::string& input)
{
    const std::vector<ImageSequence::Frame> frames = ImageSequence::frames(input);
    if (!frames.empty())
        return declaredSize(frames.front().path);
    std::error_code error;
    if (std::filesystem::is_regular_file(input, error))
        return declaredSize(input);
    return cv::Size();
}

} // namespace ImageHeader
