#include "IO.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <string>
#include <type_traits>

namespace {

// Most bytes a stored size may ask for on a stream that cannot tell its length.
const std::uint64_t kUnknownLengthLimit = std::uint64_t(256) << 20;

// The open-failure lines of the two mesh files name their readers by fixed
// numbers in place of a line.
const int kConnectivityReader = 111;
const int kTriangulationReader = 125;

[[noreturn]] void reportOpenFailure(SourceLine where, const std::string& path)
{
    raiseModelError(where, "ERROR(%s,%d) : Failed opening file %s for reading\n", path.c_str());
}

// A FIFO would block the open for ever and a device such as /dev/zero never
// ends, so only regular files (or links to them) are opened. A path that
// does not exist is left to the open, which reports it as a failed open.
// Returns the file's size.
std::uintmax_t requireRegularFile(const std::string& path, SourceLine where)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status))
        return 0;
    if (!fs::is_regular_file(status))
        raiseModelError(where, "ERROR(%s,%d) : File %s is not a regular file\n", path.c_str());
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Characters of a stream's buffer one by one (its public interface).
class BufferCharacters {
public:
    explicit BufferCharacters(std::streambuf& buffer) : buffer_(buffer) {}
    int peek() { return buffer_.sgetc(); }
    int next() { return buffer_.snextc(); }
    void done() {}

private:
    std::streambuf& buffer_;
};

// Characters of a model file held in memory (IO::ModelFile), by pointer;
// done() moves the buffer's position to where the reading ended.
class MemoryCharacters {
public:
    explicit MemoryCharacters(IO::ModelFileBuffer& buffer)
        : buffer_(buffer), at_(buffer.cursor()), end_(buffer.end())
    {
    }
    int peek() const { return at_ < end_ ? static_cast<unsigned char>(*at_) : std::char_traits<char>::eof(); }
    int next()
    {
        ++at_;
        return peek();
    }
    void done() { buffer_.moveTo(at_); }

private:
    IO::ModelFileBuffer& buffer_;
    const char* at_;
    const char* end_;
};

// operator>> for the model's numbers without its costs per value (a
// sentry, the locale's facets, a virtual call per character): the same
// grammar and the same range checks as libstdc++'s num_get in the classic
// locale, read straight from the stream's buffer (by pointer where it is a
// model file in memory), so that a file reads to the same values and fails
// where it failed. A stream in another locale or with other format flags is
// read by operator>> itself.
class NumberReader {
public:
    explicit NumberReader(std::istream& stream)
        : stream_(stream),
          plain_(stream.flags() == (std::ios_base::skipws | std::ios_base::dec) &&
                 stream.getloc() == std::locale::classic()),
          memory_(plain_ ? dynamic_cast<IO::ModelFileBuffer*>(stream.rdbuf()) : nullptr)
    {
    }

    template <typename T>
    bool read(T& value)
    {
        if (!plain_)
            return static_cast<bool>(stream_ >> value);
        if (memory_ != nullptr) {
            MemoryCharacters characters(*memory_);
            return readFrom(characters, value);
        }
        if (stream_.rdbuf() == nullptr) {
            stream_.setstate(std::ios_base::failbit);
            return false;
        }
        BufferCharacters characters(*stream_.rdbuf());
        return readFrom(characters, value);
    }

    // One byte after the whitespace, as operator>>(char&) takes it.
    bool readByte(unsigned char& value)
    {
        if (!plain_) {
            char byte = 0;
            const bool ok = static_cast<bool>(stream_ >> byte);
            value = static_cast<unsigned char>(byte);
            return ok;
        }
        return read(value);
    }

private:
    using Traits = std::char_traits<char>;

