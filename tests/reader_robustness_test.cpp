// Malformed model, connectivity and triangulation files end in a ModelError
// with one error line, never in a crash, a hang or a huge allocation. The
// inputs include the ones the fuzz targets (tests/fuzz) found.
#include "IO.h"
#include "fit/LandmarkFitter.h"
#include "SyntheticFitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct MalformedCase {
    const char* name;
    const char* text;
    const char* message; // expected part of the error line
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

const char* const kMalformed = "Malformed or truncated model file";

// Captures what the reader printed on stdout while it failed.
std::string expectModelError(const std::function<void()>& read)
{
    testing::internal::CaptureStdout();
    std::string what;
    try {
        read();
    } catch (const ModelError& e) {
        what = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(what.empty()) << "no ModelError";
    EXPECT_EQ(printed, what) << "the error line is printed as thrown";
    EXPECT_EQ(what.rfind("ERROR(src/lib/IO.cpp,", 0), 0u) << what;
    return what;
}

class MalformedMatrix : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMatrix, EndsInModelError)
{
    std::istringstream in(GetParam().text);
    cv::Mat m;
    const std::string what = expectModelError([&] { IO::readMatrix(in, m); });
    EXPECT_NE(what.find(GetParam().message), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMatrix,
    testing::Values(
        MalformedCase{"Empty", "", kMalformed},
        MalformedCase{"NoType", "2 2", kMalformed},
        MalformedCase{"Truncated", "2 2 6 1 2 3", kMalformed},
        MalformedCase{"TruncatedBytes", "1 5 0 abc", kMalformed},
        MalformedCase{"NotANumber", "1 2 6 1 x", kMalformed},
        MalformedCase{"TypeOne", "1 1 1 0", "Unsupported Matrix type 1!"},
        MalformedCase{"TwoChannelDouble", "1 1 14 0", "Unsupported Matrix type 14!"},
        MalformedCase{"NegativeType", "1 1 -3 0", "Unsupported Matrix type -3!"},
        MalformedCase{"NegativeRows", "-1 4 6", kMalformed},
        MalformedCase{"NegativeCols", "4 -1 5", kMalformed},
        MalformedCase{"HugeDoubles", "2000000000 2000000000 6 1 2 3", kMalformed},
        MalformedCase{"HugeBytes", "2147483647 2147483647 0 abc", kMalformed},
        MalformedCase{"RowsBeyondInt", "99999999999 1 6 1", kMalformed}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Found by fuzz_matrix: a matrix of many rows and no columns must not walk
// every row (seconds per matrix); it has no elements and the next value
// follows it.
TEST(ReadMatrix, ManyRowsWithoutColumnsReadsNothing)
{
    std::istringstream in("640404040 0 6 0 0 6 7");
    cv::Mat a, b;
    IO::readMatrix(in, a);
    IO::readMatrix(in, b);
    EXPECT_EQ(a.rows, 640404040);
    EXPECT_EQ(a.cols, 0);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(IO::readInt(in), 7);
}

TEST(ReadCount, BoundedByWhatTheStreamHolds)
{
    std::istringstream tooMany("5 1 2 3");
    expectModelError([&] { IO::readCount(tooMany, 2); });
    std::istringstream negative("-2 1 2");
    expectModelError([&] { IO::readCount(negative, 1); });
    std::istringstream fits("3 1 2 3");
    EXPECT_EQ(IO::readCount(fits, 2), 3);
}

// A stream that cannot tell its length, like a pipe.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string text) : text(std::move(text))
    {
        setg(this->text.data(), this->text.data(), this->text.data() + this->text.size());
    }

private:
    std::string text;
};

TEST(ReadMatrix, StreamOfUnknownLengthStillRejectsHugeSizes)
{
    UnseekableBuffer huge("2000000000 2000000000 6 1 2 3");
    std::istream hugeStream(&huge);
    cv::Mat m;
    expectModelError([&] { IO::readMatrix(hugeStream, m); });
    UnseekableBuffer manyItems("2000000000 1 2");
    std::istream manyStream(&manyItems);
    expectModelError([&] { IO::readCount(manyStream, 200); });

    UnseekableBuffer fits("2 2 6 1 2 3 4");
    std::istream fitsStream(&fits);
    IO::readMatrix(fitsStream, m);
    EXPECT_EQ(m.at<double>(1, 1), 4.0);
    UnseekableBuffer shortStream("2 2 6 1 2 3");
    std::istream shortIn(&shortStream);
    expectModelError([&] { IO::readMatrix(shortIn, m); });
}

class ScratchFile {
public:
    explicit ScratchFile(const std::string& text)
        : path(testing::TempDir() + "lq_reader_robustness_" + std::to_string(getpid()) + ".txt")
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
    const std::string path;
};

struct MeshCase {
    const char* name;
    bool triangulation;
    const char* text;
};

void PrintTo(const MeshCase& c, std::ostream* os) { *os << c.name; }

class MalformedMesh : public testing::TestWithParam<MeshCase> {};

TEST_P(MalformedMesh, EndsInModelError)
{
    const ScratchFile file(GetParam().text);
    const std::string what = expectModelError([&] {
        if (GetParam().triangulation)
            IO::readTriangulation(file.path);
        else
            IO::readConnectivity(file.path);
    });
    EXPECT_NE(what.find(kMalformed), std::string::npos) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedMesh,
    testing::Values(MeshCase{"ConEmpty", false, ""},
                    MeshCase{"ConNoHeader", false, "some words 3 { 0 1 }"},
                    MeshCase{"ConNoCount", false, "n_connections:"},
                    MeshCase{"ConCountNotANumber", false, "n_connections: x { 0 1 }"},
                    MeshCase{"ConNegativeCount", false, "n_connections: -4 { }"},
                    MeshCase{"ConHugeCount", false, "n_connections: 2000000000 { 0 1 }"},
                    MeshCase{"ConNoBrace", false, "n_connections: 1 0 1"},
                    MeshCase{"ConTruncated", false, "n_connections: 3 { 0 1 1 2 2 }"},
                    MeshCase{"ConNotANumber", false, "n_connections: 2 { 0 1 1 zz }"},
                    MeshCase{"TriEmpty", true, ""},
                    MeshCase{"TriNoHeader", true, "n_tr: 1 { 0 1 2 }"},
                    MeshCase{"TriNegativeCount", true, "n_tri: -1 { 0 1 2 }"},
                    MeshCase{"TriHugeCount", true, "n_tri: 999999999 { 0 1 2 }"},
                    MeshCase{"TriNoBrace", true, "n_tri: 1 0 1 2"},
                    MeshCase{"TriTruncated", true, "n_tri: 2 { 0 1 2 3 4 }"}),
    [](const testing::TestParamInfo<MeshCase>& info) { return std::string(info.param.name); });

TEST(MeshFiles, MissingFileNamesThePathAsPassed)
{
    const std::string path = testing::TempDir() + "lq_no_such_dir/none.con.data";
    const std::string con = expectModelError([&] { IO::readConnectivity(path); });
    EXPECT_EQ(con, "ERROR(src/lib/IO.cpp,111) : Failed opening file " + path + " for reading\n");
    const std::string tri = expectModelError([&] { IO::readTriangulation(path); });
    EXPECT_EQ(tri, "ERROR(src/lib/IO.cpp,125) : Failed opening file " + path + " for reading\n");
}

// Every reader of a run, by the option that names its file.
const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> kReaders = {
    {"-m", [](const std::string& path) { std::ifstream file; IO::openModelFile(file, path); }},
    {"-c", [](const std::string& path) { IO::readConnectivity(path); }},
    {"-t", [](const std::string& path) { IO::readTriangulation(path); }},
};

// A FIFO would block the open until a writer comes, a device never ends: both
// are refused before they are opened, as a directory is.
TEST(ModelFiles, OnlyRegularFilesAreOpened)
{
    const std::string fifo = testing::TempDir() + "lq_reader_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const ScratchFile regular("n_tri: 0 { }");
    const std::string link = regular.path + ".link";
    ASSERT_EQ(symlink(regular.path.c_str(), link.c_str()), 0);
    for (const auto& reader : kReaders) {
        for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom"), testing::TempDir()}) {
            SCOPED_TRACE(std::string(reader.first) + " " + path);
            const auto start = std::chrono::steady_clock::now();
            const std::string what = expectModelError([&] { reader.second(path); });
            EXPECT_NE(what.find("File " + path + " is not a regular file"), std::string::npos) << what;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        }
    }
    // A link to a regular file is that file.
    EXPECT_EQ(IO::readTriangulation(link).rows, 0);
    std::remove(link.c_str());
    std::remove(fifo.c_str());
}

// The mesh readers refuse a file beyond their bounds before reading it, so
// neither a huge file nor a huge list costs time or memory.
TEST(MeshFiles, FilesAndListsBeyondTheBoundsAreRefused)
{
    const ScratchFile big("");
    ASSERT_EQ(truncate(big.path.c_str(), off_t(2) << 30), 0); // 2 GiB of zeros, sparse
    for (const auto& reader : kReaders) {
        if (std::string(reader.first) == "-m")
            continue;
        const auto start = std::chrono::steady_clock::now();
        const std::string what = expectModelError([&] { reader.second(big.path); });
        EXPECT_NE(what.find("Mesh file " + big.path + " is larger than 1048576 bytes"), std::string::npos) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }

    // The largest list allowed reads; one entry more is refused by its count.
    auto triangles = [](int count) {
        std::string text = "n_tri: " + std::to_string(count) + "\n{\n";
        for (int i = 0; i < count; ++i)
            text += "0 1 2\n";
        return text + "}\n";
    };
    const ScratchFile atLimit(triangles(IO::maxMeshEntries));
    EXPECT_EQ(IO::readTriangulation(atLimit.path).rows, IO::maxMeshEntries);
    const ScratchFile overLimit(triangles(IO::maxMeshEntries + 1));
    std::string what = expectModelError([&] { IO::readTriangulation(overLimit.path); });
    EXPECT_NE(what.find("lists 10001 entries, more than 10000"), std::string::npos) << what;
    // A count that the file could hold, but far beyond any face mesh.
    const ScratchFile connections("n_connections: 100000 {" + std::string(100000, ' ') + "}");
    what = expectModelError([&] { IO::readConnectivity(connections.path); });
    EXPECT_NE(what.find("lists 100000 entries, more than 10000"), std::string::npos) << what;
}

} // namespace

// Found with fuzz_sections: an expert without patches keeps the template size
// it was stored with, which nothing in the file bounds; a window of that size
// would take gigabytes (or overflow), so the fit samples none.
TEST(ModelData, ExpertWithoutPatchesSamplesNoWindow)
{
    LandmarkFitter fitter = makeSyntheticFitter();
    MultiPatch& expert = fitter.patchExperts[0][1];
    expert.patches.clear();
    expert.width = 2000000000;
    expert.height = 2000000000;
    const cv::Mat image = renderDots(cv::Size(160, 160), cv::Mat::zeros(12, 1, CV_64F) + 80.0);
    fitter.globalParams.at<double>(4) = 80.0;
    fitter.globalParams.at<double>(5) = 80.0;
    fitter.fit(image, {7}, 2, 3.0, 0.01);
    const cv::Mat& map = fitter.responseMaps[1];
    ASSERT_EQ(map.size(), cv::Size(7, 7));
    double lo = 0, hi = 0;
    cv::minMaxLoc(map, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, 1.0 / 49);
    EXPECT_DOUBLE_EQ(hi, 1.0 / 49);
}
