#pragma once

#include <exception>
#include <string>

#include "formats/format.h"

namespace bp {

// A message of formats/messages.h or trainer/messages.h as shown: the program's name into its
// first %s, the subject into its second.
inline std::string Message(const char* format, const char* programe, const std::string& subject = {}) {
    return Format(format, programe, subject.c_str());
}

// A failure that ends the program with status 1. The code that meets it names the message (one
// of the messages headers) and what it concerns, a file's name or a word; the entry point, which alone
// knows the program's name, shows it once unwinding has closed every open file of the run.
class Fatal : public std::exception {
public:
    explicit Fatal(const char* format, std::string subject = {}) : format_(format), subject_(std::move(subject)) {}

    const char* what() const noexcept override { return format_; }
    const char* format() const { return format_; }
    const std::string& subject() const { return subject_; }
    std::string Message(const char* programe) const { return bp::Message(format_, programe, subject_); }

private:
    const char* format_;
    std::string subject_;
};

}  // namespace bp
