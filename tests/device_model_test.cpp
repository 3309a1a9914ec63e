// The device path against the plain blocked inversion, bit for bit, on
// every kind of matrix: on the emulator with one worker and with four in
// shuffled orders, and on the loop back-end with each vector unit.
#include "blocked_inverter.h"
#include "device.h"
#include "loop_units.h"
#include "matrix_kinds.h"

#include "GPU/gpuInvert.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvemu::control::Order;
using kvtest::Kind;

// Parameterised by matrix kind. The expected inverse is worked out once per order and every
// back-end's result is held against that one vector, so a mismatch also tells which back-end left
// the model.
class DeviceModel : public ::testing::TestWithParam<Kind> {
protected:
    // The worker count and orders that check() sets outlive it, also when a failed assertion ends
    // it early; without this reset the next test would start with them.
    void TearDown() override { kvemu::control::resetSettings(); }

    void check(const std::vector<int>& ns) {
        // Index i is split by the order for the message: with n 17, element 20 is reported as (1,
        // 3).
        const auto expectModel = [](const std::vector<float>& x, const std::vector<float>& expected, int n,
                                    const std::string& where) {
            for (std::size_t i = 0; i < x.size(); ++i)
                ASSERT_TRUE(kvtest::sameValue(x[i], expected[i]))
                    << "n " << n << ", " << where << ": element (" << i / n << ", " << i % n << ") is " << x[i]
                    << ", the model gives " << expected[i];
        };
        for (int n : ns) {
            const std::vector<float> a = kvtest::matrix(GetParam(), n);
            const std::vector<float> expected = kvtest::blockedInverse(a, n);
            for (const unsigned workers : {1u, 4u}) {
                const Order order = workers == 1 ? Order::ascending : Order::shuffled;
                kvemu::control::setWorkers(workers);
                kvemu::control::setThreadOrder(order);
                kvemu::control::setBlockOrder(order);
                // A fresh vector of zeros for each run, so that values left by an earlier run
                // cannot pass for this one's.
                std::vector<float> x(a.size());
                ASSERT_EQ(kv::emu::gpuInvert(a.data(), x.data(), n), KORVANE_OK);
                expectModel(x, expected, n, "emulator, " + std::to_string(workers) + " workers");
                // A fatal assertion inside the lambda returns from the lambda alone; this stops
                // the remaining workers and orders from running after a mismatch.
                if (HasFatalFailure()) return;
            }
            kvtest::onEveryUnit([&](kv::cpu::Unit) {
                std::vector<float> x(a.size());
                ASSERT_EQ(kv::cpu::gpuInvert(a.data(), x.data(), n), KORVANE_OK);
                expectModel(x, expected, n, "loops");
            });
            if (HasFatalFailure()) return;
        }
    }
};

TEST_P(DeviceModel, SameBitsAsTheModel) { check(kvtest::deviceOrders()); }

// A larger order on the loops alone: on the emulator it would take seconds.
TEST_P(DeviceModel, LoopsAtOrder256) {
    const int n = 256;
    const std::vector<float> a = kvtest::matrix(GetParam(), n);
    const std::vector<float> expected = kvtest::blockedInverse(a, n);
    // An assertion that fails here ends this callback only; nothing follows the loop over units,
    // so no check for a fatal failure is needed.
    kvtest::onEveryUnit([&](kv::cpu::Unit) {
        std::vector<float> x(a.size());
        ASSERT_EQ(kv::cpu::gpuInvert(a.data(), x.data(), n), KORVANE_OK);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(kvtest::sameValue(x[i], expected[i])) << "element (" << i / n << ", " << i % n << ")";
    });
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// binds the name of any kind added to the list.
INSTANTIATE_TEST_SUITE_P(Matrices, DeviceModel, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return kvtest::name(info.param); });

}  // namespace