    static bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }

    template <typename Characters, typename T>
    bool readFrom(Characters& characters, T& value)
    {
        bool ok = startToken(characters);
        if (ok) {
            if constexpr (std::is_same_v<T, unsigned char>) {
                // operator>>(char&): the byte itself, no end-of-file check after it.
                value = static_cast<unsigned char>(characters.peek());
                characters.next();
                characters.done();
                return true;
            } else if constexpr (std::is_same_v<T, int>) {
                ok = parseInt(characters, value);
            } else {
                ok = parseFloating(characters, value);
            }
        }
        const bool atEnd = characters.peek() == Traits::eof();
        characters.done();
        return finish(ok, atEnd);
    }

    // The sentry's part: a good stream, whitespace skipped, a character left.
    template <typename Characters>
    bool startToken(Characters& characters)
    {
        if (!stream_.good())
            return false;
        int c = characters.peek();
        while (c != Traits::eof() && isSpace(c))
            c = characters.next();
        return c != Traits::eof();
    }

    // The state num_get leaves: end of file seen after the token, failure.
    bool finish(bool ok, bool atEnd)
    {
        std::ios_base::iostate state = std::ios_base::goodbit;
        if (atEnd)
            state |= std::ios_base::eofbit;
        if (!ok)
            state |= std::ios_base::failbit;
        if (state != std::ios_base::goodbit)
            stream_.setstate(state);
        return ok;
    }

    // A sign, then digits; out of int's range fails.
    template <typename Characters>
    static bool parseInt(Characters& characters, int& value)
    {
        int c = characters.peek();
        const bool negative = c == '-';
        if (c == '-' || c == '+')
            c = characters.next();
        bool digits = false;
        bool overflow = false;
        unsigned long long magnitude = 0;
        const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
        while (c != Traits::eof() && isDigit(c)) {
            digits = true;
            if (!overflow) {
                magnitude = 10 * magnitude + static_cast<unsigned>(c - '0');
                overflow = magnitude > limit;
            }
            c = characters.next();
        }
        if (!digits || overflow)
            return false;
        value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
        return true;
    }

    // num_get's accumulation of a floating-point number (a sign, digits with
    // one decimal point, an exponent after a digit with its own sign), then
    // the conversion of what it took, which must convert whole and finite.
    template <typename Characters, typename T>
    bool parseFloating(Characters& characters, T& value)
    {
        token_.clear();
        int c = characters.peek();
        if (c == '+' || c == '-') {
            token_ += static_cast<char>(c);
            c = characters.next();
        }
        bool mantissa = false, point = false, exponent = false;
        while (c != Traits::eof()) {
            if (isDigit(c)) {
                mantissa = true;
            } else if (c == '.' && !point && !exponent) {
                point = true;
            } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
                exponent = true;
                token_ += 'e';
                c = characters.next();
                if (c == '+' || c == '-') {
                    token_ += static_cast<char>(c);
                    c = characters.next();
                }
                continue;
            } else {
                break;
            }
            token_ += static_cast<char>(c);
            c = characters.next();
        }
        return convert(value);
    }

    // from_chars rounds as strtod and strtof do (correctly); it takes no
    // plus sign, and where it finds the value out of range (strtod gives
    // an infinity there, which fails, or a tiny value, which counts) the C
    // library decides.
    template <typename T>
    bool convert(T& value)
    {
        const char* first = token_.data();
        const char* last = first + token_.size();
        if (first != last && *first == '+')
            ++first;
        T converted{};
        const std::from_chars_result parsed = std::from_chars(first, last, converted);
        if (parsed.ec == std::errc() && parsed.ptr == last) {
            value = converted;
            return true;
        }
        if (parsed.ec != std::errc::result_out_of_range)
            return false;
        char* end = nullptr;
        const char* text = token_.c_str();
        converted = std::is_same_v<T, float> ? static_cast<T>(strtof_l(text, &end, cLocale()))
                                             : static_cast<T>(strtod_l(text, &end, cLocale()));
        if (end == text || *end != '\0' || std::isinf(converted))
            return false;
        value = converted;
        return true;
    }

    static locale_t cLocale()
    {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return c;
    }

    std::istream& stream_;
    const bool plain_;
    IO::ModelFileBuffer* memory_;
    std::string token_;
};

template <typename T>
T readValue(std::istream& stream, SourceLine where)
{
    T value{};
    if (!NumberReader(stream).read(value))
        IO::reportMalformed(where);
    return value;
}

template <typename T>
void readElements(std::istream& stream, cv::Mat& matrix, SourceLine where)
{
    if (matrix.total() == 0)
        return; // rows x 0 can still have millions of rows to walk
    NumberReader reader(stream);
    for (int r = 0; r < matrix.rows; ++r) {
        T* row = matrix.ptr<T>(r);
        for (int c = 0; c < matrix.cols; ++c)
            if (!reader.read(row[c]))
                IO::reportMalformed(where);
    }
}

void readByteElements(std::istream& stream, cv::Mat& matrix, SourceLine where)
{
    if (matrix.total() == 0)
        return; // rows x 0 can still have millions of rows to walk
    NumberReader reader(stream);
    for (int r = 0; r < matrix.rows; ++r) {
        unsigned char* row = matrix.ptr<unsigned char>(r);
        for (int c = 0; c < matrix.cols; ++c)
            if (!reader.readByte(row[c])) // skips whitespace, then takes exactly one byte
                IO::reportMalformed(where);
    }
}

