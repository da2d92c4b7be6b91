#pragma once
// A private X server for GUI tests: Xvfb on a free display, stopped on destruction.
#include <string>
#include <sys/types.h>

namespace pw::testing {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace pw::testing
