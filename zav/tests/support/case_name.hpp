// Names parameterized tests after the `name` member of their case.
#pragma once

#include <gtest/gtest.h>
#include <string>

namespace zav::testing {

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
        return test.param.name;
    }
};

} // namespace zav::testing
