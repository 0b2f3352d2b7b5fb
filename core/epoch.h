#pragma once

#include "core/engine.h"

namespace bp {

struct EpochParams {
    float Amplitud;
    float Eta;
    float Alpha;
};

// One epoch, the same for every caller: the pattern pass, the batch update, the window's wrap.
inline void Epoch(Engine& engine, const EpochParams& p) {
    engine.Pass(p.Amplitud);
    engine.Update(p.Eta, p.Alpha);
    engine.Wrap(p.Amplitud);
}

}  // namespace bp
