// The runtime-call log: which functions a thread called, in order.
#include "calls.h"
#include "control.h"

#include <utility>

namespace kvemu {

namespace {
thread_local bool logging = false;
thread_local std::vector<std::string> callLog;
}  // namespace

void detail::noteCall(const char* name) {
    if (logging) callLog.emplace_back(name);
}

void control::startCallLog() {
    callLog.clear();
    logging = true;
}

std::vector<std::string> control::takeCallLog() {
    logging = false;
    return std::exchange(callLog, {});
}

}  // namespace kvemu