template <typename T>
void writeElements(std::ostream& stream, const cv::Mat& matrix)
{
    for (int r = 0; r < matrix.rows; ++r) {
        const T* row = matrix.ptr<T>(r);
        for (int c = 0; c < matrix.cols; ++c)
            stream << (c ? " " : "") << row[c];
        stream << '\n';
    }
}

// Opens a mesh file and positions the stream right after its count. The
// size bound keeps every later step short: no word, no skipped text and no
// list can be longer than the file.
int openMeshFile(std::ifstream& file, const std::string& path, const char* key,
                 size_t keyLength, int readerNumber)
{
    if (requireRegularFile(path, LQ_HERE) > IO::maxMeshFileBytes)
        raiseModelError(LQ_HERE, "ERROR(%s,%d) : Mesh file %s is larger than %d bytes\n",
                        path.c_str(), IO::maxMeshFileBytes);
    file.imbue(std::locale::classic());
    file.open(path);
    if (!file.is_open())
        reportOpenFailure(SourceLine{LQ_HERE.path, readerNumber}, path);
    std::string word;
    for (;;) {
        if (!(file >> word))
            IO::reportMalformed(LQ_HERE);
        if (word.compare(0, keyLength, key) == 0)
            break;
    }
    const int count = IO::readCount(file, 1);
    if (count > IO::maxMeshEntries)
        raiseModelError(LQ_HERE, "ERROR(%s,%d) : Mesh file %s lists %d entries, more than %d\n",
                        path.c_str(), count, IO::maxMeshEntries);
    return count;
}

void skipToBrace(std::istream& file)
{
    char c = 0;
    do {
        if (!(file >> c))
            IO::reportMalformed(LQ_HERE);
    } while (c != '{');
}

} // namespace

