#pragma once

#include <stdexcept>

namespace bp::batch {

// Ends bpbatch with status 1; its text is the whole message, usage included where it helps.
class BatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace bp::batch
