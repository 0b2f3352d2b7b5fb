#pragma once

#include <functional>

#include "core/engine.h"

namespace bp {

// Two engines, each on a network of its own, driven as one so that one can be checked against
// the other: every step goes to the first, then to the second, then to `after`, which may compare
// the two networks or change both before the next step.
class LockstepEngine final : public Engine {
public:
    enum class Step { kPass, kUpdate, kWrap };

    LockstepEngine(Engine& first, Engine& second, std::function<void(Step)> after)
        : first_(first), second_(second), after_(std::move(after)) {}

    void Pass(float Amplitud) override {
        first_.Pass(Amplitud);
        second_.Pass(Amplitud);
        after_(Step::kPass);
    }
    void Update(float Eta, float Alpha) override {
        first_.Update(Eta, Alpha);
        second_.Update(Eta, Alpha);
        after_(Step::kUpdate);
    }
    void Wrap(float Amplitud) override {
        first_.Wrap(Amplitud);
        second_.Wrap(Amplitud);
        after_(Step::kWrap);
    }

private:
    Engine& first_;
    Engine& second_;
    std::function<void(Step)> after_;
};

}  // namespace bp
