// A live line on a terminal while a long run goes on: what it does now
// (reading, inverting, writing) and for how long, redrawn in place and
// erased when it ends. The library's one
// function says nothing while it works, so the line shows what the
// program sees from outside.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace kvtool {

class StatusLine {
public:
    // Shows "korvane: WHAT, S s" on `terminal` once `delay` has passed,
    // until destroyed. A null `terminal` shows nothing.
    StatusLine(std::FILE* terminal, std::string what, std::chrono::milliseconds delay = std::chrono::seconds(1));
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Shows WHAT from now on; the time still counts from the start.
    void describe(std::string what);

    // Erases the line for good, before anything else is printed.
    void stop();

    // stderr where it is a terminal, else null.
    static std::FILE* standardErrorIfTerminal();

private:
    void show(std::chrono::milliseconds delay);

    std::FILE* terminal_;
    std::string what_;
    std::mutex lock_;
    std::condition_variable stop_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kvtool
