#include "FfmpegVideo.h"

#include "VideoFrameNumbers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

struct FfmpegVideoFile::Impl {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* conversion = nullptr;
    int stream = -1;
    bool draining = false; // the file has ended; the decoder gives its last frames
    bool ended = false;
    bool pending = false;  // the first frame, decoded by open(), not yet copied
    int rotation = 0;      // degrees clockwise that OpenCV turns the frames by
    cv::Size size;
    double frameRate = 0.0;
    cv::Mat converted; // a frame whose size or rotation differs from the buffer's
    std::unique_ptr<VideoFrameNumbers> numbers; // from the open on

    ~Impl()
    {
        sws_freeContext(conversion);
        av_packet_free(&packet);
        av_frame_free(&picture);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    // The next decoded frame into `picture`, numbered; false at the end of
    // the stream. A packet the decoder refuses, a frame that fails to decode
    // and a damaged stretch of the container are read past, as
    // VideoFrameNumbers counts them.
    bool decodeNext()
    {
        while (!ended) {
            const int received = avcodec_receive_frame(decoder, picture);
            if (received >= 0) {
                numbers->frameRead(stampSeconds());
                return true;
            }
            if (draining) {
                ended = true;
                break;
            }
            if (received != AVERROR(EAGAIN)) { // a frame that failed to decode
                ended = !numbers->failedRead();
                continue;
            }
            const int read = av_read_frame(format, packet);
            if (read == AVERROR(EAGAIN))
                continue;
            if (read < 0 && read != AVERROR_EOF && numbers->failedRead())
                continue; // a damaged stretch of the container
            if (read < 0) {
                // End of the file: the decoder gives the frames it still holds.
                draining = true;
                if (avcodec_send_packet(decoder, nullptr) < 0)
                    ended = true;
                continue;
            }
            if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) < 0)
                ended = !numbers->failedRead();
            av_packet_unref(packet);
        }
        numbers->streamEnded();
        return false;
    }

    // The decoded frame's time stamp in seconds from the stream's start; NaN without one.
    double stampSeconds() const
    {
        const AVStream* s = format->streams[stream];
        const int64_t stamp = picture->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE)
            return std::nan("");
        const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
        return static_cast<double>(stamp - start) * av_q2d(s->time_base);
    }

    // `picture` as blue-green-red into out (its own size, rotated).
    bool convert(cv::Mat& out)
    {
        const int width = picture->width, height = picture->height;
        if (width <= 0 || height <= 0)
            return false;
        conversion = sws_getCachedContext(conversion, width, height, static_cast<AVPixelFormat>(picture->format),
                                          width, height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                          nullptr);
        if (conversion == nullptr)
            return false;
        // swscale's vector converters fill whole blocks of pixels where the
        // row's storage has room for them and finish the rest otherwise, to
        // other roundings: the rows get the stride OpenCV's picture has
        // (av_frame_get_buffer with 32-byte alignment). Where that is the
        // frame's own width, the conversion writes into out directly.
        const int stride = openCvStride(width);
        if (rotation == 0)
            out.create(height, width, CV_8UC3);
        const bool direct = rotation == 0 && static_cast<size_t>(stride) == out.step[0];
        if (!direct)
            converted.create(height, stride / 3 + 1, CV_8UC3);
        cv::Mat& target = direct ? out : converted;
        uint8_t* planes[4] = {target.data, nullptr, nullptr, nullptr};
        int steps[4] = {stride, 0, 0, 0};
        sws_scale(conversion, picture->data, picture->linesize, 0, height, planes, steps);
        if (direct)
            return true;
        const cv::Mat rows(height, width, CV_8UC3, converted.data, static_cast<size_t>(stride));
        if (rotation == 90)
            cv::rotate(rows, out, cv::ROTATE_90_CLOCKWISE);
        else if (rotation == 270)
            cv::rotate(rows, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        else if (rotation == 180)
            cv::rotate(rows, out, cv::ROTATE_180);
        else
            rows.copyTo(out);
        return true;
    }

    // The row stride av_frame_get_buffer(frame, 32) gives a BGR24 frame of
    // this width: the width widened by powers of two until the row is a
    // multiple of 32 bytes.
    static int openCvStride(int width)
    {
        int linesizes[4] = {0, 0, 0, 0};
        for (int align = 1; align <= 32; align += align) {
            if (av_image_fill_linesizes(linesizes, AV_PIX_FMT_BGR24, FFALIGN(width, align)) < 0)
                return 3 * width;
            if ((linesizes[0] & 31) == 0)
                break;
        }
        return linesizes[0];
    }
};

