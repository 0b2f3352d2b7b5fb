// Test support for the program tests: everything below in one include.
//
//   programs.h  the built programs (kTrainerA, kTrainerB, kRampgen, kWeightgen, kBpplot)
//   process.h   Launch, Run, Process: a program as a child, with environment, input, terminal, limits
//   sandbox.h   Sandbox: a fresh folder per test; Entry, Dir, Link for what goes in it
//   records.h   Record, RunFile: run files word by word
//   fixtures.h  the small networks the tests train (kByHand, kTwoOutputs, kSixtyEpochs, kSmall)
//   compare.h   SameContent: where two files first differ
//   golden.h    golden cases under both engines, BPTRAIN_UPDATE_GOLDENS=1
#pragma once

#include "support/compare.h"
#include "support/fixtures.h"
#include "support/golden.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/records.h"
#include "support/sandbox.h"
