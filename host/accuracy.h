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
    // max|X·u − v| / max|v|, the share of v that X misses; NaN when a value
    // of X or A is not finite.
    double residual(const float* x) const noexcept;
    // At least two correct digits in the direction v. A NaN residual fails:
    // a value that is not finite, or an infinite input, which leaves no
    // inverse to be near.
    bool passes(const float* x) const noexcept { return residual(x) <= 0.01; }

private:
    std::size_t n_ = 0;
    double largest_ = 0.0;  // max|v|
    std::unique_ptr<double[]> memory_;  // v, then u
    double* v() const { return memory_.get(); }
    double* u() const { return memory_.get() + n_; }
};

}  // namespace kv
