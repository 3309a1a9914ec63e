// The runtime-call log: which functions a thread called, in order.
#include "calls.h"
#include "control.h"

#include <utility>

namespace kvemu {

namespace {
thread_local bool logging = false;
thread_local std::vector<std::string> callLog;

struct CallCount {
    bool on = false;
    unsigned calls = 0;
    unsigned failing = 0;
};
thread_local CallCount callCount;
}  // namespace

void detail::noteCall(const char* name) {
    if (logging) callLog.emplace_back(name);
}

bool detail::noteCallThatMayFail(const char* name) {
    noteCall(name);
    // The count rises before it is compared, so the first call is number 1 and a `failing` of 0
    // picks none; with 2, the second call gives true and the third false again.
    return callCount.on && ++callCount.calls == callCount.failing;
}

void control::countCalls(unsigned failing) { callCount = {true, 0, failing}; }

unsigned control::countedCalls() { return callCount.calls; }

void control::startCallLog() {
    callLog.clear();
    logging = true;
}

std::vector<std::string> control::takeCallLog() {
    logging = false;
    // Moves the names out and leaves the log empty, so a second take returns nothing.
    return std::exchange(callLog, {});
}

}  // namespace kvemu
