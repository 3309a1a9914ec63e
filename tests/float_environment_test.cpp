// Calls give the same bits whatever floating-point settings the caller
// computes under, and hand the caller's settings back.
#include "device.h"
#include "matrix_kinds.h"

#include "GPU/gpuInvert.h"
#include "host/threads.h"
#include "float_environment.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using kvtest::Kind;

// A caller's setting, made on the calling thread.
struct Setting {
    const char* name;
    void (*apply)();
};

const Setting kSettings[] = {
#if defined(__i386__) || defined(__x86_64__)
    {"flush-to-zero", [] { _mm_setcsr(_mm_getcsr() | 0x8000); }},
    {"denormals-are-zero", [] { _mm_setcsr(_mm_getcsr() | 0x0040); }},
    {"flush-to-zero and denormals-are-zero", [] { _mm_setcsr(_mm_getcsr() | 0x8040); }},
    {"invalid operations trap", [] { _mm_setcsr(_mm_getcsr() & ~0x0080u); }},
#endif
    {"upward", [] { std::fesetround(FE_UPWARD); }},
    {"downward", [] { std::fesetround(FE_DOWNWARD); }},
    {"toward zero", [] { std::fesetround(FE_TOWARDZERO); }},
};

// Subnormal outputs (huge divisors), subnormal inputs (tiny), and NaNs
// where zero multipliers meet an infinity; rounding matters in all three.
constexpr Kind kKinds[] = {Kind::huge, Kind::tiny, Kind::infinityMeetsZeros};

struct Path {
    const char* name;
    int useGpu;
    int n;  // large enough to share out to 4 workers
    const char* device;
};
// Without an OpenCL device its calls all report KORVANE_EDEVICE, alike.
constexpr Path kPaths[] = {{"host", 0, 200, "emulator"},
                           {"device", 1, 48, "emulator"},
                           {"loop device", 1, 200, "cpu"},
                           {"OpenCL", 1, 48, "opencl"}};

class FloatEnvironment : public ::testing::Test {
protected:
    void SetUp() override { setenv("KORVANE_DEVICE", "emulator", 1); }
    void TearDown() override {
        unsetenv("KORVANE_DEVICE");
        unsetenv("KORVANE_THREADS");
        kvemu::control::resetSettings();
    }

    static void useWorkers(unsigned workers) {
        setenv("KORVANE_THREADS", std::to_string(workers).c_str(), 1);
        kvemu::control::setWorkers(workers);
    }
};

// Runs a call as a caller with the setting would, on a thread of its own:
// a fresh thread makes its emulator coroutines anew, under the setting, at
// its first call. Then a call with the standard settings on the same
// thread, which must find nothing left behind.
struct Calls {
    kvfloat::Settings callers, after;
    int result, resultAfter;
    std::vector<float> x, xAfter;
};

template <class Invert>
Calls callWith(const Setting& setting, std::size_t count, Invert invert) {
    Calls c{{}, {}, 0, 0, std::vector<float>(count), std::vector<float>(count)};
    std::thread([&] {
        const kvfloat::Settings standard = kvfloat::current();
        setting.apply();
        c.callers = kvfloat::current();
        c.result = invert(c.x.data());
        c.after = kvfloat::current();
        kvfloat::apply(standard);
        c.resultAfter = invert(c.xAfter.data());
    }).join();
    return c;
}

bool sameValues(const std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!kvtest::sameValue(x[i], y[i])) return false;
    return true;
}

TEST_F(FloatEnvironment, CallsIgnoreTheCallersSettingsAndKeepThem) {
    for (const Path& path : kPaths)
        for (Kind kind : kKinds) {
            setenv("KORVANE_DEVICE", path.device, 1);
            const std::vector<float> a = kvtest::matrix(kind, path.n);
            std::vector<float> reference(a.size());
            useWorkers(1);
            const int expected = korvane(a.data(), reference.data(), path.n, path.useGpu);
            for (unsigned workers : {1u, 4u})
                for (const Setting& setting : kSettings) {
                    useWorkers(workers);
                    const Calls c = callWith(setting, a.size(),
                                             [&](float* x) { return korvane(a.data(), x, path.n, path.useGpu); });
                    const std::string where = std::string(path.name) + " path, " + kvtest::name(kind) + ", " +
                                              std::to_string(workers) + " workers, " + setting.name;
                    EXPECT_TRUE(c.after == c.callers) << where << ": the caller's settings are lost";
                    EXPECT_EQ(c.result, expected) << where;
                    EXPECT_TRUE(sameValues(c.x, reference)) << where;
                    EXPECT_EQ(c.resultAfter, expected) << where << ", the call after";
                    EXPECT_TRUE(sameValues(c.xAfter, reference)) << where << ", the call after";
                }
        }
}

// A device ignores the host's settings: so do the emulator's threads and
// coroutines, and the loop back-end's threads, even when the driver is
// called without the entry point.
TEST_F(FloatEnvironment, DevicesOnTheCpuComputeAsADeviceDoes) {
    const struct {
        const char* name;
        int (*gpuInvert)(const float*, float*, int);
        int n;  // large enough to share out to 4 workers
    } backEnds[] = {{"emulator", kv::emu::gpuInvert, 48}, {"loops", kv::cpu::gpuInvert, 200}};
    for (const auto& backEnd : backEnds) {
        const int n = backEnd.n;
        const std::vector<float> a = kvtest::matrix(Kind::huge, n);
        std::vector<float> reference(a.size());
        ASSERT_EQ(backEnd.gpuInvert(a.data(), reference.data(), n), KORVANE_OK);
        for (unsigned workers : {1u, 4u})
            for (const Setting& setting : kSettings) {
                useWorkers(workers);
                const Calls c = callWith(setting, a.size(), [&](float* x) { return backEnd.gpuInvert(a.data(), x, n); });
                const std::string where = std::string(backEnd.name) + ", " + std::to_string(workers) + " workers, " +
                                          setting.name;
                EXPECT_EQ(c.result, KORVANE_OK) << where;
                EXPECT_TRUE(sameValues(c.x, reference)) << where;
                EXPECT_TRUE(sameValues(c.xAfter, reference)) << where << ", the call after";
                EXPECT_TRUE(c.after == c.callers) << where << ": the caller's settings are lost";
            }
    }
}

// The settings without the exception flags that computing raises.
kvfloat::Settings controls(kvfloat::Settings s) {
#if defined(__i386__) || defined(__x86_64__)
    s.mxcsr &= ~0x3Fu;
#endif
    return s;
}

// The host path's workers compute under the standard settings, though the
// first call to need them, made here without the entry point, starts them
// under the caller's.
TEST_F(FloatEnvironment, HostWorkersUseTheStandardSettings) {
    const kvfloat::Settings standard = kvfloat::current();
    std::vector<kvfloat::Settings> seen(64, standard);
    std::thread([&] {
        kSettings[0].apply();
        const std::thread::id caller = std::this_thread::get_id();
        kv::runParts(4, unsigned(seen.size()), [&](unsigned part) {
            if (std::this_thread::get_id() != caller) seen[part] = kvfloat::current();
        });
    }).join();
    for (std::size_t part = 0; part < seen.size(); ++part)
        EXPECT_TRUE(controls(seen[part]) == controls(standard)) << "part " << part;
}

}  // namespace
