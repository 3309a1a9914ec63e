#include "output_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <streambuf>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtool {

namespace {

std::string reason(const char* what) { return errno == 0 ? what : std::string(what) + ": " + std::strerror(errno); }

[[noreturn]] void fail(const char* what, int error) {
    errno = error;
    throw ParseError(reason(what));
}

// Writes to a file descriptor through a buffer, and keeps the error of the
// first write that failed.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        for (const char* p = pbase(); p < pptr();) {
            const ssize_t written = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                return false;
            }
            p += written;
        }
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return true;
    }

    int fd_;
    int error_ = 0;
    std::array<char, 1 << 16> buffer_;
};

// Writes everything to fd; throws with the system's reason.
void writeAll(int fd, const std::function<void(std::ostream&)>& write) {
    DescriptorBuffer buffer(fd);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (!out || buffer.error() != 0) fail("cannot write", buffer.error());
}

void closeChecked(int fd) {
    if (close(fd) != 0) fail("cannot write", errno);
}

// The named temporary file that SIGINT, SIGTERM and SIGHUP remove before
// they end the program; one at a time, held in static storage so that the
// handler reads nothing else.
char signalledName[PATH_MAX];
volatile std::sig_atomic_t hasSignalledName = 0;
constexpr std::array<int, 3> endingSignals{SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporaryAndEnd(int signal) {
    if (hasSignalledName) unlink(signalledName);
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered, as the default action, once the handler returns
}

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : endingSignals) sigaddset(&set, s);
    return set;
}

// Holds the ending signals back for its lifetime, so that a name is made
// or replaced whole.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = endingSignalSet();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// While it lives, the ending signals remove the named temporary file; a
// signal the program ignores (nohup's SIGHUP) stays ignored.
class RemovedOnSignal {
public:
    explicit RemovedOnSignal(const std::string& name) {
        std::snprintf(signalledName, sizeof signalledName, "%s", name.c_str());
        hasSignalledName = 1;
        struct sigaction action {};
        action.sa_handler = removeTemporaryAndEnd;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < endingSignals.size(); ++i) {
            sigaction(endingSignals[i], nullptr, &old_[i]);
            if (old_[i].sa_handler != SIG_IGN) sigaction(endingSignals[i], &action, nullptr);
        }
    }
    ~RemovedOnSignal() {
        for (std::size_t i = 0; i < endingSignals.size(); ++i) sigaction(endingSignals[i], &old_[i], nullptr);
        hasSignalledName = 0;
    }
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

private:
    std::array<struct sigaction, endingSignals.size()> old_{};
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// The file that path names once every symbolic link is followed: written
// there, the links keep pointing at it.
std::string linkTarget(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) fail("cannot open for writing", ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0) fail("cannot open for writing", errno);
        target.resize(static_cast<std::size_t>(length));
        path = target.front() == '/' || path.find('/') == std::string::npos ? target : folderOf(path) + target;
    }
}

// A name for a temporary file in `folder` that no file has yet.
std::string freshName(const std::string& folder) {
    static std::mt19937_64 random{std::random_device{}()};
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder + (folder.back() == '/' ? "" : "/") + ".korvane-";
    for (int i = 0; i < 8; ++i) name += letters[random() % 62];
    return name;
}

// The old file's permissions, and its owner and group where the system
// lets this process give them; for a new file, those of a file the program
// creates.
void giveModeAndOwner(int fd, const struct stat* old) {
    mode_t mode = 0;
    if (old != nullptr) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
        mode = old->st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) fail("cannot write", errno);
}

bool folderTakesNoNewFile(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A file to write the output into before it takes the output's name: an
// unnamed one where the system has them (nothing is left if the program is
// killed), else one under a fresh name, which the ending signals remove.
struct Temporary {
    int fd = -1;
    std::string name;  // empty while unnamed
    int error = 0;     // why there is none, where fd is -1
};

bool hasUnnamedFiles(int error) { return error != EOPNOTSUPP && error != EISDIR && error != EINVAL; }

bool unnamedFilesWanted = true;

// Called with the ending signals held, so that a name is made and
// registered whole.
Temporary openTemporary(const std::string& folder) {
    Temporary t;
#ifdef O_TMPFILE
    if (unnamedFilesWanted && access("/proc/self/fd", X_OK) == 0) {  // where an unnamed file is linked from
        t.fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        t.error = errno;
        if (t.fd >= 0 || hasUnnamedFiles(t.error)) return t;
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        t.name = freshName(folder);
        t.fd = open(t.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);  // private until written
        t.error = errno;
        if (t.fd >= 0 || t.error != EEXIST) break;
    }
    if (t.fd < 0) t.name.clear();
    return t;
}

// Gives the written temporary file the name target, in one rename. An
// unnamed one gets a name first, for the moment until the rename, which the
// ending signals remove should another thread take one.
void publish(Temporary& t, const std::string& target, std::optional<RemovedOnSignal>& removed) {
    const SignalsHeld held;
    if (t.name.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(t.fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            t.name = freshName(folderOf(target));
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, t.name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            const int error = errno;
            t.name.clear();
            if (error != EEXIST) fail("cannot write", error);
        }
        if (t.name.empty()) fail("cannot write", EEXIST);
        removed.emplace(t.name);
    }
    const int fd = t.fd;
    t.fd = -1;
    closeChecked(fd);
    if (std::rename(t.name.c_str(), target.c_str()) != 0) fail("cannot write", errno);
    t.name.clear();
}

// Writes over the existing file: a device, a pipe, a file whose other hard
// links must see the new contents, or one in a folder that takes no new
// file.
void writeInPlace(const std::string& target, bool regular, const std::function<void(std::ostream&)>& write) {
    const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) fail("cannot open for writing", errno);
    try {
        try {
            writeAll(fd, write);
        } catch (...) {
            close(fd);
            throw;
        }
        closeChecked(fd);
    } catch (const ParseError& e) {
        if (!regular) throw;
        throw ParseError(std::string(e.what()) + " (written in place: the file is incomplete)");
    }
}

}  // namespace

void writeFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write) {
    errno = 0;
    const std::string target = linkTarget(path);
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    const bool regular = exists && S_ISREG(old.st_mode);
    if (exists && (!regular || old.st_nlink > 1)) return writeInPlace(target, regular, write);
    Temporary t;
    std::optional<RemovedOnSignal> removed;
    {
        const SignalsHeld held;
        t = openTemporary(folderOf(target));
        if (!t.name.empty()) removed.emplace(t.name);
    }
    if (t.fd < 0) {
        if (exists && folderTakesNoNewFile(t.error)) return writeInPlace(target, regular, write);
        fail("cannot open for writing", t.error);
    }
    try {
        writeAll(t.fd, write);
        giveModeAndOwner(t.fd, exists ? &old : nullptr);
        publish(t, target, removed);
    } catch (...) {
        if (t.fd >= 0) close(t.fd);
        if (!t.name.empty()) unlink(t.name.c_str());
        throw;
    }
}

void control::useUnnamedFiles(bool use) { unnamedFilesWanted = use; }

void writeStandardOutput(const std::function<void(std::ostream&)>& write) {
    errno = 0;
    write(std::cout);
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) throw ParseError(reason("cannot write"));
}

}  // namespace kvtool
