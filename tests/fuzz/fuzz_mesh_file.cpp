// A mesh-file reader (IO::readConnectivity or IO::readTriangulation, chosen by
// LQ_MESH_READER at compile time) on arbitrary file content: a malformed file
// must end in a ModelError, never a crash, a hang or a huge allocation.
#include "FuzzSupport.h"
#include "IO.h"

#ifndef LQ_MESH_READER
#error "LQ_MESH_READER must name the IO reader under test"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = fuzz::writeScratchFile(data, size);
    try {
        const cv::Mat result = IO::LQ_MESH_READER(path);
        if (result.type() != CV_32S)
            __builtin_trap();
    } catch (const ModelError&) {
    }
    return 0;
}
