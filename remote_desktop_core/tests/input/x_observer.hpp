#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace remote_desktop_core::test {

// A second client of the display under test: a full-screen window with the
// input focus that records key and button events, and a pointer query.
class XObserver {
public:
    XObserver();
    ~XObserver();
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;

    // "Return down", "a up", "button 1 down at 10,20", in arrival order, up
    // to the release of Escape that marks the end (the marker is left out).
    // Empty with a failure recorded if the marker does not come in time.
    std::vector<std::string> until_escape_released(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::pair<int, int> pointer() const;
    bool keysym_down(const char* name) const;
    // The window owning CLIPBOARD, 0 for none.
    unsigned long clipboard_owner() const;

private:
    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace remote_desktop_core::test
