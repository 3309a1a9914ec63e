/*
 * Redraws a timed line from a thread that runs until stop(). lock_ guards what_ and done_; the
 * thread holds it while drawing and releases it while waiting on stop_, so new text shows at the
 * next redraw.
 */
#include "status_line.h"

#include <unistd.h>

namespace kvtool {

StatusLine::StatusLine(std::FILE* terminal, std::string what, std::chrono::milliseconds delay)
    : terminal_(terminal), what_(std::move(what)) {
    if (terminal_ != nullptr) thread_ = std::thread([this, delay] { show(delay); });
}

StatusLine::~StatusLine() { stop(); }

void StatusLine::stop() {
    // Not joinable with a null terminal or after an earlier stop(), so the destructor may follow
    // an explicit call.
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        done_ = true;
    }
    stop_.notify_one();
    thread_.join();
}

void StatusLine::describe(std::string what) {
    std::lock_guard guard(lock_);
    what_ = std::move(what);
}

std::FILE* StatusLine::standardErrorIfTerminal() { return isatty(STDERR_FILENO) ? stderr : nullptr; }

void StatusLine::show(std::chrono::milliseconds delay) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock guard(lock_);
    // done_ set within the delay: nothing was drawn, so nothing needs erasing. The predicate also
    // catches a stop() that came before this wait.
    if (stop_.wait_for(guard, delay, [this] { return done_; })) return;
    do {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Back to the line's start, the text, then erase what a longer
        // line before left.
        std::fprintf(terminal_, "\rkorvane: %s, %.1f s\033[K", what_.c_str(), seconds);
        std::fflush(terminal_);
    } while (!stop_.wait_for(guard, std::chrono::milliseconds(200), [this] { return done_; }));
    std::fprintf(terminal_, "\r\033[K");
    std::fflush(terminal_);
}

}  // namespace kvtool
