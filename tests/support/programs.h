// The programs under test, as this build made them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace bp::support {

struct Program {
    const char* name;  // what a user types, and the argv[0] a test gives by default
    const char* path;  // the file in the build folder
};

extern const Program kTrainerA;
extern const Program kTrainerB;
extern const Program kRampgen;
extern const Program kWeightgen;
extern const Program kBpplot;
extern const Program kBpimport;
extern const Program kBpcheck;
extern const Program kBpforecast;

inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Names a test whose parameters are a program and a case with a name: program_case.
struct ProgramAndCaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

}  // namespace bp::support
