#include "IO.h"

#include "NumberReader.h"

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
