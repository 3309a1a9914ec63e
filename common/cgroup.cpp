/*
 * Finds the process's control group directory and reads files from it and its ancestors, using
 * only fixed buffers. ofProcess() must succeed first: it joins mount point and group path in the
 * Group's text and sets the two marks. read() then appends a file name behind the end mark without
 * moving it, and up() moves the mark back one directory, so a caller can alternate the two up to
 * the root.
 */
#include "cgroup.h"

#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kvcommon::cgroup {

namespace {

#if defined(__linux__)
// Loops because a read may return less than asked. A longer file is cut to size - 1 characters,
// and an empty one counts as a failure.
bool readFile(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t length = 0;
    for (ssize_t got; length + 1 < size && (got = ::read(fd, text + length, size - 1 - length)) > 0;)
        length += static_cast<std::size_t>(got);
    close(fd);
    text[length] = '\0';
    return length > 0;
}
#else
bool readFile(const char*, char*, std::size_t) { return false; }
#endif

// Whether the comma-separated `list`, ending at `end`, holds `name`.
bool lists(const char* list, const char* end, const char* name) {
    // Whole names are compared, so "cpu" is not found in "cpuset,cpuacct".
    const std::size_t length = std::strlen(name);
    for (const char* item = list; item < end;) {
        const char* comma = static_cast<const char*>(std::memchr(item, ',', std::size_t(end - item)));
        const char* itemEnd = comma ? comma : end;
        if (std::size_t(itemEnd - item) == length && std::memcmp(item, name, length) == 0) return true;
        item = itemEnd + 1;
    }
    return false;
}

// The path of the line "ID:CONTROLLERS:PATH" for `controller`, or null.
const char* pathOf(const char* groups, const char* controller) {
    for (const char* line = groups; *line != '\0';) {
        const char* lineEnd = line + std::strcspn(line, "\n");
        const char* first = static_cast<const char*>(std::memchr(line, ':', std::size_t(lineEnd - line)));
        const char* second =
            first ? static_cast<const char*>(std::memchr(first + 1, ':', std::size_t(lineEnd - first - 1))) : nullptr;
        if (second != nullptr && second[1] == '/') {
            // For "0::/a" the colons are at offsets 1 and 2, which is the empty controller list of
            // v2.
            const bool v2 = *controller == '\0' && first - line == 1 && *line == '0' && second == first + 1;
            // The result runs on past its line; the caller must cut it at the newline.
            if (v2 || (*controller != '\0' && lists(first + 1, second, controller))) return second + 1;
        }
        line = *lineEnd == '\n' ? lineEnd + 1 : lineEnd;
    }
    return nullptr;
}

}  // namespace

bool ofProcess(const char* mount, const char* controller, Group& group) {
    char groups[4096];
    if (!readFile("/proc/self/cgroup", groups, sizeof groups)) return false;
    const char* path = pathOf(groups, controller);
    if (path == nullptr) return false;
    const std::size_t mountLength = std::strlen(mount);
    const std::size_t pathLength = std::strcspn(path, "\n");
    // The 64 spare bytes leave room for a slash, a file name and the terminator.
    if (mountLength + pathLength + 64 > sizeof group.text) return false;
    std::memcpy(group.text, mount, mountLength);
    std::memcpy(group.text + mountLength, path, pathLength);
    group.root = mountLength;
    group.end = mountLength + pathLength;
    while (group.end > group.root && group.text[group.end - 1] == '/') --group.end;
    return true;
}

// From "/sys/fs/cgroup/a/b" with root 14, end goes from 18 to 16 to 14, and the next call returns
// false.
bool up(Group& group) {
    if (group.end == group.root) return false;
    while (group.text[group.end - 1] != '/') --group.end;
    --group.end;
    return true;
}

bool read(Group& group, const char* file, char* text, std::size_t size) {
    group.text[group.end] = '/';
    const std::size_t length = std::strlen(file);
    // Counts the slash, the name and its terminator.
    if (group.end + 1 + length + 1 > sizeof group.text) return false;
    std::memcpy(group.text + group.end + 1, file, length + 1);
    return readFile(group.text, text, size);
}

}  // namespace kvcommon::cgroup
