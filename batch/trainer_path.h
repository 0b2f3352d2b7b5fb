#pragma once

// Which trainer the jobs start, and the settings of this environment that go with them.

#include <string>
#include <utility>
#include <vector>

#include "batch/options.h"

namespace bp::batch {

// The trainer of -a/-b (or --trainer) beside this program (a build folder, an installed bin/),
// else on the PATH; a name with a slash is taken as it stands. Throws BatchError when none runs.
std::string FindTrainer(const BatchOptions& options);

// Every BPTRAIN_* variable of this process, name and value, in the environment's order.
std::vector<std::pair<std::string, std::string>> TrainerEnvironment();

}  // namespace bp::batch
