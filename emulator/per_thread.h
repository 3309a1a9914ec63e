// State that each OS thread keeps for the emulator and that must be freed
// when the thread ends. A thread_local with a destructor will not do with
// glibc: its first use registers the destructor with the C library, which
// aborts the process when that registration finds no memory. There the
// state is made, and its destructor registered, where a failure can still
// be reported.
#pragma once

#ifdef _WIN32
#include <memory>
#else
#include <pthread.h>
#endif

namespace kvemu::detail {

template <class T>
class PerThread {
public:
    // The calling thread's T, value-initialised at its first use; null when
    // there is no memory for it or no slot to register its destruction in.
    static T* get() noexcept {
#ifdef _WIN32
        // Fiber-local storage, the alternative, is torn down with the fiber
        // that the thread became; a thread_local outlives it.
        thread_local std::unique_ptr<T> mine;
        if (!mine) mine.reset(make());
        return mine.get();
#else
        if (mine) return mine;
        if (!slot.valid) return nullptr;
        T* made = make();
        if (made && pthread_setspecific(slot.key, made) != 0) {
            delete made;
            return nullptr;
        }
        return mine = made;
#endif
    }

private:
    static T* make() noexcept {
        try {
            return new T();
        } catch (...) {
            return nullptr;
        }
    }

#ifndef _WIN32
    static void destroy(void* p) {
        delete static_cast<T*>(p);
        mine = nullptr;
    }

    struct Slot {
        pthread_key_t key{};
        bool valid = pthread_key_create(&key, destroy) == 0;
    };
    // Made when the library loads, not at first use: see fork.h.
    static inline const Slot slot{};

    static inline constinit thread_local T* mine = nullptr;
#endif
};

}  // namespace kvemu::detail
