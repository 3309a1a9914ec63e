// The log of runtime calls that tests may keep on a thread, and the calls
// they may ask to fail.
#pragma once

namespace kvemu::detail {

// Notes a call of the runtime function `name` (a string literal) in the
// calling thread's log, if it keeps one.
void noteCall(const char* name);

// Notes a call as noteCall does, of a function that can fail on a device,
// and counts it for control::countCalls. True when it is the call that is
// to fail: it then reports an error and does nothing else.
[[nodiscard]] bool noteCallThatMayFail(const char* name);

}  // namespace kvemu::detail
