// Settings from the environment: only a whole number in range or a listed
// word is used, anything else leaves the default; thread and worker counts
// stop at the CPUs the process may use.
#include "environment.h"
#include "host/threads.h"
#include "settings.h"

#include "control.h"
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Settings, WholeNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},           {"7", 7},     {"007", 7},  {"4294967295", UINT_MAX}, {"4294967296", {}},
        {"99999999999999999999999", {}},  {"-1", {}},  {"+1", {}}, {" 1", {}},   {"1 ", {}},
        {"1x", {}},         {"0x10", {}}, {"1e3", {}}, {"", {}},   {"1.0", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(kvcommon::wholeNumber(c.text, UINT_MAX), c.value) << "'" << c.text << "'";
    EXPECT_EQ(kvcommon::memoryBytes("18446744073709551615"), std::size_t(-1));
    EXPECT_EQ(kvcommon::memoryBytes("18446744073709551616"), std::nullopt);
}

TEST(Settings, OrdersAreListedWords) {
    using Orders = std::optional<std::array<std::size_t, 2>>;
    EXPECT_EQ(kvcommon::orders("ascending"), (Orders{{0, 0}}));
    EXPECT_EQ(kvcommon::orders("descending,shuffled"), (Orders{{1, 2}}));
    for (const char* bad : {"", "Ascending", "ascending,", ",ascending", "ascending,bogus", "ascending,shuffled,x",
                            " ascending"})
        EXPECT_EQ(kvcommon::orders(bad), std::nullopt) << "'" << bad << "'";
}

TEST(Settings, UnusableValuesAreNamed) {
    setenv("KORVANE_THREADS", "-1", 1);
    setenv("KORVANE_EMU_THREADS", "4", 1);
    setenv("KORVANE_EMU_ORDER", "ascending,sideways", 1);
    setenv("KORVANE_EMU_MEMORY", "", 1);
    EXPECT_EQ(kvcommon::unusableSettings(),
              (std::vector<std::string>{"KORVANE_THREADS=-1", "KORVANE_EMU_ORDER=ascending,sideways"}));
    for (const char* name : {"KORVANE_THREADS", "KORVANE_EMU_THREADS", "KORVANE_EMU_ORDER", "KORVANE_EMU_MEMORY"})
        unsetenv(name);
    // 2^32 would wrap to 0, which means one per CPU.
    for (const char* name : {"KORVANE_THREADS", "KORVANE_EMU_THREADS"}) {
        setenv(name, "4294967296", 1);
        EXPECT_EQ(kvcommon::unusableSettings(), std::vector<std::string>{std::string(name) + "=4294967296"});
        unsetenv(name);
    }
}

// What a cgroup v2 "cpu.max" allows, rounded up to whole CPUs; "max" is no
// limit.
TEST(Settings, CpuQuotas) {
    const std::pair<const char*, unsigned> cases[] = {
        {"150000 100000\n", 2}, {"50000 100000\n", 1}, {"200000 100000\n", 2}, {"max 100000\n", 0},
        {"1000 0\n", 0},       {"", 0},
    };
    for (const auto& [text, cpus] : cases) EXPECT_EQ(kvcommon::quotaCpus(text), cpus) << "'" << text << "'";
}

TEST(Settings, UnusableValuesLeaveTheDefaults) {
    setenv("KORVANE_EMU_ORDER", "descending,sideways", 1);
    setenv("KORVANE_EMU_MEMORY", "-5", 1);
    kvemu::control::resetSettings();
    const kvemu::detail::Settings s = kvemu::detail::settings();
    EXPECT_EQ(s.threadOrder, kvemu::control::Order::ascending);
    EXPECT_EQ(s.blockOrder, kvemu::control::Order::ascending);
    EXPECT_EQ(s.memoryLimit, std::nullopt);
    unsetenv("KORVANE_EMU_ORDER");
    unsetenv("KORVANE_EMU_MEMORY");
    kvemu::control::resetSettings();
}

// Threads of this process, as the kernel counts them.
std::size_t threadsOfProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// In a child bound to two CPUs: counts from the environment stop at 2, and
// counts that do not parse give the defaults (1 host thread, a worker per
// CPU), never 0 workers or hundreds of threads.
TEST(Settings, CountsStopAtTheCpusOfTheProcess) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs";
    const pid_t child = fork();
    if (child == 0) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, kept = 0; kept < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++kept;
        sched_setaffinity(0, sizeof two, &two);
        EXPECT_EQ(kvcommon::usableCpus(), 2u);
        const std::pair<const char*, unsigned> host[] = {
            {"99999", 2}, {"0", 2}, {"2", 2}, {"-1", 1}, {"2x", 1}, {"4294967296", 1}};
        for (const auto& [text, threads] : host) {
            setenv("KORVANE_THREADS", text, 1);
            EXPECT_EQ(kv::requestedThreads(), threads) << "KORVANE_THREADS=" << text;
        }
        const std::pair<const char*, unsigned> emulator[] = {
            {"4294967296", 2}, {"-1", 2}, {"99999", 2}, {"0", 2}, {"1", 1}};
        for (const auto& [text, workers] : emulator) {
            setenv("KORVANE_EMU_THREADS", text, 1);
            kvemu::control::resetSettings();
            EXPECT_EQ(kvemu::detail::settings().workers, workers) << "KORVANE_EMU_THREADS=" << text;
        }
        // A threaded call starts no more workers than the CPUs allow.
        setenv("KORVANE_THREADS", "99999", 1);
        const int n = 256;
        const std::vector<float> a = kvtest::diagonallyDominant(n, 5);
        std::vector<float> x(a.size());
        EXPECT_EQ(korvane(a.data(), x.data(), n, 0), KORVANE_OK);
        EXPECT_LE(threadsOfProcess(), 2u);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Mappings of this process, as the kernel counts them.
std::size_t mappingsOfProcess() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) ++count;
    return count;
}

// A worker keeps a stack for each of a block's 256 threads and one more;
// on a machine of 192 cores, a guarded mapping for each stack would pass
// the 65530 mappings a process may hold by default.
TEST(Settings, ManyWorkersStayWellWithinTheMappingsAllowed) {
    kvemu::control::setWorkers(192);
    setenv("KORVANE_DEVICE", "emulator", 1);
    const int n = 16 * 14;  // 196 blocks in the largest launches
    const std::vector<float> a = kvtest::diagonallyDominant(n, 6);
    std::vector<float> x(a.size());
    EXPECT_EQ(korvane(a.data(), x.data(), n, 1), KORVANE_OK);
    EXPECT_LT(mappingsOfProcess(), 65530u / 4);
    kvemu::control::resetSettings();
}

}  // namespace
