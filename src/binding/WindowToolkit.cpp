#include "WindowToolkit.h"

#include <opencv2/highgui.hpp>

#include <cstring>
#include <typeinfo>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace WindowToolkit {

bool end()
{
    // Windows first: OpenCV's own bookkeeping goes with its last window.
    cv::destroyAllWindows();
    cv::waitKey(1); // the deferred deletions of the closed windows
#if defined(__linux__)
    // QCoreApplication::self, the one application object of the process.
    auto* self = static_cast<void**>(dlsym(RTLD_DEFAULT, "_ZN16QCoreApplication4selfE"));
    if (self == nullptr || *self == nullptr)
        return false;
    void* application = *self;
    // The object's dynamic type, from its virtual table (Itanium C++ ABI:
    // the type_info pointer sits just before the table's first entry).
    const std::type_info* type = (*static_cast<const std::type_info* const* const*>(application))[-1];
    if (type == nullptr || std::strcmp(type->name(), "12QApplication") != 0)
        return false; // someone else's application object: not ours to end
    // QApplication's deleting destructor: the delete OpenCV never makes.
    using DeletingDestructor = void (*)(void*);
    auto destroy = reinterpret_cast<DeletingDestructor>(dlsym(RTLD_DEFAULT, "_ZN12QApplicationD0Ev"));
    if (destroy == nullptr)
        return false;
    destroy(application);
    return true;
#else
    return false;
#endif
}

} // namespace WindowToolkit
