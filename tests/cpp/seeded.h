#pragma once
// The schedule fixture of the simulator tests: a test parameterised by a seed runs once under the
// deterministic schedule (-1, named "default") and once per seed ("seed<n>"), starting with no
// pending error or fault.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <cuda_runtime_api.h>

#include "sim/core.h"

class Seeded : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() >= 0) sim::set_seed(uint64_t(GetParam()));
        else sim::clear_seed();
        (void)cudaGetLastError();
        sim::clear_last_fault();
    }
    void TearDown() override { sim::clear_seed(); }
};

inline std::string seed_name(const ::testing::TestParamInfo<int>& i) {
    return i.param < 0 ? std::string("default") : "seed" + std::to_string(i.param);
}
