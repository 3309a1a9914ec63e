#include "library.h"

#include <map>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvcl {

namespace {

using Function = void (*)();

#ifdef _WIN32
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
void* openLibrary(const std::string& path) { return dlopen(path.empty() ? "libOpenCL.so.1" : path.c_str(), RTLD_NOW); }
Function symbol(void* library, const char* name) { return reinterpret_cast<Function>(dlsym(library, name)); }
#endif

// Every function, or none. The library stays loaded: the runtime's threads
// may outlive any call of ours.
std::unique_ptr<Api> load(const std::string& path) {
    void* library = openLibrary(path);
    if (library == nullptr) return nullptr;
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
    std::map<std::string, std::unique_ptr<Api>> loaded;  // by path, failures too
};

Loader& loader() {
    static Loader instance;
    return instance;
}

}  // namespace

const Api* api() {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    auto [it, inserted] = l.loaded.try_emplace(l.path);
    if (inserted) it->second = load(l.path);
    return it->second.get();
}

void control::setLibrary(const std::string& path) {
    Loader& l = loader();
    std::lock_guard guard(l.lock);
    l.path = path;
}

}  // namespace kvcl
