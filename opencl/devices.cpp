/*
 * Finds an OpenCL device for a call and keeps it ready for later ones. chosenDevice() lists the
 * devices of every platform afresh, lets the setting pick one, and looks its id up in a
 * process-wide map. An id without a usable device there, and without a lasting refusal, goes
 * through prepare(), which checks the device's capabilities and then builds the kernels. The map
 * and the last failure text share one lock, held throughout, so two threads can't prepare the same
 * device at once.
 */
#include "devices.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kvcl {

extern const char kernelSource[];  // GPU/GPUGausSeidel.cl, embedded by the build

namespace {

// Every product and quotient rounded on its own, subnormals kept.
constexpr const char* kBuildOptions = "-cl-std=CL1.2 -cl-fp32-correctly-rounded-divide-sqrt";

struct Candidate {
    cl_device_id id;
    cl_device_type type;
    std::string name;
    unsigned platform;
    unsigned index;  // within its platform
};

// A failed query yields zero, which the capability checks here read as a missing feature, so a
// device that won't answer is refused.
template <class T>
T deviceInfo(const Api& cl, cl_device_id id, cl_device_info what) {
    T value{};
    if (cl.clGetDeviceInfo(id, what, sizeof value, &value, nullptr) != CL_SUCCESS) return T{};
    return value;
}

std::string deviceName(const Api& cl, cl_device_id id) {
    std::size_t size = 0;
    if (cl.clGetDeviceInfo(id, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "";
    std::string name(size, '\0');
    if (cl.clGetDeviceInfo(id, CL_DEVICE_NAME, size, name.data(), nullptr) != CL_SUCCESS) return "";
    // The reported size counts the terminating NUL, so the string is cut at the first NUL to leave
    // the bare name for matching and messages.
    name.resize(std::strlen(name.c_str()));
    return name;
}

std::vector<Candidate> allDevices(const Api& cl) {
    cl_uint platformCount = 0;
    if (cl.clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS) return {};
    std::vector<cl_platform_id> platforms(platformCount);
    if (cl.clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS) return {};
    std::vector<Candidate> found;
    for (unsigned p = 0; p < platformCount; ++p) {
        cl_uint count = 0;
        // A platform with no devices reports an error here and is skipped, but p still advances,
        // so the platform numbers in "P:D" don't shift.
        if (cl.clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) continue;
        std::vector<cl_device_id> ids(count);
        if (cl.clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr) != CL_SUCCESS) continue;
        for (unsigned d = 0; d < count; ++d)
            found.push_back({ids[d], deviceInfo<cl_device_type>(cl, ids[d], CL_DEVICE_TYPE), deviceName(cl, ids[d]),
                             p, d});
    }
    return found;
}

// "P:D" with two decimal numbers, nothing else.
bool parseIndices(const std::string& text, unsigned& platform, unsigned& device) {
    const char* end = text.data() + text.size();
    const auto first = std::from_chars(text.data(), end, platform);
    // The end test must come before the dereference: for "1" the parse stops at the end and there
    // is no character to compare with ':'.
    if (first.ec != std::errc{} || first.ptr == end || *first.ptr != ':') return false;
    const auto second = std::from_chars(first.ptr + 1, end, device);
    // Requiring the whole text to be used makes "0:1" indices, while "0:1x" fails here and
    // select() goes on to treat it as part of a name.
    return second.ec == std::errc{} && second.ptr == end;
}

std::string lowerCase(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The result points into `devices`, so it is valid only while that vector lives unchanged; null
// means nothing matched. Where several devices match, the first in platform order wins.
const Candidate* select(const std::vector<Candidate>& devices, const char* setting) {
    const auto first = [&](auto matches) -> const Candidate* {
        const auto it = std::find_if(devices.begin(), devices.end(), matches);
        return it == devices.end() ? nullptr : &*it;
    };
    if (setting == nullptr || *setting == '\0') {
        const Candidate* gpu = first([](const Candidate& c) { return (c.type & CL_DEVICE_TYPE_GPU) != 0; });
        return gpu != nullptr ? gpu : first([](const Candidate&) { return true; });
    }
    unsigned platform = 0, index = 0;
    // Text that parses as indices is never tried as a name: "7:0" with no platform 7 gives null.
    if (parseIndices(setting, platform, index))
        return first([&](const Candidate& c) { return c.platform == platform && c.index == index; });
    const std::string part = lowerCase(setting);
    return first([&](const Candidate& c) { return lowerCase(c.name).find(part) != std::string::npos; });
}

// What the kernels need beyond the bits: 16 x 16 work-groups and a compiler.
std::string cannotRun(const Api& cl, cl_device_id id) {
    if (!deviceInfo<cl_bool>(cl, id, CL_DEVICE_AVAILABLE)) return "the device is not available";
    if (!deviceInfo<cl_bool>(cl, id, CL_DEVICE_COMPILER_AVAILABLE)) return "the device has no compiler";
    if (deviceInfo<std::size_t>(cl, id, CL_DEVICE_MAX_WORK_GROUP_SIZE) < 256)
        return "the device runs no work-group of 16 x 16";
    return "";
}

// One device's state in the map: untouched, ready (device.cl not null), or failed with a reason.
// It must stay at one address, since Device keeps a pointer to `launches` and callers keep
// pointers to `device`.
struct Prepared {
    Device device{};
    std::string failure;  // why it cannot be used, or ""
    bool lasting = false;  // whether the failure is the device's own
    std::mutex launches;
};

// A context and the built kernels; nothing is left behind on failure.
void prepare(const Api& cl, cl_device_id id, Prepared& p) {
    p.failure = refusal(deviceInfo<cl_device_fp_config>(cl, id, CL_DEVICE_SINGLE_FP_CONFIG));
    if (p.failure.empty()) p.failure = cannotRun(cl, id);
    // Set before anything is created, so only the capability checks can make a failure lasting.
    // Context and build failures below leave it false, and chosenDevice() comes back here on the
    // next call.
    p.lasting = !p.failure.empty();
    if (p.lasting) return;
    cl_int error = CL_SUCCESS;
    cl_context context = cl.clCreateContext(nullptr, 1, &id, nullptr, nullptr, &error);
    if (context == nullptr || error != CL_SUCCESS) {
        p.failure = "no context for the device";
        return;
    }
    const char* source = kernelSource;
    cl_program program = cl.clCreateProgramWithSource(context, 1, &source, nullptr, &error);
    if (program != nullptr && error == CL_SUCCESS &&
        cl.clBuildProgram(program, 1, &id, kBuildOptions, nullptr, nullptr) == CL_SUCCESS) {
        // Filling in device.cl is what marks the entry as ready, so it happens only after the
        // build has succeeded. The context and program now belong to the entry until
        // releaseDevices().
        p.device = {&cl, id, context, program, &p.launches};
        return;
    }
    if (program != nullptr) cl.clReleaseProgram(program);
    cl.clReleaseContext(context);
    p.failure = "the kernels do not build for the device";
}

struct Devices {
    std::mutex lock;
    // A std::map never moves its elements when others are added, which keeps the Device pointers
    // already handed out valid.
    std::map<cl_device_id, Prepared> prepared;  // and refusals, which do not mend
    std::string lastFailure;
};

// Made once and never destroyed: threads may still be inside calls when
// the process exits and its static objects are destroyed.
Devices& devices() {
    static Devices& made = *new Devices;
    return made;
}

// Records the reason and returns null for the caller to pass on. The caller must hold d.lock.
const Device* fail(Devices& d, std::string why) {
    d.lastFailure = std::move(why);
    return nullptr;
}

}  // namespace

// Tests the bits in turn and names the first one missing; a configuration of 0, as from a failed
// query, is reported as flushing subnormals.
std::string refusal(cl_device_fp_config single) {
    if ((single & CL_FP_DENORM) == 0) return "the device flushes subnormal floats to zero";
    if ((single & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) == 0) return "the device does not round division correctly";
    if ((single & CL_FP_ROUND_TO_NEAREST) == 0 || (single & CL_FP_INF_NAN) == 0)
        return "the device does not round to nearest with infinities and NaNs";
    return "";
}

const Device* chosenDevice() {
    // Comes before any lock is taken: in a forked child a mutex may have been copied while held by
    // a thread that doesn't exist there.
    if (startedElsewhere()) return nullptr;
    const Api* cl = api();
    Devices& d = devices();
    std::lock_guard guard(d.lock);
    if (cl == nullptr) return fail(d, "no OpenCL ICD loader");
    const std::vector<Candidate> candidates = allDevices(*cl);
    const Candidate* chosen = select(candidates, std::getenv("KORVANE_OPENCL_DEVICE"));
    if (chosen == nullptr) return fail(d, candidates.empty() ? "no OpenCL device" : "no such OpenCL device");
    // Creates an empty entry on first sight of the device, which the next line sees as neither
    // ready nor refused.
    Prepared& p = d.prepared[chosen->id];
    if (p.device.cl == nullptr && !p.lasting) prepare(*cl, chosen->id, p);
    if (p.device.cl == nullptr) return fail(d, chosen->name + ": " + p.failure);
    d.lastFailure.clear();
    return &p.device;
}

// Every Device pointer handed out earlier dangles after this. Refusals are forgotten too, so the
// next chosenDevice() checks and builds from the start.
void control::releaseDevices() {
    Devices& d = devices();
    std::lock_guard guard(d.lock);
    for (auto& [id, prepared] : d.prepared)
        if (prepared.device.cl != nullptr) {
            prepared.device.cl->clReleaseProgram(prepared.device.program);
            prepared.device.cl->clReleaseContext(prepared.device.context);
        }
    d.prepared.clear();
}

// Returns a copy made under the lock, since another thread's chosenDevice() may replace the text
// at once.
std::string control::lastFailure() {
    Devices& d = devices();
    std::lock_guard guard(d.lock);
    return d.lastFailure;
}

}  // namespace kvcl
