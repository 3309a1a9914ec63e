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
    void takeImage(const float* a) noexcept { takeImageOfRows(a, 0, n_); }
    // max|X·u − v| / max|v|, the share of v that X misses; NaN when a value
    // of X or A is not finite.
    double residual(const float* x) const noexcept { return worstOfRows(x, 0, n_) / largest_; }
    // At least two correct digits in the direction v. A NaN residual fails:
    // a value that is not finite, or an infinite input, which leaves no
    // inverse to be near.
    bool passes(const float* x) const noexcept { return residual(x) <= 0.01; }

    // The same in pieces, for a caller that holds the rows [first, first +
    // count) of A and X alone: v, and these rows of u, whose other rows
    // the caller fills in at image(); then max|r_i| over these rows of
    // r = X·u − v (NaN when one is), and max|v| to divide it by.
    void takeImageOfRows(const float* rows, std::size_t first, std::size_t count) noexcept;
    double* image() const noexcept { return u(); }
    double worstOfRows(const float* x, std::size_t first, std::size_t count) const noexcept;
    double largest() const noexcept { return largest_; }

private:
    std::size_t n_ = 0;
    double largest_ = 0.0;  // max|v|
    std::unique_ptr<double[]> memory_;  // v, then u
    double* v() const { return memory_.get(); }
    double* u() const { return memory_.get() + n_; }
};

}  // namespace kv
