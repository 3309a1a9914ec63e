// The program's subcommands as a user meets them: what they write, and
// what they say when memory or threads run out.
#include "commands.h"
#include "memory_limit.h"
#include "environment.h"
#include "korvane.h"
#include "matrices.h"
#include "residual.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xnpy.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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
        kvtest::allowOnly(extra);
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

// A stack of distinct matrices of the given leading shape, order n.
kvtool::Matrix stackOf(std::vector<std::size_t> leading, int n) {
    kvtool::Matrix m{n, {}, std::move(leading)};
    for (std::size_t k = 0; k < m.count(); ++k) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 100 + k);
        m.values.insert(m.values.end(), a.begin(), a.end());
    }
    return m;
}

std::vector<std::size_t> shapeOf(const kvtool::Matrix& m) {
    std::vector<std::size_t> shape = m.leading;
    shape.insert(shape.end(), 2, static_cast<std::size_t>(m.n));
    return shape;
}

// Every matrix of a written stack is the inverse of the matrix at its
// place, bit for bit as a lone call gives it, in stacks of any number of
// leading dimensions.
TEST(Commands, AWrittenStackHoldsEachMatrixsOwnInverse) {
    const std::string in = temporary("stack.npy"), out = temporary("inverses.npy");
    const std::vector<std::vector<std::size_t>> shapes{{4}, {2, 3}, {1, 2, 1}};
    for (const auto& leading : shapes) {
        const int n = 5;
        const kvtool::Matrix a = stackOf(leading, n);
        kvtool::writeMatrixFile(in, a);
        kvtool::Options o;
        o.in = in;
        o.out = out;
        ASSERT_EQ(kvtool::invert(o), 0);
        const kvtool::Matrix x = kvtool::readMatrixFile(out);
        ASSERT_EQ(shapeOf(x), shapeOf(a));
        const std::size_t size = std::size_t(n) * n;
        for (std::size_t k = 0; k < a.count(); ++k) {
            std::vector<float> alone(size);
            ASSERT_EQ(korvane(a.values.data() + k * size, alone.data(), n, 0), KORVANE_OK);
            EXPECT_TRUE(std::equal(alone.begin(), alone.end(), x.values.begin() + std::ptrdiff_t(k * size)))
                << "matrix " << k << " of a stack of " << leading.size() << " leading dimensions";
        }
    }
    fs::remove(in);
    fs::remove(out);
}

// A failure in a stack of more than one leading dimension is named by the
// matrix's numpy index.
TEST(Commands, AFailureNamesTheMatrixByItsIndex) {
    const std::string in = temporary("singular.npy");
    kvtool::Matrix a = stackOf({2, 3}, 2);
    std::fill_n(a.values.begin() + 3 * 4, 4, 1.0f);  // the fourth of six, [1, 0]: all ones
    kvtool::writeMatrixFile(in, a);
    const Outcome outcome = inChildWithMemory(rlim_t{1} << 40, [&] {
        kvtool::Options o;
        o.in = in;
        o.out = temporary("never.npy");
        return kvtool::invert(o);
    });
    EXPECT_EQ(outcome.status, kvtool::exitFailure);
    EXPECT_NE(outcome.errors.find(": matrix [1, 0] of (2, 3): the matrix is singular"), std::string::npos)
        << outcome.errors;
    fs::remove(in);
}

// An empty array is inverted into an empty array of its shape, as numpy's
// inv does.
TEST(Commands, AnEmptyArrayGivesAnEmptyResultOfItsShape) {
    const std::string in = temporary("empty.npy"), out = temporary("empty-inverse.npy");
    const struct {
        std::vector<std::size_t> leading;
        int n;
    } cases[] = {{{}, 0}, {{0}, 3}, {{3}, 0}, {{2, 0}, 4}};
    for (const auto& c : cases) {
        kvtool::writeMatrixFile(in, kvtool::Matrix{c.n, {}, c.leading});
        for (const bool checking : {false, true}) {
            kvtool::Options o;
            o.in = in;
            o.out = out;
            EXPECT_EQ(checking ? kvtool::check(o) : kvtool::invert(o), 0) << c.leading.size() << ", n " << c.n;
        }
        const kvtool::Matrix x = kvtool::readMatrixFile(out);
        EXPECT_EQ(x.leading, c.leading);
        EXPECT_EQ(x.n, c.n);
        EXPECT_TRUE(x.values.empty());
    }
    fs::remove(in);
    fs::remove(out);
}

// Memory that runs out while the matrix is read, or while room is made for
// its inverse, ends the program with status 1 and says which, instead of
// aborting.
TEST(Commands, MemoryThatRunsOutIsNamedNotAnAbort) {
    if (kvtest::sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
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
    fs::remove(temporary("x.npy"));  // written where memory did not run out
}

// A helper thread the system refuses (here for want of address space for
// its stack) leaves its rows to the calling thread: the same residual, no
// abort.
TEST(Commands, ThreadsTheSystemRefusesMeanFewerHelpers) {
    if (kvtest::sanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    const int n = 256;
    const std::vector<float> p = kvtest::diagonallyDominant(n, 1), q = kvtest::diagonallyDominant(n, 2);
    const double alone = kvtool::residual(p, q, n, 1);
    const Outcome outcome =
        inChildWithMemory(rlim_t{4} << 20, [&] { return kvtool::residual(p, q, n, 16) == alone ? 0 : 1; });
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

// The threads in this process now.
std::size_t threadsNow() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// check --threads 1000 runs its residuals on at most the usable CPUs, the
// calling thread among them.
TEST(Commands, CheckThreadsAreAtMostTheUsableCpus) {
    const int n = 512;
    const std::string in = temporary("check.npy");
    const std::vector<float> a = kvtest::diagonallyDominant(n, 3);
    xt::dump_npy(in, xt::adapt(a, std::vector<std::size_t>{std::size_t(n), std::size_t(n)}));
    const std::size_t usable = kvcommon::usableCpus();
    const Outcome outcome = inChildWithMemory(rlim_t{1} << 40, [&] {
        setenv("KORVANE_THREADS", "1", 1);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        std::atomic<bool> done{false};
        std::size_t most = 0;
        std::thread sampler([&] {
            while (!done) most = std::max(most, threadsNow());
        });
        const std::size_t before = threadsNow();  // this thread and the sampler
        kvtool::Options o;
        o.in = in;
        o.checkThreads = 1000;
        const int status = kvtool::check(o);
        done = true;
        sampler.join();
        std::fprintf(stderr, "%zu threads beside %zu, %zu usable CPUs\n", most - before, before, usable);
        return status == 0 && most - before < usable ? 0 : 1;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    fs::remove(in);
}

}  // namespace
