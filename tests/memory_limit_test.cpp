// Memory limits of a container: the room a cgroup leaves, read from its
// files, and calls under a real limit, which must be refused with a result
// code rather than ended by the kernel.
#include "memory.h"

#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(MemoryRoom, WhatAGroupLeaves) {
    constexpr std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* limit;
        const char* usage;
        const char* stat;
        const char* key;
        std::optional<std::uint64_t> room;
    };
    const Case cases[] = {
        {"104857600\n", "52428800\n", "anon 1\ninactive_file 1048576\nactive_file 5\n", "inactive_file", 51 * MiB},
        {"104857600\n", "52428800\n", "", "inactive_file", 50 * MiB},
        {"104857600\n", "209715200\n", "", "inactive_file", 0},
        {"max\n", "52428800\n", "", "inactive_file", std::nullopt},
        {"9223372036854771712\n", "52428800\n", "", "total_inactive_file", std::nullopt},
        {"104857600\n", "52428800\n", "inactive_file 9\ntotal_inactive_file 2097152\n", "total_inactive_file",
         52 * MiB},
        {"104857600\n", "", "", "inactive_file", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvcommon::groupRoom(c.limit, c.usage, c.stat, c.key), c.room) << c.limit << c.usage << c.stat;
}

// No machine holds 2^60 bytes: however the allocation would go, the call
// is refused before it is made.
TEST(MemoryRoom, NeverMoreThanTheMachine) {
    const std::optional<std::uint64_t> room = kvcommon::memoryRoom();
    ASSERT_TRUE(room.has_value());
    EXPECT_FALSE(kvcommon::mayFit(std::uint64_t{1} << 60));
    EXPECT_TRUE(kvcommon::mayFit(kvcommon::smallestChecked - 1));
}

// A memory cgroup of our own below the process's group: v1's memory
// hierarchy where it is mounted, else v2 where the memory controller is on
// for the group's children. Removed when the test ends.
class LimitedGroup {
public:
    explicit LimitedGroup(std::uint64_t bytes) {
        std::string line;
        std::ifstream groups("/proc/self/cgroup");
        std::string v1, v2;
        while (std::getline(groups, line)) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
            if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = "/sys/fs/cgroup/memory" + path;
            if (line.compare(0, 3, "0::") == 0) v2 = "/sys/fs/cgroup" + path;
        }
        const std::string name = "/korvane-test-" + std::to_string(getpid());
        if (!v1.empty() && make(v1 + name, "memory.limit_in_bytes", bytes)) return;
        if (!v2.empty() && make(v2 + name, "memory.max", bytes)) return;
        directory_.clear();
    }
    ~LimitedGroup() {
        if (!directory_.empty()) rmdir(directory_.c_str());
    }
    bool made() const { return !directory_.empty(); }
    const std::string& why() const { return why_; }
    // Moves the calling process in.
    bool join() const { return write(directory_ + "/cgroup.procs", std::to_string(getpid())); }

private:
    static bool write(const std::string& file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.flush();
        return bool(out);
    }
    bool make(const std::string& directory, const char* limitFile, std::uint64_t bytes) {
        if (mkdir(directory.c_str(), 0755) != 0) {
            why_ += directory + ": " + std::strerror(errno) + "; ";
            return false;
        }
        directory_ = directory;
        if (write(directory + "/" + limitFile, std::to_string(bytes))) return true;
        why_ += directory + "/" + limitFile + " cannot be written; ";
        rmdir(directory.c_str());
        return false;
    }
    std::string directory_;
    std::string why_;
};

// In a child inside a group of 40 MiB: an order whose working memory fits
// inverts; one whose working memory cannot fit is refused with the path's
// code, on each path, where the kernel would otherwise kill the process.
TEST(MemoryRoom, CallsUnderACgroupLimitAreRefusedNotKilled) {
    const LimitedGroup group(40u << 20);
    if (!group.made()) GTEST_SKIP() << "no memory cgroup can be made here: " << group.why();
    struct Case {
        int n;
        int useGpu;
        int result;
    };
    // n 2100: 17.6 MB each for input and output, and on the host path a
    // working matrix of 17.6 MB (the left half of [A | I]), past the 16 MiB
    // from which a call reads the group's room. n 1600: 10 MB
    // each for input and output, and on the emulator the result's copy of
    // 10 MB and two device buffers of 10 MB.
    const Case cases[] = {{1000, 0, KORVANE_OK}, {2100, 0, KORVANE_ENOMEM}, {1600, 1, KORVANE_EDEVICE}};
    for (const Case& c : cases) {
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (!group.join()) std::_Exit(100);
            setenv("KORVANE_DEVICE", "emulator", 1);
            const std::vector<float> a = kvtest::diagonallyDominant(c.n, 7);
            std::vector<float> x(a.size(), 1.0f);
            std::_Exit(-korvane(a.data(), x.data(), c.n, c.useGpu));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << "cannot join the group";
        EXPECT_TRUE(WIFEXITED(status)) << "n " << c.n << " useGpu " << c.useGpu << ": ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(-WEXITSTATUS(status), c.result) << "n " << c.n << " useGpu " << c.useGpu;
        }
    }
}

}  // namespace
