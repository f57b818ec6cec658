#include "hub.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <unordered_map>
#include <vector>

namespace signaling_relay {
namespace {

using ordered_json = nlohmann::ordered_json;

// Characters of a client's text that one log line quotes.
constexpr std::size_t kMaxLogged = 80;
// Longest "proof" of a "register" accepted: a SHA-256 in hex is 64.
constexpr std::size_t kMaxProof = 128;

// Bindings keep a digest of the proof, so the relay's memory never holds what
// a client must show.
Digest digest(std::string_view proof) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(proof.data(), proof.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

std::string envelope(std::string_view type, const nlohmann::json& payload) {
    ordered_json m;
    m["type"] = type;
    m["from"] = nullptr;
    m["to"] = nullptr;
    m["payload"] = payload;
    return m.dump();
}

// Builds an ordered_json in time linear in the text (ordered_json's own
// member insertion searches the members), with the nesting bounded. A key
// given twice keeps its first place and its last value, as ordered_json's
// own parser does.
class Reader {
public:
    bool too_deep = false;
    ordered_json root;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(ordered_json::number_integer_t v) { return put(v); }
    bool number_unsigned(ordered_json::number_unsigned_t v) { return put(v); }
    bool number_float(ordered_json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(ordered_json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        auto& level = stack_.back();
        auto& members = level.value->get_ref<ordered_json::object_t&>();
        auto [at, added] = level.index.try_emplace(k, members.size());
        if (added) members.emplace_back(std::move(k), nullptr);
        slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Level {
        ordered_json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    ordered_json* place(ordered_json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        auto* container = stack_.back().value;
        if (container->is_array()) {
            auto& items = container->get_ref<ordered_json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(ordered_json v) {
        place(std::move(v));
        return true;
    }
    bool open(ordered_json v) {
        if (stack_.size() >= kMaxDepth) {
            too_deep = true;
            return false;
        }
        auto* at = place(std::move(v));
        stack_.push_back({at, {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Level> stack_;
    ordered_json* slot_ = nullptr;
};

// The "type" and "to" of a message, where they are text: what an "error" answers.
Refused refused_of(const ordered_json& m) {
    Refused r;
    for (auto [key, field] : {std::pair{"type", &r.type}, std::pair{"to", &r.to}}) {
        auto it = m.find(key);
        if (it != m.end() && it->is_string()) *field = it->get<std::string>();
    }
    return r;
}

}  // namespace

bool canonical_number(std::string_view number) {
    if (number.size() != 11) return false;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const bool dash = i == 3 || i == 7;
        if (dash ? number[i] != '-' : (number[i] < '0' || number[i] > '9')) return false;
    }
    return true;
}

// Control characters, the backslash and bytes that are not UTF-8 escaped, at
// most kMaxLogged characters, then an ellipsis.
std::string printable(std::string_view text) {
    std::string out;
    std::size_t shown = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (shown == kMaxLogged) {
            out += "…";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // C1 controls (U+0080..U+009F) are two bytes starting 0xC2 0x80..0x9F.
        const bool c1 = valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (!valid || c1 || c < 0x20 || c == 0x7F || c == '\\') {
            if (c == '\\') {
                out += "\\\\";
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
        ++shown;
    }
    return out;
}

void Connection::enqueue(Outgoing item) {
    if (dropped_) return;
    const auto& limits = hub_.options();
    const std::size_t size = item.data.size();
    auto sender = item.sender.lock();
    // What a client sends itself counts against nobody's share.
    if (sender.get() == this) {
        sender.reset();
        item.sender.reset();
    }
    if (sender) {
        if (sender->queued_elsewhere + size > limits.max_queued_per_sender) {
            hub_.log(fmt::format("connection {} cut: more than {} bytes queued towards others", sender->id,
                                 limits.max_queued_per_sender));
            sender->drop();
            return;
        }
        const std::size_t room = limits.max_unsent_bytes - std::min(limits.max_unsent_bytes / 2, kOwnReserve);
        if (unsent_ + size > room) {
            hub_.log(fmt::format("connection {} cut: connection {} has more than {} bytes unsent", sender->id, id,
                                 room));
            sender->drop();
            return;
        }
        sender->queued_elsewhere += size;
    } else if (unsent_ + size > limits.max_unsent_bytes) {
        hub_.log(fmt::format("connection {} dropped: more than {} bytes unsent", id, limits.max_unsent_bytes));
        drop();
        return;
    }
    unsent_ += size;
    out_.push_back(std::move(item));
    wake();
}

void Connection::finished(const Outgoing& item) {
    if (auto sender = item.sender.lock()) sender->queued_elsewhere -= item.data.size();
    unsent_ -= item.data.size();
}

void Connection::discard_queue() {
    for (const auto& item : out_) {
        if (auto sender = item.sender.lock()) sender->queued_elsewhere -= item.data.size();
    }
    out_.clear();
    unsent_ = 0;
}

Hub::Hub(Options options) : options_(std::move(options)), ice_config_(options_.ice_config) {}

void Hub::opened(const std::shared_ptr<Connection>& c) { connections_[c->id] = c; }

void Hub::closed(Connection& c) {
    connections_.erase(c.id);
    leave_number(c);
}

std::size_t Hub::read_limit(const Connection& c) const { return c.number ? kMaxMessage : kMaxUnregisteredMessage; }

void Hub::received(Connection& c, bool text, std::string_view data) {
    if (!text || data.size() > read_limit(c)) return;
    Reader reader;
    const bool parsed = ordered_json::sax_parse(data, &reader, nlohmann::json::input_format_t::json, false);
    if (reader.too_deep) {
        refuse(c, fmt::format("message nested deeper than {} levels", kMaxDepth));
        return;
    }
    if (!parsed) return;
    ordered_json& m = reader.root;
    if (!m.is_object()) return;
    auto type = m.find("type");
    if (type == m.end() || !type->is_string()) return;
    const Refused refused = refused_of(m);
    if (*type == "register") {
        auto from = m.find("from");
        if (from == m.end() || !from->is_string()) {
            refuse(c, "register needs a number", refused);
            return;
        }
        const auto& number = from->get_ref<const std::string&>();
        if (!canonical_number(number)) {
            log(fmt::format("connection {} refused: register of {}", c.id, printable(number)));
            refuse(c, "register needs a number of the form 123-456-789", refused);
            return;
        }
        std::optional<std::string> proof;
        auto payload = m.find("payload");
        if (payload != m.end() && payload->is_object()) {
            auto p = payload->find("proof");
            if (p != payload->end() && !p->is_null()) {
                if (!p->is_string() || p->get_ref<const std::string&>().size() > kMaxProof) {
                    refuse(c, fmt::format("register proof must be text of at most {} characters", kMaxProof),
                           refused);
                    return;
                }
                proof = p->get<std::string>();
            }
        }
        register_number(c, number, proof, refused);
        return;
    }
    // Without a number a message would reach its peer with no "from",
    // which is how the relay's own messages look.
    if (!c.number) {
        refuse(c, "not registered", refused);
        return;
    }
    if (*type == "error" || *type == "ice-config") {
        refuse(c, fmt::format("{} is sent by the relay only", type->get<std::string>()), refused);
        return;
    }
    // A client speaks only for the number it registered.
    m["from"] = *c.number;
    std::shared_ptr<Connection> target;
    auto to = m.find("to");
    if (to != m.end() && to->is_string()) target = newest(to->get<std::string>());
    if (!target) {
        refuse(c, "peer offline", refused);
        return;
    }
    target->enqueue({Outgoing::Kind::Text, m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     c.weak_from_this()});
}

void Hub::refuse(Connection& c, std::string_view reason, const Refused& refused) {
    nlohmann::json payload = {{"reason", reason}};
    nlohmann::json what = nlohmann::json::object();
    if (refused.type) what["type"] = *refused.type;
    if (refused.to) what["to"] = *refused.to;
    if (!what.empty()) payload["refused"] = std::move(what);
    c.enqueue({Outgoing::Kind::Text, envelope("error", payload)});
}

// A refused registration changes nothing: the connection keeps the
// number it had, and the number's holders are untouched.
void Hub::register_number(Connection& c, const std::string& number, const std::optional<std::string>& proof,
                          const Refused& refused) {
    auto existing = numbers_.find(number);
    const bool binds = proof && (existing == numbers_.end() || !existing->second.bound);
    if (existing != numbers_.end() && existing->second.bound) {
        if (!proof) {
            refuse(c, "number belongs to another identity: register needs its proof", refused);
            return;
        }
        const Digest shown = digest(*proof);
        if (CRYPTO_memcmp(shown.data(), existing->second.bound->digest.data(), shown.size()) != 0) {
            refuse(c, "number belongs to another identity: wrong proof", refused);
            return;
        }
    }
    // One number per connection: one connection cannot sweep the table.
    if (c.number && *c.number != number) {
        refuse(c, "this connection registered another number", refused);
        return;
    }
    if (binds) {
        if (auto reason = make_room_for_binding(c.address)) {
            refuse(c, *reason, refused);
            return;
        }
    }
    auto& holders = numbers_[number];
    if (binds) {
        holders.bound = Binding{digest(*proof), c.address};
        ++bindings_;
        ++bindings_by_address_[c.address];
        // Who held the number without a proof is not its owner: the owner's
        // partners must never reach them.
        for (auto& [id, weak] : std::exchange(holders.open, {})) {
            auto held = weak.lock();
            if (!held || held.get() == &c) continue;
            held->number.reset();
            log(fmt::format("connection {} dropped: {} bound by connection {}", id, number, c.id));
            held->drop();
        }
    }
    if (holders.released) {
        released_.erase({*holders.released, number});
        holders.released.reset();
    }
    holders.open[c.id] = c.weak_from_this();
    c.number = number;
    log(fmt::format("connection {} registered {}{}", c.id, number, proof ? " with its proof" : ""));
    if (ice_config_) c.enqueue({Outgoing::Kind::Text, envelope("ice-config", *ice_config_)});
}

// Takes the connection off the holders of its number; a bound number
// stays bound when its last holder goes.
void Hub::leave_number(Connection& c) {
    if (!c.number) return;
    auto it = numbers_.find(*c.number);
    c.number.reset();
    if (it == numbers_.end()) return;
    auto& holders = it->second;
    holders.open.erase(c.id);
    if (!holders.open.empty()) return;
    if (!holders.bound) {
        numbers_.erase(it);
        return;
    }
    holders.released = Clock::now();
    released_.emplace(*holders.released, it->first);
}

std::optional<std::string> Hub::make_room_for_binding(const std::string& address) {
    if (auto mine = bindings_by_address_.find(address);
        mine != bindings_by_address_.end() && mine->second >= options_.max_bindings_per_address) {
        return fmt::format("too many numbers bound from this address (at most {})", options_.max_bindings_per_address);
    }
    if (bindings_ < options_.max_bindings) return std::nullopt;
    if (!released_.empty() && Clock::now() - released_.begin()->first >= options_.keep_unused_binding) {
        forget_binding(numbers_.find(released_.begin()->second));
        return std::nullopt;
    }
    if (!full_logged_) {
        log(fmt::format("binding table full ({} numbers): new bindings refused", options_.max_bindings));
        full_logged_ = true;
    }
    return std::string("too many numbers bound");
}

void Hub::forget_binding(std::map<std::string, Holders>::iterator it) {
    auto& holders = it->second;
    if (holders.released) released_.erase({*holders.released, it->first});
    if (auto by = bindings_by_address_.find(holders.bound->address); by != bindings_by_address_.end()) {
        if (--by->second == 0) bindings_by_address_.erase(by);
    }
    --bindings_;
    full_logged_ = false;
    numbers_.erase(it);
}

std::shared_ptr<Connection> Hub::find(std::uint64_t id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Connection> Hub::newest(const std::string& number) const {
    auto it = numbers_.find(number);
    if (it == numbers_.end()) return nullptr;
    for (auto w = it->second.open.rbegin(); w != it->second.open.rend(); ++w) {
        if (auto c = w->second.lock()) return c;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Connection>> Hub::all() const {
    std::vector<std::shared_ptr<Connection>> result;
    for (auto& [id, weak] : connections_) {
        if (auto c = weak.lock()) result.push_back(c);
    }
    return result;
}

std::optional<Digest> Hub::binding(const std::string& number) const {
    auto it = numbers_.find(number);
    if (it == numbers_.end() || !it->second.bound) return std::nullopt;
    return it->second.bound->digest;
}

}  // namespace signaling_relay