namespace IO {

void reportMalformed(SourceLine where)
{
    raiseModelError(where, "ERROR(%s,%d) : Malformed or truncated model file\n");
}

void openModelFile(std::ifstream& file, const std::string& path)
{
    requireRegularFile(path, LQ_HERE);
    file.imbue(std::locale::classic());
    file.open(path);
    if (!file.is_open())
        reportOpenFailure(LQ_HERE, path);
}

void ModelFileBuffer::take(std::vector<char> bytes)
{
    bytes_ = std::move(bytes);
    char* begin = bytes_.data();
    setg(begin, begin, begin + bytes_.size());
}

void ModelFileBuffer::view(const std::string& text)
{
    bytes_.clear();
    // The get area is only read: nothing is put back into it.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
}

ModelText::ModelText(const std::string& text) : std::istream(&buffer)
{
    buffer.view(text);
    imbue(std::locale::classic());
}

ModelFileBuffer::pos_type ModelFileBuffer::seekoff(off_type offset, std::ios_base::seekdir way,
                                                   std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    const off_type size = static_cast<off_type>(egptr() - eback());
    const off_type from = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? gptr() - eback() : size;
    const off_type to = from + offset;
    if (to < 0 || to > size)
        return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos_type(to);
}

ModelFileBuffer::pos_type ModelFileBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

ModelFile::ModelFile(const std::string& path) : std::istream(&buffer)
{
    const std::uintmax_t size = requireRegularFile(path, LQ_HERE);
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        reportOpenFailure(LQ_HERE, path);
    std::vector<char> bytes(static_cast<size_t>(size));
    if (size > 0)
        file.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that changed meanwhile: what could be read.
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
    buffer.take(std::move(bytes));
    imbue(std::locale::classic());
}

void requireAvailable(std::istream& stream, std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    std::streambuf* buffer = stream.rdbuf();
    if (!buffer || !stream.good())
        reportMalformed(LQ_HERE);
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    std::streampos end = std::streampos(-1);
    if (here != std::streampos(-1)) {
        end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
        buffer->pubseekpos(here, std::ios_base::in);
    }
    if (end == std::streampos(-1)) {
        // A pipe or the like: its length is unknown, but no model file comes
        // near this size, and a stored size beyond it would only allocate
        // before the element reads find the stream short.
        if (bytes > kUnknownLengthLimit)
            reportMalformed(LQ_HERE);
        return;
    }
    const std::uint64_t left = static_cast<std::uint64_t>(end - here);
    if (left < bytes)
        reportMalformed(LQ_HERE);
}

int readInt(std::istream& stream) { return readValue<int>(stream, LQ_HERE); }
float readFloat(std::istream& stream) { return readValue<float>(stream, LQ_HERE); }
double readDouble(std::istream& stream) { return readValue<double>(stream, LQ_HERE); }

int readCount(std::istream& stream, std::uint64_t bytesPerItem)
{
    const int count = readValue<int>(stream, LQ_HERE);
    if (count < 0)
        reportMalformed(LQ_HERE);
    requireAvailable(stream, static_cast<std::uint64_t>(count) * bytesPerItem);
    return count;
}

void readMatrix(std::istream& stream, cv::Mat& matrix)
{
    const int rows = readValue<int>(stream, LQ_HERE);
    const int cols = readValue<int>(stream, LQ_HERE);
    const int type = readValue<int>(stream, LQ_HERE);
    if (type != CV_8U && type != CV_32S && type != CV_32F && type != CV_64F)
        raiseModelError(LQ_HERE, "ERROR(%s,%d) : Unsupported Matrix type %d!\n", type);
    if (rows < 0 || cols < 0)
        reportMalformed(LQ_HERE);
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    // A byte element is one byte; a number takes at least one digit and a separator.
    requireAvailable(stream, type == CV_8U ? count : (count > 0 ? 2 * count - 1 : 0));
    // Bound to the output only once complete: a failed read leaves it as it was.
    cv::Mat result(rows, cols, type);
    switch (type) {
    case CV_8U: readByteElements(stream, result, LQ_HERE); break;
    case CV_32S: readElements<int>(stream, result, LQ_HERE); break;
    case CV_32F: readElements<float>(stream, result, LQ_HERE); break;
    default: readElements<double>(stream, result, LQ_HERE); break;
    }
    matrix = result;
}

void prepareOutput(std::ostream& stream)
{
    stream.imbue(std::locale::classic());
    stream.precision(std::numeric_limits<double>::max_digits10);
}

void writeMatrix(std::ostream& stream, const cv::Mat& matrix)
{
    CV_Assert(matrix.channels() == 1 && matrix.dims <= 2);
    stream << matrix.rows << ' ' << matrix.cols << ' ' << matrix.depth() << '\n';
    const std::streamsize precision = stream.precision();
    switch (matrix.depth()) {
    case CV_8U:
        for (int r = 0; r < matrix.rows; ++r) {
            const unsigned char* row = matrix.ptr<unsigned char>(r);
            for (int c = 0; c < matrix.cols; ++c)
                stream.put(static_cast<char>(row[c]));
            stream << '\n';
        }
        break;
    case CV_32S: writeElements<int>(stream, matrix); break;
    case CV_32F:
        stream.precision(std::numeric_limits<float>::max_digits10);
        writeElements<float>(stream, matrix);
        break;
    case CV_64F:
        stream.precision(std::numeric_limits<double>::max_digits10);
        writeElements<double>(stream, matrix);
        break;
    default: CV_Error(cv::Error::StsUnsupportedFormat, "writeMatrix: unsupported depth");
    }
    stream.precision(precision);
}

cv::Mat readConnectivity(const std::string& path)
{
    std::ifstream file;
    const int count = openMeshFile(file, path, "n_connections:", 14, kConnectivityReader);
    cv::Mat connectivity(2, count, CV_32S);
    skipToBrace(file);
    requireAvailable(file, count > 0 ? 4ull * count - 1 : 0);
    for (int i = 0; i < count; ++i) {
        connectivity.at<int>(0, i) = readInt(file);
        connectivity.at<int>(1, i) = readInt(file);
    }
    return connectivity;
}

cv::Mat readTriangulation(const std::string& path)
{
    std::ifstream file;
    const int count = openMeshFile(file, path, "n_tri:", 6, kTriangulationReader);
    cv::Mat triangulation(count, 3, CV_32S);
    skipToBrace(file);
    requireAvailable(file, count > 0 ? 6ull * count - 1 : 0);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            triangulation.at<int>(i, k) = readInt(file);
    return triangulation;
}

void writeConnectivity(std::ostream& stream, const cv::Mat& connectivity)
{
    stream << "n_connections: " << connectivity.cols << "\n{\n";
    for (int i = 0; i < connectivity.cols; ++i)
        stream << connectivity.at<int>(0, i) << ' ' << connectivity.at<int>(1, i) << '\n';
    stream << "}\n";
}

void writeTriangulation(std::ostream& stream, const cv::Mat& triangulation)
{
    stream << "n_tri: " << triangulation.rows << "\n{\n";
    for (int i = 0; i < triangulation.rows; ++i)
        stream << triangulation.at<int>(i, 0) << ' ' << triangulation.at<int>(i, 1) << ' '
               << triangulation.at<int>(i, 2) << '\n';
    stream << "}\n";
}

} // namespace IO
