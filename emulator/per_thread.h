// State that each OS thread keeps for the emulator and that must be freed
// when the thread ends. A thread_local with a destructor will not do: its
// first use registers the destructor with the C library, which aborts the
// process when that registration finds no memory. Here the state is made,
// and its destructor registered, where a failure can still be reported.
#pragma once

#ifdef _WIN32
#include <windows.h>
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
        if (mine) return mine;
        static const Slot slot;
        if (!slot.valid) return nullptr;
        T* made = nullptr;
        try {
            made = new T();
        } catch (...) {
            return nullptr;
        }
        if (!slot.remember(made)) {
            delete made;
            return nullptr;
        }
        return mine = made;
    }

private:
#ifdef _WIN32
    static void WINAPI destroy(void* p) {
#else
    static void destroy(void* p) {
#endif
        delete static_cast<T*>(p);
        mine = nullptr;
    }

    struct Slot {
#ifdef _WIN32
        DWORD key = FlsAlloc(destroy);
        bool valid = key != FLS_OUT_OF_INDEXES;
        bool remember(T* p) const { return FlsSetValue(key, p) != 0; }
#else
        pthread_key_t key{};
        bool valid = pthread_key_create(&key, destroy) == 0;
        bool remember(T* p) const { return pthread_setspecific(key, p) == 0; }
#endif
    };

    static constinit thread_local inline T* mine = nullptr;
};

}  // namespace kvemu::detail
