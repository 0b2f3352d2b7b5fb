#pragma once

#include <deque>
#include <utility>

namespace bp {

// What the training loop asks of a keyboard between epochs: the next keystroke, without waiting.
inline constexpr int kNoKey = -1;
inline constexpr int kEscKey = 27;
// A keystroke that sends several codes (arrow, function key, Alt chord): consumed, never acts.
inline constexpr int kSequenceKey = 0x100;

class KeySource {
public:
    virtual ~KeySource() = default;
    // One keystroke's code (a byte value, kEscKey for a lone Esc, kSequenceKey), or kNoKey.
    virtual int Poll() = 0;
};

// Keys given beforehand, one per poll, then none: a run steered from code, a test, a fuzzer.
class KeyList final : public KeySource {
public:
    KeyList() = default;
    explicit KeyList(std::deque<int> keys) : keys_(std::move(keys)) {}
    int Poll() override {
        if (keys_.empty()) return kNoKey;
        const int key = keys_.front();
        keys_.pop_front();
        return key;
    }

private:
    std::deque<int> keys_;
};

}  // namespace bp
