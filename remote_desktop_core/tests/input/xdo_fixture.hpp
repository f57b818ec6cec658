#pragma once

#include "input/xdo_injector.hpp"

#include "support/xvfb.hpp"
#include "x_observer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_core::test {

using Events = std::vector<std::string>;

// A private Xvfb, an observing client and an injector on it.
class XdoInjectorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        xvfb_.emplace("1280x720x24");
        observer_ = std::make_unique<XObserver>();
        auto created = input::XdoInjector::create();
        ASSERT_TRUE(created) << created.error().to_string();
        injector_ = std::make_unique<input::XdoInjector>(std::move(*created));
    }

    void inject(const input::InputEvent& event) {
        const auto r = injector_->inject(event);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    // What the observer saw up to now; the injector's own requests are
    // handled in order, so its Escape marks the end of what came before.
    Events seen() {
        inject({input::InputEvent::KeyDown{"Escape", {}}});
        inject({input::InputEvent::KeyUp{"Escape", {}}});
        return observer_->until_escape_released();
    }

    std::optional<Xvfb> xvfb_;
    std::unique_ptr<XObserver> observer_;
    std::unique_ptr<input::XdoInjector> injector_;
};

}  // namespace remote_desktop_core::test
