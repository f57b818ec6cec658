#pragma once

#include "signaling_relay.hpp"  // tools/signaling-relay
#include "support/env_guard.hpp"
#include "support/test_certificates.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_core::test {

// The signaling relay in-process on 127.0.0.1, over ws or over wss with a
// test CA. `trust` puts that CA in force through SSL_CERT_FILE while it lives.
class TestRelay {
public:
    struct Config {
        bool secure = false;
        bool trust = true;
        std::optional<nlohmann::json> ice_config;
        std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
        std::optional<std::size_t> max_unsent_bytes;
        std::function<void(const std::string&)> log;
        // Last word on the relay's options (its limits above all).
        std::function<void(signaling_relay::Options&)> tune;
    };

    TestRelay() : TestRelay(Config{}) {}
    explicit TestRelay(Config config) {
        signaling_relay::Options options;
        options.ice_config = std::move(config.ice_config);
        options.record_frames = true;
        options.log = std::move(config.log);
        if (config.max_unsent_bytes) options.max_unsent_bytes = *config.max_unsent_bytes;
        if (config.tune) config.tune(options);
        if (config.secure) {
            certs_ = std::make_unique<TestCertificates>(config.names);
            options.cert_file = certs_->cert_file().string();
            options.key_file = certs_->key_file().string();
            if (config.trust) env_.set("SSL_CERT_FILE", certs_->ca_file().string());
        }
        relay_ = std::make_unique<signaling_relay::Relay>(std::move(options));
    }

    signaling_relay::Relay* operator->() { return relay_.get(); }
    signaling_relay::Relay& relay() { return *relay_; }

    // The URL a client uses, with the program's path.
    std::string url() const { return relay_->url() + "/morvik/ws"; }

    // Waits until `number` is registered on a connection other than `other_than`.
    std::optional<std::uint64_t> wait_registered(const std::string& number, std::uint64_t other_than = 0,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto id = relay_->registered(number);
            if (id && *id != other_than) return id;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            const auto seen = relay_->observed().frames.size();
            // Registration happens right after its frame is recorded.
            relay_->wait_until([&](const signaling_relay::Observed& o) { return o.frames.size() > seen; },
                               std::min(left, std::chrono::milliseconds(50)));
        }
    }

    // Waits until one connection has sent at least `n` text frames.
    bool wait_texts(std::uint64_t connection, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return relay_->wait_until(
            [&](const signaling_relay::Observed& o) {
                std::size_t count = 0;
                for (const auto& f : o.frames) count += f.connection == connection && f.text;
                return count >= n;
            },
            limit);
    }

    // The text frames one connection sent, in order.
    std::vector<std::string> texts(std::uint64_t connection) const {
        std::vector<std::string> out;
        for (const auto& f : relay_->observed().frames) {
            if (f.connection == connection && f.text) out.push_back(f.data);
        }
        return out;
    }

private:
    std::unique_ptr<TestCertificates> certs_;
    EnvGuard env_;
    std::unique_ptr<signaling_relay::Relay> relay_;
};

}  // namespace remote_desktop_core::test
