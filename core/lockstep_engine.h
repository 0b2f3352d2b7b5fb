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
        Both(Step::kPass, [&](Engine& e) { e.Pass(Amplitud); });
    }
    void Update(float Eta, float Alpha) override {
        Both(Step::kUpdate, [&](Engine& e) { e.Update(Eta, Alpha); });
    }
    void Wrap(float Amplitud) override {
        Both(Step::kWrap, [&](Engine& e) { e.Wrap(Amplitud); });
    }

private:
    template <class Call>
    void Both(Step step, Call call) {
        call(first_);
        call(second_);
        after_(step);
    }

    Engine& first_;
    Engine& second_;
    std::function<void(Step)> after_;
};

}  // namespace bp
