// The log of runtime calls that tests may keep on a thread.
#pragma once

namespace kvemu::detail {

// Notes a call of the runtime function `name` (a string literal) in the
// calling thread's log, if it keeps one.
void noteCall(const char* name);

}  // namespace kvemu::detail
