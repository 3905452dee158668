// IO::readMatrix and the scalar readers on arbitrary bytes: anything but a
// ModelError (crash, other exception, sanitizer report, hang, huge allocation)
// is a fault.
#include "FuzzSupport.h"
#include "IO.h"

#include <locale>
#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    in.imbue(std::locale::classic());
    try {
        // Two matrices back to back, the way section readers use them.
        cv::Mat first, second;
        IO::readMatrix(in, first);
        IO::readMatrix(in, second);
        const int count = IO::readCount(in, 8);
        for (int i = 0; i < count; ++i)
            IO::readDouble(in);
    } catch (const ModelError&) {
    }
    return 0;
}
