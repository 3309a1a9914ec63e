#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

namespace kvtool {

namespace {

std::string reason(const char* what) { return errno == 0 ? what : std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string temporaryNextTo(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = folder + ".korvane-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) throw ParseError(reason("cannot open for writing"));
    const mode_t mask = umask(0);
    umask(mask);
    const bool ok = fchmod(fd, 0666 & ~mask) == 0;
    const int savedErrno = errno;
    close(fd);
    if (!ok) {
        std::remove(name.c_str());
        errno = savedErrno;
        throw ParseError(reason("cannot open for writing"));
    }
    return name;
}

namespace {

// A device or a pipe cannot be replaced; it is written in place.
bool isSpecial(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

void writeChecked(std::ofstream& file, const std::function<void(std::ostream&)>& write) {
    if (!file) throw ParseError(reason("cannot open for writing"));
    write(file);
    file.flush();
    if (!file) throw ParseError(reason("cannot write"));
    file.close();
    if (!file) throw ParseError(reason("cannot write"));
}

}  // namespace

void writeFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write) {
    errno = 0;
    if (isSpecial(path)) {
        std::ofstream file(path, std::ios::binary);
        return writeChecked(file, write);
    }
    const std::string temporary = temporaryNextTo(path);
    try {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        writeChecked(file, write);
        if (std::rename(temporary.c_str(), path.c_str()) != 0) throw ParseError(reason("cannot write"));
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
}

void writeStandardOutput(const std::function<void(std::ostream&)>& write) {
    errno = 0;
    write(std::cout);
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) throw ParseError(reason("cannot write"));
}

}  // namespace kvtool