FfmpegVideoFile::FfmpegVideoFile() : impl_(new Impl) {}
FfmpegVideoFile::~FfmpegVideoFile() = default;

bool FfmpegVideoFile::open(const std::string& path)
{
    impl_.reset(new Impl);
    // A file this reader refuses goes on to OpenCV's readers, which say what
    // is wrong with it: quiet until the first frame, then FFmpeg's errors
    // alone, as OpenCV has it.
    av_log_set_level(AV_LOG_QUIET);
    const bool opened = openQuietly(path);
    av_log_set_level(AV_LOG_ERROR);
    return opened;
}

bool FfmpegVideoFile::openQuietly(const std::string& path)
{
    Impl& v = *impl_;
    if (avformat_open_input(&v.format, path.c_str(), nullptr, nullptr) < 0)
        return false;
    if (avformat_find_stream_info(v.format, nullptr) < 0)
        return false;
    // The first video stream, as OpenCV takes it.
    for (unsigned k = 0; k < v.format->nb_streams; ++k)
        if (v.format->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            v.stream = static_cast<int>(k);
            break;
        }
    if (v.stream < 0)
        return false;
    AVStream* stream = v.format->streams[v.stream];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr)
        return false;
    v.decoder = avcodec_alloc_context3(codec);
    if (v.decoder == nullptr || avcodec_parameters_to_context(v.decoder, stream->codecpar) < 0)
        return false;
    // One decoding thread: the frames are the same, the memory a fraction.
    v.decoder->thread_count = 1;
    if (avcodec_open2(v.decoder, codec, nullptr) < 0)
        return false;
    v.picture = av_frame_alloc();
    v.packet = av_packet_alloc();
    if (v.picture == nullptr || v.packet == nullptr)
        return false;

    // OpenCV's rotation: the display matrix's angle, clockwise, by quarter turns only.
    if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        int angle = -static_cast<int>(std::lround(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix))));
        if (angle < 0)
            angle += 360;
        if (angle == 90 || angle == 180 || angle == 270)
            v.rotation = angle;
    }
    // OpenCV's frame rate: the average, else the container's guess, else the time base.
    double rate = av_q2d(stream->avg_frame_rate);
    if (!(rate > 0.0))
        rate = av_q2d(stream->r_frame_rate);
    if (!(rate > 0.0) && v.decoder->time_base.num > 0)
        rate = 1.0 / av_q2d(v.decoder->time_base);
    // A rate the file cannot have (a header of garbage) counts as unknown.
    v.frameRate = std::isfinite(rate) && rate >= 0.1 && rate <= 1000.0 ? rate : 0.0;
    // The frame count as OpenCV reads it: the stream's, else the duration's.
    long long declared = stream->nb_frames > 0 && stream->nb_frames < (1LL << 40) ? stream->nb_frames : 0;
    if (declared == 0 && v.format->duration > 0 && v.frameRate > 0.0)
        declared = std::llround(static_cast<double>(v.format->duration) / AV_TIME_BASE * v.frameRate);
    v.numbers = std::make_unique<VideoFrameNumbers>(v.frameRate, declared);

    cv::Mat first;
    if (!v.decodeNext() || !v.convert(first))
        return false;
    v.size = first.size();
    v.pending = true;
    return true;
}

cv::Size FfmpegVideoFile::frameSize() const { return impl_->size; }

long long FfmpegVideoFile::videoFrameNumber() const
{
    return impl_->numbers ? impl_->numbers->loss().lastFrame : -1;
}

VideoReadLoss FfmpegVideoFile::readLoss() const
{
    return impl_->numbers ? impl_->numbers->loss() : VideoReadLoss();
}

double FfmpegVideoFile::recordedFrameRate() const { return impl_->frameRate; }

FrameStatus FfmpegVideoFile::copyLatest(cv::Mat& buffer, int)
{
    Impl& v = *impl_;
    if (!v.pending && !v.decodeNext())
        return FrameStatus::EndOfStream;
    v.pending = false;
    const bool sameSize = v.picture->width == (v.rotation % 180 == 0 ? v.size.width : v.size.height) &&
                          v.picture->height == (v.rotation % 180 == 0 ? v.size.height : v.size.width);
    if (sameSize && v.rotation == 0) {
        buffer.create(v.size, CV_8UC3);
        if (!v.convert(buffer))
            return FrameStatus::EndOfStream;
        return FrameStatus::Copied;
    }
    cv::Mat own;
    if (!v.convert(own))
        return FrameStatus::EndOfStream;
    toBgrFrame(own, v.size, buffer);
    return FrameStatus::Copied;
}
