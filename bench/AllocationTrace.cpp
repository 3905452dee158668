/*
 * Counts heap allocations made while a trace runs and sorts them by origin afterwards. The
 * allocation hooks call note, which takes a slot number from an atomic counter and stores the raw
 * call stack in a fixed array. Names are looked up only in stopAllocationTrace, once tracing is
 * off, because resolving them allocates too. A trace is a start followed by a stop, and both work
 * on the same global records, so traces cannot overlap.
 */
#include "AllocationTrace.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

namespace {

const int kDepth = 24;
// Room for 32768 stacks; later allocations are still counted but leave no stack.
const int kRecords = 1 << 15;

struct Record {
    int depth;
    void* frames[kDepth];
};

Record records[kRecords];
std::atomic<bool> tracing{false};
std::atomic<long> allocations{0};
// Keeps an allocation made by backtrace itself from re-entering note. One flag per thread, so
// other threads are still recorded meanwhile.
thread_local bool insideHook = false;

void note()
{
    if (!tracing.load(std::memory_order_relaxed) || insideHook)
        return;
    insideHook = true;
    // Each allocation gets its own index, so two threads never write the same record.
    const long index = allocations.fetch_add(1, std::memory_order_relaxed);
    if (index < kRecords)
        records[index].depth = backtrace(records[index].frames, kDepth);
    insideHook = false;
}

} // namespace

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include "../tests/support/MallocInterposers.inc"

bool allocationTracingSupported() { return true; }

#else

bool allocationTracingSupported() { return false; }

#endif

namespace {

std::string demangled(const char* name)
{
    if (!name)
        return "?";
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // Names that are not mangled C++, such as plain C functions, fail to demangle and are kept as
    // they are.
    std::string result = status == 0 && text ? text : name;
    std::free(text);
    // Keep the qualified name, drop the argument list.
    const size_t paren = result.find('(');
    if (paren != std::string::npos && paren > 0)
        result.resize(paren);
    return result;
}

bool isOpenCv(const Dl_info& info)
{
    return info.dli_fname && std::strstr(info.dli_fname, "libopencv_") != nullptr;
}

// OpenCV entry points that allocate matrix storage on behalf of the caller:
// what they allocate is the caller's buffer, not an OpenCV temporary.
bool isStorageRequest(const std::string& name)
{
    static const char* const kEntries[] = {"cv::Mat::create", "cv::_OutputArray::create",
                                           "cv::Mat::copyTo", "cv::Mat::Mat",
                                           "cv::Mat::operator=", "cv::Mat::clone",
                                           "cv::fastMalloc"};
    for (const char* entry : kEntries)
        if (name == entry)
            return true;
    return false;
}

} // namespace

void startAllocationTrace()
{
    // The first backtrace loads the unwinder, which allocates: do it now.
    void* warm[4];
    backtrace(warm, 4);
    // The counter is cleared before the switch goes on, so nothing counted is wiped.
    allocations.store(0);
    tracing.store(true);
}

AllocationReport stopAllocationTrace()
{
    tracing.store(false);
    AllocationReport report;
    report.total = allocations.load();
    // With 40000 allocations, 32768 are classified and 7232 are reported as unrecorded.
    const long recorded = report.total < kRecords ? report.total : kRecords;
    report.unrecorded = report.total - recorded;

    Dl_info self{};
    dladdr(reinterpret_cast<void*>(&stopAllocationTrace), &self);
    for (long k = 0; k < recorded; ++k) {
        const Record& r = records[k];
        // Frame 0 is the hook itself; walk outwards to the first frame of
        // this program, noting the outermost OpenCV frame on the way.
        std::string entry, caller = "?";
        bool inOpenCv = false;
        for (int f = 1; f < r.depth; ++f) {
            Dl_info info{};
            if (!dladdr(r.frames[f], &info))
                continue;
            if (info.dli_fbase == self.dli_fbase) {
                caller = demangled(info.dli_sname);
                break;
            }
            if (isOpenCv(info)) {
                inOpenCv = true;
                // Overwritten at each OpenCV frame further out, so the call the program made is
                // what remains.
                entry = demangled(info.dli_sname);
            }
        }
        // A buffer created within cv::resize has cv::resize as its entry and counts as OpenCV's; a
        // direct cv::Mat::create counts as ours.
        if (inOpenCv && !isStorageRequest(entry)) {
            ++report.opencv;
            ++report.sites["OpenCV: " + entry + " (from " + caller + ")"];
        } else {
            ++report.ours;
            ++report.sites["ours: " + caller + (inOpenCv ? " via " + entry : std::string())];
        }
    }
    return report;
}
