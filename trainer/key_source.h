#pragma once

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

}  // namespace bp
