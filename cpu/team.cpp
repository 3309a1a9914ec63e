#include "team.h"

#include "host/threads.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace kv::cpu {

namespace {

// Several parts per thread, so that threads whose blocks return at once
// (the trailing update's blocks above the band) take more.
constexpr unsigned kPartsPerThread = 8;

constexpr std::uint64_t kPartBits = 16;
constexpr std::uint64_t kPartMask = (std::uint64_t{1} << kPartBits) - 1;

constexpr std::uint64_t claims(unsigned number, unsigned parts) {
    return std::uint64_t{number} << 2 * kPartBits | std::uint64_t{parts} << kPartBits;
}

// How long a thread watches for the next launch before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);

}  // namespace

// runParts hands out part 0 first, so the leader runs whatever threads the
// pool gives, and where it gives none the caller leads, then finds the
// others' parts finished.
bool Team::form(unsigned threads, const std::function<void(Team&)>& lead) noexcept {
    Team team(threads);
    try {
        runParts(threads, threads, [&](unsigned part) {
            if (part > 0) return team.serve();
            lead(team);
            team.finished_.store(true, std::memory_order_release);
            team.published_.fetch_add(1, std::memory_order_release);
            team.published_.notify_all();
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Team::run(Extent grid, const std::function<void(Block)>& block) {
    const unsigned parts = std::min({grid.x * grid.y, threads_ * kPartsPerThread, unsigned(kPartMask)});
    grid_ = grid;
    block_ = &block;
    const unsigned number = published_.load(std::memory_order_relaxed) + 1;
    claims_.store(claims(number, parts), std::memory_order_release);
    published_.store(number, std::memory_order_release);
    published_.notify_all();
    take(number);
    // The others are in their last parts: no more than a part's time.
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != parts; ++spins)
        if (spins % 64 == 63) std::this_thread::yield();
    done_.store(0, std::memory_order_relaxed);
}

void Team::serve() {
    for (unsigned seen = 0;;) {
        seen = awaitLaunch(seen);
        if (finished_.load(std::memory_order_acquire)) return;
        take(seen);
    }
}

// A part taken is one of this launch's: until it is done, the leader
// cannot start the next launch, so grid_ and block_ are this one's.
void Team::take(unsigned number) {
    unsigned ran = 0;
    std::uint64_t word = claims_.load(std::memory_order_acquire);
    for (;;) {
        const auto next = unsigned(word & kPartMask);
        const auto parts = unsigned(word >> kPartBits & kPartMask);
        if (unsigned(word >> 2 * kPartBits) != number || next == parts) break;
        if (!claims_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        runPart(next, parts);
        ++ran;
        word = claims_.load(std::memory_order_acquire);
    }
    if (ran > 0) done_.fetch_add(ran, std::memory_order_release);
}

// Consecutive blocks in the order of their linear index y * grid.x + x:
// neighbouring blocks share their operand tiles.
void Team::runPart(unsigned part, unsigned parts) const {
    const unsigned blocks = grid_.x * grid_.y;
    const unsigned end = unsigned(std::uint64_t(part + 1) * blocks / parts);
    for (unsigned i = unsigned(std::uint64_t(part) * blocks / parts); i < end; ++i)
        (*block_)(Block{i % grid_.x, i / grid_.x});
}

unsigned Team::awaitLaunch(unsigned seen) const {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned spins = 0;; ++spins) {
        const unsigned latest = published_.load(std::memory_order_acquire);
        if (latest != seen) return latest;
        if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) break;
    }
    published_.wait(seen, std::memory_order_acquire);
    return published_.load(std::memory_order_acquire);
}

}  // namespace kv::cpu
