// The status line: nothing before its delay, the text while the work runs,
// erased at the end.
#include "status_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string shown(std::chrono::milliseconds delay, std::chrono::milliseconds work) {
    std::FILE* file = std::tmpfile();
    {
        kvtool::StatusLine line(file, "n 5, host path", delay);
        std::this_thread::sleep_for(work);
    }
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return text;
}

TEST(StatusLine, QuickWorkShowsNothing) { EXPECT_EQ(shown(10s, 0ms), ""); }

TEST(StatusLine, LongWorkShowsWhatRunsAndIsErased) {
    const std::string text = shown(0ms, 500ms);
    EXPECT_EQ(text.rfind("\rkorvane: n 5, host path, 0.", 0), 0u) << text;
    EXPECT_NE(text.find("s\033[K\r"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K") << text;
}

// One line for the whole run: what it shows changes as the run goes from
// step to step, and the time counts on.
TEST(StatusLine, ShowsEachStepOfTheRun) {
    std::FILE* file = std::tmpfile();
    {
        kvtool::StatusLine line(file, "reading in.npy", 0ms);
        std::this_thread::sleep_for(300ms);
        line.describe("writing out.npy");
        std::this_thread::sleep_for(300ms);
    }
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    const std::size_t reading = text.find("korvane: reading in.npy, 0.");
    const std::size_t writing = text.find("korvane: writing out.npy, ");
    ASSERT_NE(reading, std::string::npos) << text;
    ASSERT_NE(writing, std::string::npos) << text;
    EXPECT_LT(reading, writing);
    EXPECT_EQ(text.find("korvane: writing out.npy, 0.0"), std::string::npos) << "the time restarted: " << text;
}

TEST(StatusLine, NoTerminalShowsNothing) {
    kvtool::StatusLine line(nullptr, "n 5", 0ms);
    std::this_thread::sleep_for(10ms);
}

}  // namespace
