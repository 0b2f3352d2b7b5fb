#pragma once

// Which tiles a layer's update runs in, chosen from what the last updates met; the bits are the
// same either way, only the time differs. Float tiles (FloatRowSums) read the rows where they
// stand and pay on few lanes always; on a wide layer only while few of their chunks fail the
// quick test: past one in kFailing the packed double tiles (PackedSums) are faster (long sums
// whose products fall 2^17 to 2^27 below them). A wide layer's first vector of lanes tells, and is
// tried again every kRetry updates, as the data moves. Built without AVX2.
namespace bp::fast {

class TileChoice {
public:
    // Up to this many lanes the float tiles always run.
    static constexpr int kFloatLanes = 32;
    static constexpr int kFailing = 4;
    static constexpr int kRetry = 64;

    // Whether this update tries the float tiles: on one thread only, and for a wide layer unless
    // the packed tiles are still due.
    bool TryFloat(int lanes, int members) const { return members == 1 && (!Wide(lanes) || floatPaid_ || packedLeft_ == 0); }

    // The lanes to try first, those of the first vector of a wide layer whose float tiles did not
    // pay last time; 0 for none.
    int ProbeLanes(int lanes) const { return Wide(lanes) && !floatPaid_ ? 8 : 0; }

    // Whether float tiles over `chunks` chunks paid with `failed` of them failing the test.
    static bool Pays(long failed, long chunks) { return failed * kFailing <= chunks; }

    // What the update did: the float tiles over every lane, and whether they paid; or the probe
    // failed, and the packed tiles take the next kRetry updates; or an update in packed tiles.
    void FloatTilesRan(int lanes, bool paid) { floatPaid_ = Wide(lanes) && paid; }
    void ProbeFailed() { packedLeft_ = kRetry; }
    void PackedTilesRan() {
        if (packedLeft_ > 0) --packedLeft_;
    }

private:
    static bool Wide(int lanes) { return lanes > kFloatLanes; }

    int packedLeft_ = 0;     // updates in packed tiles before float tiles are tried again
    bool floatPaid_ = false; // a wide layer's float tiles paid in the last update
};

}  // namespace bp::fast
