#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace remote_desktop_core::test {

// A private Xvfb server on a free display (chosen by Xvfb through -displayfd),
// killed by its pid on destruction. Sets DISPLAY while it lives.
class Xvfb {
public:
    // extra_args go to Xvfb as they are (for example {"-extension", "MIT-SHM"}).
    explicit Xvfb(std::string screen = "640x480x24", std::vector<std::string> extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    static bool available();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string previous_display_;
    bool had_display_ = false;
};

}  // namespace remote_desktop_core::test
