// The signaling relay's handling of client messages, on connections whose
// streams never open (nothing queued is ever written). The input is records
// split by zero bytes: the first byte picks one of four connections (low two
// bits), drops it after the message (bit 2), makes the frame binary (bit
// 3) and hands it over in pieces of 7 bytes (bit 4); the rest is the frame.
// Checked after every record: each forwarded message carries its sender's
// number in "from", a bound number that was held keeps its binding, every
// sender's count is what waits from it elsewhere, and a frame the library's
// strict parser refuses is answered with an "error" and goes nowhere else;
// at the end, after every connection has closed, every count is 0.
#include "check.hpp"
#include "hub.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using signaling_relay::Connection;
using signaling_relay::Hub;
using signaling_relay::Outgoing;

class Unopened final : public Connection {
public:
    using Connection::Connection;
    void drop() override {
        dropped_ = true;
        discard_queue();
    }
    bool dropped() const { return dropped_; }
    const std::deque<Outgoing>& queue() const { return out_; }

private:
    void wake() override {}
};

struct World {
    explicit World(Hub& hub) : hub(hub) {
        for (std::size_t i = 0; i < slots.size(); ++i) open(i);
    }
    void open(std::size_t slot) {
        auto c = std::make_shared<Unopened>(hub);
        c->id = next_id++;
        // Two of the four share an address.
        c->address = slot < 2 ? "192.0.2.1" : "192.0.2." + std::to_string(slot);
        hub.opened(c);
        slots[slot] = c;
        all.push_back(c);
    }
    void close(std::size_t slot) {
        auto& c = slots[slot];
        if (!c->dropped()) c->drop();
        hub.closed(*c);
        open(slot);
    }

    Hub& hub;
    std::uint64_t next_id = 1;
    std::array<std::shared_ptr<Unopened>, 4> slots;
    // Every connection ever opened, closed ones included: their queues are gone.
    std::vector<std::shared_ptr<Unopened>> all;
};

void check_counts(const World& w) {
    std::map<const Connection*, std::size_t> waiting;
    for (const auto& c : w.all) {
        for (const auto& item : c->queue()) {
            auto sender = item.sender.lock();
            FUZZ_CHECK(sender.get() != c.get());
            if (sender) waiting[sender.get()] += item.share;
        }
    }
    for (const auto& c : w.all) FUZZ_CHECK(c->queued_elsewhere == waiting[c.get()]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    signaling_relay::Options options;
    // Small limits, so the fuzzer reaches them.
    options.max_bindings = 3;
    options.max_bindings_per_address = 2;
    options.max_unsent_bytes = 8192;
    options.max_queued_per_sender = 4096;
    Hub hub(options);
    World w(hub);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\0');
        std::string_view record = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (record.empty()) continue;
        const auto control = static_cast<unsigned char>(record[0]);
        const std::string_view frame = record.substr(1);
        const std::size_t slot = control & 3;
        auto sender = w.slots[slot];

        // Bound numbers with a holder, and the queue lengths before the message.
        std::map<std::string, signaling_relay::Digest> held;
        for (const auto& c : w.all) {
            if (c->number) {
                if (auto b = hub.binding(*c->number)) held[*c->number] = *b;
            }
        }
        std::map<const Unopened*, std::size_t> before;
        for (const auto& c : w.all) before[c.get()] = c->queue().size();

        const bool text = (control & 8) == 0;
        if (control & 16) {
            std::size_t at = 0;
            for (; frame.size() - at > 7; at += 7) hub.received(*sender, text, frame.substr(at, 7), false);
            hub.received(*sender, text, frame.substr(at), true);
        } else {
            hub.received(*sender, text, frame);
        }
        const bool unreadable = !text || !nlohmann::json::accept(frame);

        for (const auto& [number, bound] : held) FUZZ_CHECK(hub.binding(number) == bound);
        for (const auto& c : w.all) {
            const auto& queue = c->queue();
            // What the relay refuses is answered, unless the answer cut the sender.
            if (unreadable && c == sender && !sender->dropped()) FUZZ_CHECK(queue.size() == before[c.get()] + 1);
            for (std::size_t i = before[c.get()]; i < queue.size(); ++i) {
                const auto& item = queue[i];
                const auto m = nlohmann::json::parse(item.data, nullptr, false);
                FUZZ_CHECK(m.is_object() && m.contains("from") && m.contains("type"));
                if (unreadable) FUZZ_CHECK(m["type"] == "error" && c == sender);
                // The relay's own messages are the only ones of these types.
                if (m["type"] == "error" || m["type"] == "ice-config") {
                    FUZZ_CHECK(m["from"].is_null() && !item.sender.lock());
                } else {
                    FUZZ_CHECK(sender->number && m["from"] == *sender->number);
                }
            }
        }
        check_counts(w);
        if (control & 4) w.close(slot);
        for (std::size_t i = 0; i < w.slots.size(); ++i) {
            if (w.slots[i]->dropped()) w.close(i);
        }
        check_counts(w);
    }
    for (std::size_t i = 0; i < w.slots.size(); ++i) {
        auto& c = w.slots[i];
        c->drop();
        hub.closed(*c);
    }
    for (const auto& c : w.all) FUZZ_CHECK(c->queued_elsewhere == 0);
    for (const auto& c : w.all) FUZZ_CHECK(!c->number);
    return 0;
}
