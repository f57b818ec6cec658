#pragma once

#include <expected>
#include <memory>
#include <string>

namespace remote_desktop_core::input {

// The process-wide owner of the CLIPBOARD selection: one thread with its own
// X connection that answers other clients' requests for the text (targets
// TARGETS, UTF8_STRING and STRING) until another client takes the selection.
class SelectionOwner {
public:
    static SelectionOwner& instance();

    // Takes the selection on `display` with `text`; returns once the X server
    // has made the owner thread the selection's owner. The error is a cause text.
    std::expected<void, std::string> serve(const std::string& display, std::string text);

    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

private:
    SelectionOwner();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote_desktop_core::input
