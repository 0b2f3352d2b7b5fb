/*
 * Defines each program's name and path once for all tests. constinit demands constant
 * initialization, so static objects in other files, such as test parameter lists, can read them at
 * any time.
 */
#include "support/programs.h"

namespace bp::support {

constinit const Program kTrainerA{"bptrain_a", BP_PROGRAM_BPTRAIN_A};
constinit const Program kTrainerB{"bptrain_b", BP_PROGRAM_BPTRAIN_B};
constinit const Program kRampgen{"rampgen", BP_PROGRAM_RAMPGEN};
constinit const Program kWeightgen{"weightgen", BP_PROGRAM_WEIGHTGEN};
constinit const Program kBpplot{"bpplot", BP_PROGRAM_BPPLOT};
constinit const Program kBpimport{"bpimport", BP_PROGRAM_BPIMPORT};
constinit const Program kBpcheck{"bpcheck", BP_PROGRAM_BPCHECK};
constinit const Program kBpforecast{"bpforecast", BP_PROGRAM_BPFORECAST};

}  // namespace bp::support
