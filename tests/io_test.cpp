/*
 * Checks the model-file readers and writers of IO on small texts held in the tests and once on the
 * shipped model file. Matrix and scalar cases feed string streams straight to the readers. The
 * mesh readers take a path, so their texts first go through a temporary file. Failures are caught
 * as the text of the error line and matched against the expected message, and round trips write
 * values out, read them back and ask for exact equality.
 */
#include "IO.h"
#include "ErrorLines.h"
#include "ModelError.h"
#include "track/LandmarkTracker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Values are listed row by row and the column count follows from them: six values with rows = 2
// give a 2x3 matrix. The number of values must be a multiple of rows, or reshape throws.
cv::Mat intMatrix(int rows, std::initializer_list<int> values)
{
    // The `true` makes cv::Mat copy the elements. Without it the returned matrix would point into
    // the temporary vector, which is gone once the statement ends.
    return cv::Mat(std::vector<int>(values), true).reshape(1, rows);
}

// A file under the test temporary directory, removed at the end of the test.
class TempFile {
public:
    // The path depends on the name alone, so two files alive at the same time need different
    // names, or the second overwrites the first.
    TempFile(const std::string& name, const std::string& content)
        : path_(testing::TempDir() + "lq_io_test_" + name)
    {
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before a reader opens the path. Binary mode keeps the line ends as given.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `text` read by `read` (a reader of IO), from a string stream and from a
// model file's bytes in memory, and by operator>>: the same success, value
// bits, rest of the stream and end-of-file state.
template <typename T>
void expectReadAsExtraction(const char* text, T (*read)(std::istream&), const char* name)
{
    std::istringstream reference(text);
    T expected{};
    const bool readReference = static_cast<bool>(reference >> expected);
    // Taken before clear(), which wipes the end-of-file flag. The clear itself is needed because
    // getline extracts nothing from a stream that has failed or reached its end.
    const bool referenceEnd = reference.eof();
    reference.clear();
    std::string referenceRest;
    std::getline(reference, referenceRest, '\0');

    // Declared before the stream that reads through it, so that it is destroyed after it. strlen
    // leaves the closing NUL out of the bytes.
    IO::ModelFileBuffer bytes;
    bytes.take(std::vector<char>(text, text + std::strlen(text)));
    std::istream memory(&bytes);
    std::istringstream string(text);
    for (std::istream* fast : {static_cast<std::istream*>(&string), &memory}) {
        const char* source = fast == &memory ? " (in memory)" : " (string stream)";
        T value{};
        bool readFast = true;
        // Keeps what a reader prints on bad input out of the test log. The capture must be ended
        // on both the success and the failure path, since googletest allows one capture of stdout
        // at a time; that is why the catch only sets a flag.
        testing::internal::CaptureStdout();
        try {
            value = read(*fast);
        } catch (const ModelError&) {
            readFast = false;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(readFast, readReference) << name << " " << text << source;
        // The remaining checks apply only when both reads succeeded; for a refused text the
        // agreement on failure is all that is compared.
        if (!readFast || !readReference)
            continue;
        // Comparing bytes tells -0.0 from 0.0, which == would call equal; the text "-0" depends on
        // this.
        EXPECT_EQ(std::memcmp(&value, &expected, sizeof value), 0) << name << " " << text << source;
        // Shows whether the reader looked past the number as extraction does: " 12" runs into the
        // end and sets eof, while "12x" stops at the x and does not.
        EXPECT_EQ(fast->eof(), referenceEnd) << name << " " << text << source;
        fast->clear();
        std::string rest;
        std::getline(*fast, rest, '\0');
        EXPECT_EQ(rest, referenceRest) << name << " " << text << source;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Matrices

TEST(ReadMatrix, ByteElementsAreSingleBytes)
{
    // Whitespace between bytes is skipped; the text is never parsed as a number.
    for (const char* text : {"1 3 0 255", "1 3 0\n2 5\t\r5", "3 1 0 2\n55"}) {
        // The header is rows, columns and type code, here 0 for bytes. The elements that follow
        // are the characters '2', '5', '5', whose codes are 50, 53 and 53, and not the number 255.
        std::istringstream in(text);
        cv::Mat m;
        IO::readMatrix(in, m);
        ASSERT_EQ(m.type(), CV_8U) << text;
        ASSERT_EQ(m.total(), 3u) << text;
        EXPECT_EQ(m.at<unsigned char>(0), 50) << text;
        EXPECT_EQ(m.at<unsigned char>(1), 53) << text;
        EXPECT_EQ(m.at<unsigned char>(2), 53) << text;
    }
}

TEST(ReadMatrix, NumericTypesInRowMajorOrder)
{
    // Three matrices stand back to back in one stream, so each read must stop right after its own
    // last element for the next header to be found.
    std::istringstream in("2 3 4\n1 -2 +3\n4 5 2147483647\n"
                          "1 2 5 1.5 -2e3\n"
                          "2 1 6 0.10000000000000001 -1E-300\n");
    cv::Mat ints, floats, doubles;
    IO::readMatrix(in, ints);
    IO::readMatrix(in, floats);
    IO::readMatrix(in, doubles);
    ASSERT_EQ(ints.type(), CV_32S);
    EXPECT_EQ(cv::norm(ints, intMatrix(2, {1, -2, 3, 4, 5, 2147483647}), cv::NORM_INF), 0);
    ASSERT_EQ(floats.type(), CV_32F);
    EXPECT_EQ(floats.at<float>(0, 0), 1.5f);
    EXPECT_EQ(floats.at<float>(0, 1), -2000.0f);
    ASSERT_EQ(doubles.type(), CV_64F);
    EXPECT_EQ(doubles.rows, 2);
    // Exact comparison is right here: 0.10000000000000001 and 0.1 round to the same double.
    EXPECT_EQ(doubles.at<double>(0), 0.1);
    EXPECT_EQ(doubles.at<double>(1), -1e-300);
}

TEST(ReadMatrix, EmptyMatrixLeavesTheNextValueToTheCaller)
{
    for (const char* text : {"0 3 6 7", "4 0 6 7", "0 0 0 7", "0 0 4\n7"}) {
        std::istringstream in(text);
        // Starts out filled, so an empty result can only come from the read.
        cv::Mat m(2, 2, CV_64F);
        IO::readMatrix(in, m);
        EXPECT_TRUE(m.empty()) << text;
        EXPECT_EQ(IO::readInt(in), 7) << text;
    }
}

TEST(ReadMatrix, OutputIsRebound)
{
    // Assigning a cv::Mat copies the header only, so m and old share one buffer until the read
    // gives m data of its own.
    cv::Mat old = (cv::Mat_<double>(1, 2) << 8, 9);
    cv::Mat m = old;
    std::istringstream in("1 1 6 3");
    IO::readMatrix(in, m);
    EXPECT_EQ(m.at<double>(0), 3.0);
    EXPECT_EQ(old.at<double>(1), 9.0) << "other holders keep the old data";
}

TEST(ReadMatrix, UnsupportedTypeCodesAreReported)
{
    // The codes the other cases read are 0, 4, 5 and 6. OpenCV adds 8 to the depth for each
    // further channel, so 14 is depth 6 with two channels and 22 the same depth with three.
    for (int code : {1, 2, 3, 7, 14, 22, -1}) {
        std::istringstream in("1 1 " + std::to_string(code) + " 5");
        cv::Mat m;
        const std::string line = modelErrorOf([&] { IO::readMatrix(in, m); });
        EXPECT_TRUE(isErrorLine(line, "src/lib/IO.cpp",
                                "Unsupported Matrix type " + std::to_string(code) + "!"))
            << line;
    }
}

TEST(ReadMatrix, TruncatedOrMalformedMatricesAreReported)
{
    // In "1 2 4 1.5 2" the first integer read takes the 1 and the second meets ".5". 100000 x
    // 100000 doubles would need 80 GB, and their count of 10,000,000,000 does not fit a 32-bit
    // int, so the size has to be held against the stream in wider arithmetic.
    const char* cases[] = {
        "",                              // nothing at all
        "2 2",                           // header cut short
        "2 2 6 1 2 3",                   // one element missing
        "2 2 6 1 x 3 4",                 // not a number
        "1 2 4 1.5 2",                   // a fraction where an integer belongs
        "1 1 6 1e999",                   // out of range
        "1 1 4 99999999999",             // out of range
        "3 1 0 ab",                      // bytes cut short
        "-1 2 6",                        // negative size
        "2 -3 6",                        // negative size
        "100000 100000 6 1 2 3",         // far larger than the stream
        "2147483647 2147483647 0 abcd",  // far larger than the stream
    };
    for (const char* text : cases) {
        std::istringstream in(text);
        cv::Mat m;
        const std::string line = modelErrorOf([&] { IO::readMatrix(in, m); });
        EXPECT_TRUE(isMalformedLine(line)) << "'" << text << "': " << line;
        // A failed read must not hand the caller a partly filled matrix.
        EXPECT_TRUE(m.empty()) << text;
    }
}

TEST(ReadMatrix, WrittenMatricesReadBackExactly)
{
    cv::RNG rng(5);
    cv::Mat bytes(3, 4, CV_8U), ints(2, 5, CV_32S), floats(4, 3, CV_32F), doubles(5, 2, CV_64F);
    // The reader skips whitespace between byte elements, so a byte such as 10 or 32 would be lost
    // on the way back. The lower bound 33 is included, the upper bound 256 is not.
    rng.fill(bytes, cv::RNG::UNIFORM, 33, 256); // bytes above the whitespace range
    rng.fill(ints, cv::RNG::UNIFORM, -1000000, 1000000);
    rng.fill(floats, cv::RNG::NORMAL, 0, 1e3);
    rng.fill(doubles, cv::RNG::NORMAL, 0, 1e-3);
    std::ostringstream out;
    // Must come before the first write: a stream's default six significant digits would not bring
    // the random floats and doubles back exactly.
    IO::prepareOutput(out);
    for (const cv::Mat& m : {bytes, ints, floats, doubles, cv::Mat(0, 3, CV_64F)})
        IO::writeMatrix(out, m);
    std::istringstream in(out.str());
    for (const cv::Mat& m : {bytes, ints, floats, doubles, cv::Mat(0, 3, CV_64F)}) {
        cv::Mat back;
        IO::readMatrix(in, back);
        ASSERT_EQ(back.type(), m.type());
        // Holds for the 0x3 matrix too, so an empty matrix keeps its column count through the
        // file.
        ASSERT_EQ(back.size(), m.size());
        if (!m.empty()) {
            EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0.0) << "depth " << m.depth();
        }
    }
}

// ---------------------------------------------------------------------------
// Scalars and counts

TEST(ReadScalar, ValuesAndFailures)
{
    std::istringstream in(" -12\n\t2.5e1  -0.125");
    EXPECT_EQ(IO::readInt(in), -12);
    EXPECT_EQ(IO::readFloat(in), 25.0f);
    EXPECT_EQ(IO::readDouble(in), -0.125);
    // 2147483648 is one above the largest int, and ".5" has no digit an integer could start with.
    for (const char* text : {"", "  ", "x", ".5", "2147483648"}) {
        std::istringstream bad(text);
        EXPECT_TRUE(isMalformedLine(modelErrorOf([&] { IO::readInt(bad); }))) << text;
    }
    for (const char* text : {"nan", "inf", "e5"}) {
        std::istringstream bad(text);
        EXPECT_TRUE(isMalformedLine(modelErrorOf([&] { IO::readDouble(bad); }))) << text;
    }
}

// The readers take numbers straight from the stream's buffer; every text
// must read as operator>> reads it in the classic locale: the same success,
// the same value (bit for bit), the same rest of the stream and end-of-file
// state. A stream with other format flags is read by operator>> itself.
TEST(ReadScalar, EveryTextReadsAsStreamExtractionReadsIt)
{
    // No outcome is written down, since operator>> supplies it, and each text is read as all three
    // types: "1.5" as an int must leave ".5" behind. Several texts sit at a limit, such as the two
    // around the largest float (3.4028234e38 and 3.4028236e38), 1e-40 and 1e-310, which are
    // subnormal as float and as double, and the long decimal that is the exact value of the double
    // 0.1.
    const char* const texts[] = {
        " 12", "-0", "+7", "007", "2147483647", "2147483648", "-2147483648", "-2147483649",
        "99999999999999999999", "1e5", "12x", "-", "+", "+-1", "abc", "", " \t\n", "1.5", ".5", "5.", ".",
        "-.5e-2", "+.5", "1e", "1e+", "1e-3", "1E3", "1e5e3", "1.5.3", "0x1p3", "1e400", "-1e400",
        "1e-400", "1e-310", "1e-40", "3.4028236e38", "3.4028234e38", "0000000000000000000000000000001.5",
        "0.1000000000000000055511151231257827021181583404541015625", "inf", "nan", "1,5", "1.5 2.5",
        "\v\f\r8", "4\n", "e5", "0e5"};
    for (const char* text : texts) {
        expectReadAsExtraction<int>(text, IO::readInt, "int");
        expectReadAsExtraction<float>(text, IO::readFloat, "float");
        expectReadAsExtraction<double>(text, IO::readDouble, "double");
    }
}

TEST(ReadMatrix, TheShippedModelReadAndWrittenIsTheFileByteForByte)
{
    // Its 1.8 million numbers, each written with the digits that read back
    // exactly: read and written again, every one is the same text.
    const std::string path = std::string(LQ_SOURCE_DIR) + "/lib/face2.tracker.data";
    std::ifstream file(path, std::ios::binary);
    std::ostringstream original;
    original << file.rdbuf();
    LandmarkTracker tracker(path);
    std::ostringstream written;
    IO::prepareOutput(written);
    tracker.writeSection(written);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes of them, on
    // a mismatch.
    EXPECT_TRUE(written.str() == original.str());
}

TEST(ReadScalar, CountsMustBeNonNegativeAndFitTheStream)
{
    std::istringstream negative("-1 a b c");
    EXPECT_TRUE(isMalformedLine(modelErrorOf([&] { IO::readCount(negative, 1); })));
    // Three items of at least 2 characters need 6. After the count, " abcd" leaves 5 and is
    // refused; " abcde" leaves exactly 6, the separating space included, and passes.
    std::istringstream tooLong("3 abcd");
    EXPECT_TRUE(isMalformedLine(modelErrorOf([&] { IO::readCount(tooLong, 2); })));
    std::istringstream fits("3 abcde");
    EXPECT_EQ(IO::readCount(fits, 2), 3);
}

TEST(OpenModelFile, MissingFileNamesThePath)
{
    std::ifstream file;
    const std::string path = "no/such/dir/face2.tracker.data";
    const std::string line = modelErrorOf([&] { IO::openModelFile(file, path); });
    EXPECT_TRUE(isErrorLine(line, "src/lib/IO.cpp",
                            "Failed opening file no/such/dir/face2.tracker.data for reading"))
        << line;
}

// ---------------------------------------------------------------------------
// Connectivity and triangulation files

TEST(MeshFiles, ConnectivityWithCommentAndTextBeforeTheBrace)
{
    const char* texts[] = {
        "n_connections: 3\n{\n0 1\n1 2\n2 0\n}\n",
        "# joins of the face mesh\nn_connections: 3 pairs follow {\n0 1\n1 2\n2 0\n}\n",
        "n_connections:x 3 {0 1 1 2 2 0",    // longer header word, no closing brace
        "a b c n_connections:\n3\n=={ 0 1\n\n1\t2 2 0 } trailing words",
    };
    for (const char* text : texts) {
        TempFile file("connectivity.con", text);
        const cv::Mat c = IO::readConnectivity(file.path());
        ASSERT_EQ(c.type(), CV_32S) << text;
        ASSERT_EQ(c.rows, 2) << text;
        ASSERT_EQ(c.cols, 3) << text;
        // Each pair of the file becomes a column: 0 1, 1 2, 2 0 give the rows 0 1 2 and 1 2 0.
        // Triangles, in contrast, stay one to a row.
        EXPECT_EQ(cv::norm(c, intMatrix(2, {0, 1, 2, 1, 2, 0}), cv::NORM_INF), 0) << text;
    }
}

TEST(MeshFiles, TriangulationRowsInFileOrder)
{
    TempFile file("triangulation.tri", "triangles of the face\nn_tri: 2 {\n0 1 2\n2 3 4\n}\n");
    const cv::Mat t = IO::readTriangulation(file.path());
    ASSERT_EQ(t.type(), CV_32S);
    // cv::Size takes the width first: three columns, two rows.
    ASSERT_EQ(t.size(), cv::Size(3, 2));
    EXPECT_EQ(cv::norm(t, intMatrix(2, {0, 1, 2, 2, 3, 4}), cv::NORM_INF), 0);
}

TEST(MeshFiles, CountZeroGivesAnEmptyMatrix)
{
    // The fixed dimension survives a count of zero, 2x0 for pairs and 0x3 for triangles, so code
    // that relies on it needs no special case.
    TempFile con("zero.con", "n_connections: 0\n{\n}\n");
    const cv::Mat c = IO::readConnectivity(con.path());
    EXPECT_EQ(c.rows, 2);
    EXPECT_EQ(c.cols, 0);
    TempFile tri("zero.tri", "n_tri: 0 {");
    const cv::Mat t = IO::readTriangulation(tri.path());
    EXPECT_EQ(t.rows, 0);
    EXPECT_EQ(t.cols, 3);
}

TEST(MeshFiles, MissingFileNamesThePathWithTheReaderNumber)
{
    const std::string path = "./missing dir/face.data";
    // The whole line is compared, number included, so this test fails when the number reported by
    // either reader changes.
    EXPECT_EQ(modelErrorOf([&] { IO::readConnectivity(path); }),
              "ERROR(src/lib/IO.cpp,111) : Failed opening file ./missing dir/face.data for reading\n");
    EXPECT_EQ(modelErrorOf([&] { IO::readTriangulation(path); }),
              "ERROR(src/lib/IO.cpp,125) : Failed opening file ./missing dir/face.data for reading\n");
}

TEST(MeshFiles, BrokenFilesAreReportedAsMalformed)
{
    struct Case {
        const char* what;
        const char* text;
    };
    // Each text breaks one thing. With "no count" the brace stands where the number belongs, and
    // 2000000000 pairs would mean 4,000,000,000 indices, more than an int can count.
    const Case cases[] = {
        {"no header word", "connections: 2 { 0 1 1 2 }"},
        {"no count", "n_connections: { 0 1 }"},
        {"negative count", "n_connections: -2 { 0 1 1 2 }"},
        {"no brace", "n_connections: 2 0 1 1 2"},
        {"fewer pairs than the count", "n_connections: 3 { 0 1 1 2 }"},
        {"count far beyond the file", "n_connections: 2000000000 { 0 1 }"},
        {"a pair that is no number", "n_connections: 2 { 0 1 x 2 }"},
    };
    for (const Case& c : cases) {
        TempFile file("broken.con", c.text);
        const std::string line = modelErrorOf([&] { IO::readConnectivity(file.path()); });
        EXPECT_TRUE(isMalformedLine(line)) << c.what << ": " << line;
    }
    // Two triangles need six indices; the sixth read meets the closing brace.
    TempFile tri("broken.tri", "n_tri: 2 { 0 1 2 3 4 }");
    EXPECT_TRUE(isMalformedLine(modelErrorOf([&] { IO::readTriangulation(tri.path()); })));
}

TEST(MeshFiles, WrittenMeshesReadBack)
{
    // Columns are the pairs 0 1, 1 2, 2 3 and 3 0. Writing the matrix row by row instead would
    // give 0 1, 2 3, 1 2, 3 0, which the comparison would catch.
    const cv::Mat connectivity = intMatrix(2, {0, 1, 2, 3, 1, 2, 3, 0});
    const cv::Mat triangulation = intMatrix(3, {0, 1, 2, 1, 2, 3, 2, 3, 0});
    std::ostringstream con, tri;
    IO::writeConnectivity(con, connectivity);
    IO::writeTriangulation(tri, triangulation);
    TempFile conFile("written.con", con.str()), triFile("written.tri", tri.str());
    EXPECT_EQ(cv::norm(IO::readConnectivity(conFile.path()), connectivity, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(IO::readTriangulation(triFile.path()), triangulation, cv::NORM_INF), 0);
}
