// The accuracy check of an inverse: X is judged by how well it undoes A in
// one fixed direction v. r = X·(A·v) − v = (X·A − I)·v, and X·A − I bounds
// the relative error of X. O(n²), and the same verdict on every machine.
#pragma once

#include <cstddef>
#include <memory>

namespace kv {

class AccuracyCheck {
public:
    // Takes the 16·n bytes of v and u, without touching them (a path may
    // yet refuse the order); false when they are not there.
    bool allocate(std::size_t n) noexcept;
    // v, and u = A·v. Taken before the path runs when it works in place.
    void takeImage(const float* a) noexcept;
    // KORVANE_OK when max|X·u − v| <= max|v| / 100 (at least two correct
    // digits in the direction v), else KORVANE_EINACCURATE, which a NaN
    // residual gets too (an infinite input leaves nothing to measure by).
    int verdict(const float* x) const noexcept;

private:
    std::size_t n_ = 0;
    std::unique_ptr<double[]> memory_;  // v, then u
    double* v() const { return memory_.get(); }
    double* u() const { return memory_.get() + n_; }
};

}  // namespace kv
