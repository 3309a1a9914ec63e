// The program's subcommands as a user meets them: what they write, and
// what they say when memory or threads run out.
#include "commands.h"
#include "matrices.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xnpy.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string temporary(const std::string& name) {
    return (fs::temp_directory_path() / ("korvane-commands-" + std::to_string(getpid()) + "-" + name)).string();
}

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// The address space this process has mapped.
rlim_t mappedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

constexpr int escaped = 99;  // the status of a child whose body threw

struct Outcome {
    int status = -1;  // the exit status, or -1 where a signal ended the child
    std::string errors;
};

// Runs `body` in a child with `extra` bytes of address space beyond what
// it has mapped, standard error going to a file; its exit status and what
// it said.
template <class Body>
Outcome inChildWithMemory(rlim_t extra, Body body) {
    const std::string errors = temporary("stderr");
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        const rlim_t limit = mappedBytes() + extra;
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_AS, &r);
        try {
            std::_Exit(body());
        } catch (...) {
            std::_Exit(escaped);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents(errors)};
    fs::remove(errors);
    return outcome;
}

// Memory that runs out while the matrix is read, or while room is made for
// its inverse, ends the program with status 1 and says which, instead of
// aborting.
TEST(Commands, MemoryThatRunsOutIsNamedNotAnAbort) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    const int n = 2048;  // 16 MiB of floats
    const std::string in = temporary("large.npy");
    const std::vector<float> a = kvtest::diagonallyDominant(n, 7);
    xt::dump_npy(in, xt::adapt(a, std::vector<std::size_t>{std::size_t(n), std::size_t(n)}));
    const struct {
        rlim_t extra;
        const char* message;
    } cases[] = {{rlim_t{8} << 20, "not enough memory to read the matrix"},
                 {rlim_t{24} << 20, "not enough memory for the inverse"}};
    for (const auto& c : cases) {
        const Outcome outcome = inChildWithMemory(c.extra, [&] {
            kvtool::Options o;
            o.in = in;
            o.out = temporary("x.npy");
            return kvtool::invert(o);
        });
        EXPECT_EQ(outcome.status, kvtool::exitFailure) << c.message;
        EXPECT_NE(outcome.errors.find(c.message), std::string::npos) << outcome.errors;
    }
    fs::remove(in);
}

}  // namespace
