// Runs a check on the loop back-end once for each vector unit.
#pragma once

#include "cpu/loopKernels.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kvtest {

// check(unit) on the loops of every unit the processor runs, each failure
// naming the unit; a unit it lacks is named in the test's output instead.
// The widest unit is in use again afterwards.
template <class Check>
void onEveryUnit(Check check) {
    for (kv::cpu::Unit unit : kv::cpu::allUnits) {
        if (!kv::cpu::useUnit(unit)) {
            std::printf("%s loops not run: this processor lacks %s\n", kv::cpu::name(unit), kv::cpu::name(unit));
            continue;
        }
        SCOPED_TRACE(std::string(kv::cpu::name(unit)) + " loops");
        check(unit);
    }
    for (kv::cpu::Unit unit : kv::cpu::allUnits) kv::cpu::useUnit(unit);
}

}  // namespace kvtest
