// Eight networks side by side in the lanes against eight reference runs: after every Pass,
// Update and Wrap each lane's network must agree with its reference run bit for bit, all eleven
// arrays.
//
// The input, read front to back as fuzz_engines.cpp reads its own (fuzz_values.h; past its end a
// stream keyed by the input, or zeros):
//   flags     bit 0 the symmetric shape, bit 3 zeros past the end
//   mode      how values are made (fuzz_values.h's Mode)
//   nPatterns, nInputNodes, nHiddenNodes, nOutputNodes, epochs: one byte each, for all lanes
//   then lane by lane: its epoch count (at most the group's; a lane that is through leaves the
//   group while the others go on), Amplitud, Eta, Alpha, target, rows 0 and 1 of Activaciones
//   (seeded as a run seeds them, or made like the rest), W1, W2, Delw1, Delw2.
// Where the processor cannot run the lanes, every input passes untried.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "storage/network.h"
#include "core/activation.h"
#include "core/reference_engine.h"
#include "core/window.h"
#include "fuzz/fuzz_values.h"
#include "lanes/lane_group.h"

namespace {

using namespace bp::fuzz;

// The group makes eight networks' work (fuzz_values.h's Work) an epoch.
constexpr long kMaxWork = 12000;

template <class Shape>
void Run(Bytes& in, Values& values, const bp::Dimensions& d, int epochs) {
    constexpr int kLanes = bp::LaneGroup<Shape>::kLanes;
    const int nP = d.nPatterns, nI = d.nInputNodes, nH = d.nHiddenNodes, nO = d.nOutputNodes;
    struct Lane {
        std::unique_ptr<bp::Network> ref, net;
        Case c;
    };
    Lane lanes[kLanes];
    bp::LaneGroup<Shape> group(d);
    for (int k = 0; k < kLanes; ++k) {
        Lane& l = lanes[k];
        l.ref = std::make_unique<bp::Network>(d);
        l.net = std::make_unique<bp::Network>(d);
        const Twins both{*l.ref, *l.net};
        Case& c = l.c;
        c.symmetric = std::is_same_v<Shape, bp::SymmetricShape>;
        c.epochs = 1 + in.U8() % epochs;
        values.NextArray();
        c.A = values.Next(Role::kAmplitude, 1);
        c.Eta = values.Next(Role::kEta, c.A);
        c.Alpha = values.Next(Role::kAlpha, c.A);
        const auto fill = [&](bp::MATRIX bp::Network::*m, int rows, int cols, Role role) {
            values.NextArray();
            for (int r = 0; r < rows; ++r)
                for (int i = 0; i < cols; ++i) both.Set(m, r, i, values.Next(role, c.A));
        };
        fill(&bp::Network::target, nP, nO, Role::kTarget);
        values.NextArray();
        if (in.U8() < 128) {
            bp::Rng r1(in.U32());
            bp::Rng r2 = r1;
            bp::SeedWindow<Shape>(*l.ref, c.A, r1);
            bp::SeedWindow<Shape>(*l.net, c.A, r2);
        } else {
            for (int r = 0; r < 2; ++r)
                for (int i = 0; i < nI; ++i) both.Set(&bp::Network::Activaciones, r, i, values.Next(Role::kWindow, c.A));
        }
        fill(&bp::Network::W1, nH, nI + 1, Role::kWeight);
        fill(&bp::Network::W2, nO, nH + 1, Role::kWeight);
        fill(&bp::Network::Delw1, nH, nI + 1, Role::kMemory);
        fill(&bp::Network::Delw2, nO, nH + 1, Role::kMemory);
        group.Attach(k, *l.net, c.A, c.Eta, c.Alpha);
    }
    const auto compare = [&](int epoch, const char* step) {
        for (int k = 0; k < kLanes; ++k) {
            if (!group.Attached(k)) continue;
            group.Sync(k);
            Compare(*lanes[k].ref, *lanes[k].net, lanes[k].c, epoch, step);
        }
    };
    for (int epoch = 0; epoch < epochs; ++epoch) {
        for (int k = 0; k < kLanes; ++k)
            if (group.Attached(k)) bp::PassPatterns<Shape>(*lanes[k].ref, lanes[k].c.A);
        group.Pass();
        compare(epoch, "Pass");
        for (int k = 0; k < kLanes; ++k)
            if (group.Attached(k)) bp::UpdateWeights(*lanes[k].ref, lanes[k].c.Eta, lanes[k].c.Alpha);
        group.Update();
        compare(epoch, "Update");
        for (int k = 0; k < kLanes; ++k)
            if (group.Attached(k)) bp::WrapWindow(*lanes[k].ref, lanes[k].c.A);
        group.Wrap();
        compare(epoch, "Wrap");
        for (int k = 0; k < kLanes; ++k) {
            if (!group.Attached(k) || epoch + 1 < lanes[k].c.epochs) continue;
            group.Detach(k);
            Compare(*lanes[k].ref, *lanes[k].net, lanes[k].c, epoch, "Detach");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!bp::LanesSupported()) return 0;
    Bytes in(data, size);
    const std::uint8_t flags = in.U8();
    if (flags & 8) in.ZerosPastEnd();
    Values values(in, in.U8());
    bp::Dimensions d;
    d.nPatterns = static_cast<std::int16_t>(std::max(2, Dimension(in.U8())));
    d.nInputNodes = static_cast<std::int16_t>(Dimension(in.U8()));
    d.nHiddenNodes = static_cast<std::int16_t>(std::min(64, Dimension(in.U8())));
    d.nOutputNodes = static_cast<std::int16_t>(std::min(16, Dimension(in.U8())));
    while (Work(d) > kMaxWork && d.nPatterns > 2) d.nPatterns = static_cast<std::int16_t>(d.nPatterns - (d.nPatterns + 7) / 8);
    while (Work(d) > kMaxWork && d.nInputNodes > 1) d.nInputNodes = static_cast<std::int16_t>(d.nInputNodes - (d.nInputNodes + 7) / 8);
    if (!bp::LanesFit(d)) return 0;
    int epochs = 1 + in.U8() % 6;
    while (epochs > 1 && epochs * Work(d) > kMaxWork) --epochs;
    if (flags & 1)
        Run<bp::SymmetricShape>(in, values, d, epochs);
    else
        Run<bp::OffsetShape>(in, values, d, epochs);
    return 0;
}
