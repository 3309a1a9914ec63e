// The control groups of the process, as /proc/self/cgroup names them: the
// files of its group and of every group above it, read without allocating.
#pragma once

#include <cstddef>

namespace kvcommon::cgroup {

// A group's directory; `end` marks where its path ends in `text`, `root`
// where the hierarchy's mount point does.
struct Group {
    char text[4096 + 64];
    std::size_t root = 0;
    std::size_t end = 0;
};

// The process's group in the hierarchy mounted at `mount` whose line in
// /proc/self/cgroup lists `controller` ("" for the cgroup v2 line "0::").
// False where the process is in none, or that line cannot be read.
bool ofProcess(const char* mount, const char* controller, Group& group);

// The group above; false at the hierarchy's root.
bool up(Group& group);

// The group's `file` into `text` as a C string; false when it cannot be read.
bool read(Group& group, const char* file, char* text, std::size_t size);

}  // namespace kvcommon::cgroup
