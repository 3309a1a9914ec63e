// The device path on the emulator against the plain blocked inversion, bit
// for bit, on every kind of matrix, with one worker and with four in
// shuffled orders.
#include "blocked_inverter.h"
#include "device.h"
#include "matrix_kinds.h"

#include "GPU/gpuInvert.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kvemu::control::Order;
using kvtest::Kind;

class DeviceModel : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { kvemu::control::resetSettings(); }

    void check(const std::vector<int>& ns) {
        for (int n : ns) {
            const std::vector<float> a = kvtest::matrix(GetParam(), n);
            const std::vector<float> expected = kvtest::blockedInverse(a, n);
            for (const unsigned workers : {1u, 4u}) {
                const Order order = workers == 1 ? Order::ascending : Order::shuffled;
                kvemu::control::setWorkers(workers);
                kvemu::control::setThreadOrder(order);
                kvemu::control::setBlockOrder(order);
                std::vector<float> x(a.size());
                ASSERT_EQ(kv::emu::gpuInvert(a.data(), x.data(), n), KORVANE_OK);
                for (std::size_t i = 0; i < x.size(); ++i)
                    ASSERT_TRUE(kvtest::sameValue(x[i], expected[i]))
                        << "n " << n << ", " << workers << " workers: element (" << i / n << ", " << i % n << ") is "
                        << x[i] << ", the model gives " << expected[i];
            }
        }
    }
};

TEST_P(DeviceModel, SameBitsAsTheModel) { check(kvtest::deviceOrders()); }

TEST_P(DeviceModel, Order256) { check({256}); }

INSTANTIATE_TEST_SUITE_P(Matrices, DeviceModel, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return kvtest::name(info.param); });

}  // namespace
