// The emulator's process-wide locks across fork(): a thread inside a call
// may hold one at the moment of the copy, and nothing in the child would
// ever release it.
#pragma once

#include <mutex>

namespace kvemu::detail {

// From now on the thread that forks takes `lock` before the copy and
// releases it after, in parent and child: the child gets it free, and what
// it guards whole. Locks are taken in the order they were registered, and
// none of them is ever taken while another is held. For locks that live as
// long as the process, registered when the library loads: a fork() while
// another thread is inside a first-use initialisation (a function's static)
// leaves the child waiting for it for ever. Returns true, to be kept in a
// static.
bool holdAroundFork(std::mutex& lock);

}  // namespace kvemu::detail
