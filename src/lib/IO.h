#pragma once
// Model stream primitives (tracker model file) and the connectivity and
// triangulation files.
//
// Every reader here reports a problem by printing one line in the
// "ERROR(src/lib/IO.cpp,LINE) : ..." style and throwing ModelError; the
// open failures of the two mesh files carry fixed reader numbers in place
// of LINE (111 connectivity, 125 triangulation).

#include "ModelError.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace IO {

// Bounds of the connectivity and triangulation files. A face mesh has a few
// hundred entries; a file beyond these is refused before it is read.
constexpr int maxMeshFileBytes = 1 << 20; // 1 MiB
constexpr int maxMeshEntries = 10000;     // connections, or triangles

// Every reader opens regular files (or links to them) only: a FIFO, a device
// or a directory is reported as "File PATH is not a regular file".

// Opens a tracker model file for reading in the classic locale, or reports
// "Failed opening file PATH for reading".
void openModelFile(std::ifstream& file, const std::string& path);

// A model file's bytes held in memory, whose readers below take numbers
// from it by pointer: a fraction of the time a file stream takes.
class ModelFileBuffer : public std::streambuf {
public:
    // Holds `bytes` from their first on.
    void take(std::vector<char> bytes);
    // Reads the characters of `text` (which must outlive the reading) from
    // their first on, without a copy.
    void view(const std::string& text);
    const char* cursor() const { return gptr(); }
    const char* end() const { return egptr(); }
    // The next character is `at` (between cursor() and end()).
    void moveTo(const char* at) { setg(eback(), const_cast<char*>(at), egptr()); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    std::vector<char> bytes_;
};

namespace detail {
struct ModelFileStorage {
    ModelFileBuffer buffer;
};
} // namespace detail

// A tracker model file opened for reading, as openModelFile opens it (the
// same checks and error lines), its bytes read at once into memory.
class ModelFile : private detail::ModelFileStorage, public std::istream {
public:
    explicit ModelFile(const std::string& path);
};

// A section's text (an optional section's payload) read as a model file is,
// in the classic locale, without a copy; `text` must outlive the reading.
class ModelText : private detail::ModelFileStorage, public std::istream {
public:
    explicit ModelText(const std::string& text);
};

// Reads one matrix (rows, cols, type code, elements in row-major order).
// Type codes 0 (CV_8U, one non-whitespace byte per element), 4 (CV_32S),
// 5 (CV_32F) and 6 (CV_64F); any other code is reported as unsupported.
// A stream that fails or ends early, or a stored size that needs more
// values than the rest of the stream can hold, is reported as malformed.
void readMatrix(std::istream& stream, cv::Mat& matrix);

// Scalar values of a section, with the same stream check.
int readInt(std::istream& stream);
float readFloat(std::istream& stream);
double readDouble(std::istream& stream);

// A stored count of items that each take at least `bytesPerItem` bytes of
// the stream: reported as malformed when negative or when the rest of the
// stream is too short to hold them. Returns the count.
int readCount(std::istream& stream, std::uint64_t bytesPerItem);

// Reports the stream as malformed unless at least `bytes` bytes remain.
// Streams that cannot tell their length (pipes) are only held to 256 MiB.
void requireAvailable(std::istream& stream, std::uint64_t bytes);

// Prints "ERROR(PATH,LINE) : Malformed or truncated model file" for the
// check at `where` (LQ_HERE) and throws: the section readers' report of a
// stored value their operations cannot take.
[[noreturn]] void reportMalformed(SourceLine where);

// Writes a matrix in the encoding readMatrix reads (doubles with 17 digits,
// floats with 9, so values survive the round trip exactly).
void writeMatrix(std::ostream& stream, const cv::Mat& matrix);
// Prepares an output stream for model writing (classic locale, full precision).
void prepareOutput(std::ostream& stream);

// Connectivity file: header word "n_connections:", the count K (at most
// maxMeshEntries), a brace, then K pairs. Returns a 2 x K CV_32S matrix.
cv::Mat readConnectivity(const std::string& path);
// Triangulation file: header word "n_tri:", the count T (at most
// maxMeshEntries), a brace, then T triples. Returns a T x 3 CV_32S matrix.
cv::Mat readTriangulation(const std::string& path);

void writeConnectivity(std::ostream& stream, const cv::Mat& connectivity);
void writeTriangulation(std::ostream& stream, const cv::Mat& triangulation);

} // namespace IO
