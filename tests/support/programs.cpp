#include "support/programs.h"

namespace bp::support {

constinit const Program kTrainerA{"bptrain_a", BP_PROGRAM_BPTRAIN_A};
constinit const Program kTrainerB{"bptrain_b", BP_PROGRAM_BPTRAIN_B};
constinit const Program kRampgen{"rampgen", BP_PROGRAM_RAMPGEN};
constinit const Program kWeightgen{"weightgen", BP_PROGRAM_WEIGHTGEN};
constinit const Program kBpplot{"bpplot", BP_PROGRAM_BPPLOT};

}  // namespace bp::support
