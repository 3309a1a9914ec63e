// Thread-local variables that the emulator touches at every barrier. In a
// shared library each access to a thread_local would otherwise go through
// __tls_get_addr; the initial-exec model reaches them at a fixed offset
// from the thread pointer. Keep such variables few and small: a library
// loaded at run time gets them from a small reserve.
#pragma once

#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define KVEMU_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KVEMU_FAST_TLS
#endif
