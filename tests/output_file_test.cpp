// Writing OUT keeps what the file is to the rest of the system: a symbolic
// link stays a link to the written file, the mode and owner stay, hard
// links keep sharing the contents, a file in a folder that takes no new
// file is still written; and an interrupted write leaves no temporary file.
#include "output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeNew(const std::string& path) {
    kvtool::writeFileWhole(path, [](std::ostream& out) { out << "new"; });
}

// A fresh, empty folder for one test.
class OutputFile : public testing::Test {
protected:
    void SetUp() override {
        folder_ = (fs::temp_directory_path() / ("korvane-output-" + std::to_string(getpid()))).string();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string in(const std::string& name) const { return folder_ + "/" + name; }
    // The names in the folder, to see that no temporary is left.
    std::string names() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(folder_)) all += entry.path().filename().string() + " ";
        return all;
    }
    std::string folder_;
};

TEST_F(OutputFile, ASymbolicLinkStaysALinkToTheWrittenFile) {
    fs::create_directories(in("data"));
    fs::create_symlink("data/target.txt", in("link.txt"));  // relative, as links usually are
    fs::create_symlink("link.txt", in("link-to-link.txt"));
    for (const bool unnamed : {true, false}) {
        kvtool::control::useUnnamedFiles(unnamed);
        writeFile(in("data/target.txt"), "old");
        writeNew(in("link-to-link.txt"));
        EXPECT_TRUE(fs::is_symlink(in("link.txt"))) << unnamed;
        EXPECT_TRUE(fs::is_symlink(in("link-to-link.txt"))) << unnamed;
        EXPECT_EQ(contents(in("data/target.txt")), "new") << unnamed;
        EXPECT_EQ(std::distance(fs::directory_iterator(in("data")), fs::directory_iterator()), 1)
            << unnamed << ": a temporary is left beside the target";
    }
    kvtool::control::useUnnamedFiles(true);
}

TEST_F(OutputFile, ModeAndOwnerAreKept) {
    const std::string path = in("private.txt");
    const bool root = geteuid() == 0;
    for (const bool unnamed : {true, false}) {
        kvtool::control::useUnnamedFiles(unnamed);
        writeFile(path, "old");
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        if (root) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        writeNew(path);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << unnamed;
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u) << unnamed;
            EXPECT_EQ(st.st_gid, 65534u) << unnamed;
        }
        EXPECT_EQ(contents(path), "new") << unnamed;
        // A new file: what the umask leaves of 0666, as for any file made.
        const std::string fresh = in(unnamed ? "unnamed.txt" : "named.txt");
        const mode_t mask = umask(027);
        writeNew(fresh);
        umask(mask);
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << unnamed;
    }
    kvtool::control::useUnnamedFiles(true);
}

TEST_F(OutputFile, AFileWithOtherHardLinksIsWrittenInPlace) {
    writeFile(in("a.txt"), "old");
    fs::create_hard_link(in("a.txt"), in("b.txt"));
    writeNew(in("a.txt"));
    EXPECT_EQ(contents(in("b.txt")), "new");
    EXPECT_EQ(fs::hard_link_count(in("a.txt")), 2u);
}

// A folder that takes no new file: read-only for an ordinary user,
// immutable for root (whom permissions do not stop).
class Unwritable {
public:
    explicit Unwritable(const std::string& folder) : folder_(folder) {
        if (geteuid() != 0) {
            ok_ = chmod(folder.c_str(), 0555) == 0;
            return;
        }
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        ok_ = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0) close(fd);
    }
    ~Unwritable() {
        if (!ok_) return;
        if (geteuid() != 0) {
            chmod(folder_.c_str(), 0755);
            return;
        }
        const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        close(fd);
    }
    bool ok() const { return ok_; }

private:
    std::string folder_;
    bool ok_ = false;
};

TEST_F(OutputFile, AWritableFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    fs::create_directories(in("locked"));
    const std::string path = in("locked/result.txt");
    writeFile(path, "old");
    const std::string nowhere = in("locked/new.txt");
    {
        const Unwritable locked(in("locked"));
        if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder refuse new files";
        writeNew(path);
        EXPECT_THROW(writeNew(nowhere), kvtool::ParseError) << "a new file cannot be made there";
    }
    EXPECT_EQ(contents(path), "new");
    EXPECT_FALSE(fs::exists(nowhere));
}

// The write is interrupted by `signal` after some bytes; the old file keeps
// what it held and nothing else is left in the folder, with unnamed
// temporary files and with named ones. SIGKILL cannot be caught: only an
// unnamed temporary file leaves nothing then.
TEST_F(OutputFile, AnInterruptedWriteLeavesNoTemporaryFile) {
    const std::string path = in("result.txt");
    const struct {
        bool unnamed;
        int signal;
    } cases[] = {{true, SIGINT}, {true, SIGTERM}, {true, SIGHUP}, {true, SIGKILL},
                 {false, SIGINT}, {false, SIGTERM}, {false, SIGHUP}};
    for (const auto [unnamed, signal] : cases) {
        writeFile(path, "old");
        const pid_t child = fork();
        if (child == 0) {
            kvtool::control::useUnnamedFiles(unnamed);
            kvtool::writeFileWhole(path, [signal](std::ostream& out) {
                out << std::string(1 << 20, 'x');
                out.flush();
                raise(signal);
            });
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const std::string which = (unnamed ? "unnamed, signal " : "named, signal ") + std::to_string(signal);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << which;
        EXPECT_EQ(contents(path), "old") << which;
        EXPECT_EQ(names(), "result.txt ") << which;
    }
}

}  // namespace
