#include "library.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kvcl {

namespace {

using Function = void (*)();

#ifdef _WIN32
long processId() { return static_cast<long>(GetCurrentProcessId()); }
// The ICD loader lives in the system directory: looking only there keeps a
// planted OpenCL.dll next to the program from being loaded.
void* openLibrary(const std::string& path) {
    if (path.empty()) return LoadLibraryExW(L"OpenCL.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return LoadLibraryA(path.c_str());
}
Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
long processId() { return static_cast<long>(getpid()); }
void* openLibrary(const std::string& path) { return dlopen(path.empty() ? "libOpenCL.so.1" : path.c_str(), RTLD_NOW); }
Function symbol(void* library, const char* name) { return reinterpret_cast<Function>(dlsym(library, name)); }
#endif

// Every function, or none. The library stays loaded: the runtime's threads
// may outlive any call of ours.
std::unique_ptr<Api> load(void* library) {
    auto loaded = std::make_unique<Api>();
    bool complete = true;
#define KORVANE_OPENCL_LOAD(name)                                                   \
    loaded->name = reinterpret_cast<decltype(loaded->name)>(symbol(library, #name)); \
    complete = complete && loaded->name != nullptr;
    KORVANE_OPENCL_FUNCTIONS(KORVANE_OPENCL_LOAD)
#undef KORVANE_OPENCL_LOAD
    return complete ? std::move(loaded) : nullptr;
}

struct Loader {
    std::mutex lock;
    std::string path;
    // By path: the libraries opened, and those that lack a function. One
    // that did not open is looked for again at the next call: it may have
    // failed for want of memory or of a file descriptor.
    std::map<std::string, std::unique_ptr<Api>> loaded;
};

// Made once and never destroyed: threads may still be inside calls when
// the process exits and its static objects are destroyed.
Loader& loader() {
    static Loader& made = *new Loader;
    return made;
}

// The process that opened an ICD loader, 0 before one is opened.
std::atomic<long> starter{0};

}  // namespace

const Api* api() {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    if (const auto it = l.loaded.find(l.path); it != l.loaded.end()) return it->second.get();
    void* library = openLibrary(l.path);
    if (library == nullptr) return nullptr;
    starter.store(processId());
    return (l.loaded[l.path] = load(library)).get();
}

bool startedElsewhere() {
    const long pid = starter.load();
    return pid != 0 && pid != processId();
}

void control::setLibrary(const std::string& path) {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    l.path = path;
}

}  // namespace kvcl
