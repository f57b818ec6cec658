/*
 * Routes signaling messages between connections that register a number. A number may be bound by a
 * proof, and only the proof's SHA-256 digest is kept. Text from a registered connection goes to
 * the newest live holder of its "to" number, with "from" rewritten. Outgoing queues cap unsent
 * bytes and charge forwarded bytes to their sender. Charge objects count the bytes held while a
 * message is read, per address and overall. received feeds message, and register_number and
 * leave_number keep numbers_, released_ and the per-address counters in step.
 */
#include "hub.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace signaling_relay {
namespace {

// Characters of a client's text that one log line quotes.
constexpr std::size_t kMaxLogged = 80;
// Lines about one client written at once, and then one a second.
constexpr std::size_t kLogBurst = 16;
// Longest "proof" of a "register" accepted: a SHA-256 in hex is 64.
constexpr std::size_t kMaxProof = 128;

// Bindings keep a digest of the proof, so the relay's memory never holds what
// a client must show.
Digest digest(std::string_view proof) {
    Digest out{};
    unsigned int length = 0;
    // SHA-256 is written straight into out. The reported length is not used.
    EVP_Digest(proof.data(), proof.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// Relay-made messages carry null "from" and "to". ordered_json keeps insertion order, so "type"
// comes first in the text.
std::string envelope(std::string_view type, const nlohmann::json& payload) {
    nlohmann::ordered_json m;
    m["type"] = type;
    m["from"] = nullptr;
    m["to"] = nullptr;
    m["payload"] = payload;
    return m.dump();
}

}  // namespace

// Accepts only the 11-character form ddd-ddd-ddd, with dashes at indexes 3 and 7. For example,
// 123-456-789 passes, and 12345678901 fails at index 3.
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
        // The limit counts characters, not bytes, so a three-byte character counts once. It is
        // checked before each character, so the ellipsis appears only when text remains.
        if (shown == kMaxLogged) {
            out += "…";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        // Derives the sequence length from the lead byte: 1 below 0x80, then 2, 3 or 4 for the
        // 110, 1110 and 11110 patterns, and 0 for a continuation byte or anything from 0xF8 up.
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut off by the end of the text counts as invalid.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // C1 controls (U+0080..U+009F) are two bytes starting 0xC2 0x80..0x9F.
        const bool c1 = valid && length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        // Only the first byte of a bad sequence is escaped, and the next byte is judged afresh.
        // For example, 0xC2 0x85 first gives \xc2. Then 0x85 alone has length 0 and gives \x85.
        // That counts as two shown characters.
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

// Queues an item for this connection. A forwarded item's sender is dropped, not this receiver, if
// the sender already has too many bytes queued at others or this queue would pass its room.
// Relay-made and self-sent items may use the full max_unsent_bytes, and going over drops this
// connection.
void Connection::enqueue(Outgoing item) {
    // Once a connection is dropped, nothing more is queued for it.
    if (dropped_) return;
    const auto& limits = hub_.options();
    const std::size_t size = item.data.size();
    const std::size_t share = item.share;
    // A sender that no longer exists is treated like the relay itself.
    auto sender = item.sender.lock();
    // What a client sends itself counts against nobody's share.
    if (sender.get() == this) {
        sender.reset();
        item.sender.reset();
    }
    if (sender) {
        if (sender->queued_elsewhere + share > limits.max_queued_per_sender) {
            hub_.log(fmt::format("connection {} cut: more than {} bytes queued towards others", sender->id,
                                 limits.max_queued_per_sender));
            sender->drop();
            return;
        }
        // Forwarded data may fill the limit less a reserve kept for the relay's own messages. The
        // reserve is kOwnReserve but at most half the limit. For example, with a limit of 1000 and
        // a larger kOwnReserve, forwarded data may use 500.
        const std::size_t room = limits.max_unsent_bytes - std::min(limits.max_unsent_bytes / 2, kOwnReserve);
        if (unsent_ + size > room) {
            hub_.log(fmt::format("connection {} cut: connection {} has more than {} bytes unsent", sender->id, id,
                                 room));
            sender->drop();
            return;
        }
        // Only the item's share, not the rewritten copy's size, counts against the sender.
        sender->queued_elsewhere += share;
    } else if (unsent_ + size > limits.max_unsent_bytes) {
        hub_.log(fmt::format("connection {} dropped: more than {} bytes unsent", id, limits.max_unsent_bytes));
        drop();
        return;
    }
    unsent_ += size;
    out_.push_back(std::move(item));
    wake();
}

// Undoes enqueue's counting once an item is sent. The sender's share comes back only if the sender
// still lives.
void Connection::finished(const Outgoing& item) {
    if (auto sender = item.sender.lock()) sender->queued_elsewhere -= item.share;
    unsent_ -= item.data.size();
}

// Gives each queued share back to its living sender and empties the queue in one step.
void Connection::discard_queue() {
    for (const auto& item : out_) {
        if (auto sender = item.sender.lock()) sender->queued_elsewhere -= item.share;
    }
    out_.clear();
    unsent_ = 0;
}

// ice_config_ reads options_ after the move, so options_ must be declared before ice_config_.
Hub::Hub(Options options) : options_(std::move(options)), ice_config_(options_.ice_config) {}

void Hub::opened(const std::shared_ptr<Connection>& c) { connections_[c->id] = c; }

// Removes the connection from the table and from its number's holders. It drops any half-read
// message and gives back held bytes by replacing the Charge. Finally it reports log lines that the
// rate limit left out.
void Hub::closed(Connection& c) {
    connections_.erase(c.id);
    leave_number(c);
    c.reading.reset();
    c.held = Charge();
    if (c.log_left_out > 0) log(fmt::format("connection {}: {} more lines like these left out", c.id, c.log_left_out));
}

// Unregistered connections get the smaller limit until they register.
std::size_t Hub::read_limit(const Connection& c) const { return c.number ? kMaxMessage : kMaxUnregisteredMessage; }

// Called once per frame fragment. A message's first fragment creates the reader and a fresh
// Charge, and that fragment's kind (text or not) decides for the whole message.
void Hub::received(Connection& c, bool text, std::string_view data, bool last) {
    if (!c.reading) {
        c.reading = std::make_unique<MessageReader>(kMaxDepth, kMaxKeptString);
        c.reading_text = text;
        c.held = Charge(*this, c.address);
    }
    auto& reader = *c.reading;
    if (c.reading_text) {
        reader.feed(data);
        // Once the fields show the message cannot be forwarded, the text stops being kept. A fresh
        // Charge gives back the bytes held so far, and parsing continues so a refusal can still
        // name type and to.
        if (reader.keeping_text() && !deliverable(c, reader.fields())) {
            reader.keep_text(false);
            c.held = Charge(*this, c.address);
        }
        // Kept bytes are charged fragment by fragment. Passing the global or the per-address limit
        // drops the connection.
        if (reader.keeping_text() && !c.held.add(data.size())) {
            log(fmt::format("connection {} cut: its message would pass what the relay holds (at most {} bytes, {} "
                            "from one address)",
                            c.id, options_.max_held_bytes, options_.max_held_per_address));
            c.drop();
            return;
        }
    }
    if (!last) return;
    // The reader is moved out, so c.reading is empty before message runs and the next frame starts
    // a new message.
    auto done = std::move(c.reading);
    message(c, c.reading_text, *done);
}

// What cannot be forwarded is not kept while it is read.
bool Hub::deliverable(const Connection& c, const MessageReader::Fields& f) const {
    // While type is still unknown, the text is kept. register, error and ice-config are never
    // forwarded, and neither is anything from an unregistered connection. Text with no "to" yet is
    // kept, and text with a "to" that has no live holder is not.
    if (!f.type) return true;
    if (*f.type == "register" || *f.type == "error" || *f.type == "ice-config" || !c.number) return false;
    return !f.to || newest(*f.to) != nullptr;
}

void Hub::message(Connection& c, bool text, MessageReader& reader) {
    // Given back with the message, unless a forwarded copy takes it over.
    Charge held = std::move(c.held);
    if (!text) {
        refuse(c, "message is not text");
        return;
    }
    // finish reports a refusal when the message could not be read as a whole; refusal() gives its
    // reason.
    if (!reader.finish()) {
        refuse(c, *reader.refusal());
        return;
    }
    const auto& f = reader.fields();
    // The type and "to" are echoed back in any error so the client knows which message failed.
    const Refused refused{f.type, f.to};
    if (!f.object || !f.type) {
        refuse(c, "message needs a type", refused);
        return;
    }
    if (*f.type == "register") {
        if (!f.from) {
            refuse(c, "register needs a number", refused);
            return;
        }
        const auto& number = *f.from;
        if (!canonical_number(number)) {
            log_about(c, fmt::format("connection {} refused: register of {}", c.id, printable(number)));
            refuse(c, "register needs a number of the form 123-456-789", refused);
            return;
        }
        using Proof = MessageReader::Fields::Proof;
        std::optional<std::string> proof;
        // An absent or null proof, or a payload that is not an object, means registering without a
        // proof. Any other non-text value, or text over kMaxProof characters, is refused.
        if (f.payload_object && f.proof != Proof::Absent && f.proof != Proof::Null) {
            if (f.proof != Proof::Text || f.proof_text.size() > kMaxProof) {
                refuse(c, fmt::format("register proof must be text of at most {} characters", kMaxProof), refused);
                return;
            }
            proof = f.proof_text;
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
    if (*f.type == "error" || *f.type == "ice-config") {
        refuse(c, fmt::format("{} is sent by the relay only", *f.type), refused);
        return;
    }
    std::shared_ptr<Connection> target;
    if (f.to) target = newest(*f.to);
    // keeping_text is false when the body was dropped during reading because no target existed
    // then. The target may also have left since.
    if (!target || !reader.keeping_text()) {
        refuse(c, "peer offline", refused);
        return;
    }
    // What the client sent, byte for byte, but for "from": a client speaks
    // only for the number it registered.
    const std::string& sent = reader.text();
    const std::string from = "\"" + *c.number + "\"";
    std::string copy;
    // from_span is the byte range of the original quoted "from" value, and the quoted registered
    // number replaces it. For example, {"from":"x","to":"123-456-789"} sent by 111-222-333 becomes
    // {"from":"111-222-333","to":"123-456-789"}.
    if (f.from_span) {
        const auto [begin, end] = *f.from_span;
        copy = sent.substr(0, begin) + from;
        copy.append(sent, end);
    } else {
        // With no "from", one is inserted right after the first brace. For example,
        // {"type":"offer"} becomes {"from":"111-222-333","type":"offer"}.
        const std::size_t open = sent.find('{') + 1;
        copy = sent.substr(0, open) + "\"from\":" + from + ",";
        copy.append(sent, open);
    }
    Outgoing item{Outgoing::Kind::Text, std::move(copy), c.weak_from_this()};
    // The sender is charged the smaller of the copy and the original, so a longer rewritten "from"
    // does not count against it.
    item.share = std::min(item.data.size(), sent.size());
    // The read Charge travels with the item, so the bytes stay counted as held while the item
    // exists.
    item.charge = std::move(held);
    target->enqueue(std::move(item));
}

// Sends c an error envelope with the reason and, when known, the refused type and to. It has no
// sender, so it counts only against c's own unsent limit.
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
    // binds means a proof was given and the number is not bound yet, so this registration will
    // bind it.
    const bool binds = proof && (existing == numbers_.end() || !existing->second.bound);
    if (existing != numbers_.end() && existing->second.bound) {
        if (!proof) {
            refuse(c, "number belongs to another identity: register needs its proof", refused);
            return;
        }
        const Digest shown = digest(*proof);
        // CRYPTO_memcmp takes the same time wherever the digests differ.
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
    // Each connection without a proof may send large messages: an address gets a few.
    if (!proof && !c.number) {
        auto mine = unproven_by_address_.find(c.address);
        // Only a connection's first registration is checked, because c.number is already set when
        // it registers again.
        if (mine != unproven_by_address_.end() && mine->second >= options_.max_unproven_per_address) {
            refuse(c,
                   fmt::format("too many numbers registered without a proof from this address (at most {})",
                               options_.max_unproven_per_address),
                   refused);
            return;
        }
    }
    // Room is made before anything changes, so a refusal leaves the tables as they were.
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
            // It is counted out and its number cleared before drop, so a later closed finds no
            // number and counts nothing twice.
            count_unproven(*held, false);
            held->number.reset();
            log(fmt::format("connection {} dropped: {} bound by connection {}", id, number, c.id));
            held->drop();
        }
    }
    // A released number that is held again leaves the expiry queue.
    if (holders.released) {
        released_.erase({*holders.released, number});
        holders.released.reset();
    }
    holders.open[c.id] = c.weak_from_this();
    // A first registration counts the connection as unproven unless it showed a proof. A later
    // proof for the same number moves it out of that count.
    if (!c.number) {
        c.proven = proof.has_value();
        count_unproven(c, true);
    } else if (proof && !c.proven) {
        count_unproven(c, false);
        c.proven = true;
    }
    c.number = number;
    log_about(c, fmt::format("connection {} registered {}{}", c.id, number, proof ? " with its proof" : ""));
    // Each successful registration, repeated ones included, is followed by the ICE configuration
    // when one is set.
    if (ice_config_) c.enqueue({Outgoing::Kind::Text, envelope("ice-config", *ice_config_)});
}

// Takes the connection off the holders of its number; a bound number
// stays bound when its last holder goes.
void Hub::leave_number(Connection& c) {
    if (!c.number) return;
    // Counted out while the connection still has its number.
    count_unproven(c, false);
    auto it = numbers_.find(*c.number);
    c.number.reset();
    if (it == numbers_.end()) return;
    auto& holders = it->second;
    holders.open.erase(c.id);
    if (!holders.open.empty()) return;
    // An unbound number disappears with its last holder.
    if (!holders.bound) {
        numbers_.erase(it);
        return;
    }
    // A bound number with no holders is queued in released_ by release time, oldest first, so
    // make_room_for_binding can reclaim it.
    holders.released = Clock::now();
    released_.emplace(*holders.released, it->first);
}

// Checks the per-address cap first, then the global one. When the table is full, it frees the
// oldest released binding only if that binding has gone unused for keep_unused_binding. Otherwise
// it refuses, and it logs only the first such refusal until a binding is forgotten.
std::optional<std::string> Hub::make_room_for_binding(const std::string& address) {
    if (auto mine = bindings_by_address_.find(address);
        mine != bindings_by_address_.end() && mine->second >= options_.max_bindings_per_address) {
        return fmt::format("too many numbers bound from this address (at most {})", options_.max_bindings_per_address);
    }
    if (bindings_ < options_.max_bindings) return std::nullopt;
    if (!released_.empty() && Clock::now() - released_.begin()->first >= options_.keep_unused_binding) {
        // One binding freed is enough for the one being made.
        forget_binding(numbers_.find(released_.begin()->second));
        return std::nullopt;
    }
    if (!full_logged_) {
        log(fmt::format("binding table full ({} numbers): new bindings refused", options_.max_bindings));
        full_logged_ = true;
    }
    return std::string("too many numbers bound");
}

// Removes a binding everywhere: its expiry entry, its address's count (erased at zero), the total
// and the number's entry. It dereferences bound, so the iterator must point at a bound number.
void Hub::forget_binding(std::map<std::string, Holders>::iterator it) {
    auto& holders = it->second;
    if (holders.released) released_.erase({*holders.released, it->first});
    if (auto by = bindings_by_address_.find(holders.bound->address); by != bindings_by_address_.end()) {
        if (--by->second == 0) bindings_by_address_.erase(by);
    }
    --bindings_;
    // A later full table is logged again.
    full_logged_ = false;
    numbers_.erase(it);
}

// Counts `c` among its address's connections without a proof, if it is one.
void Hub::count_unproven(Connection& c, bool add) {
    // Proven connections are never counted, so adding and removing stay balanced.
    if (c.proven) return;
    auto& n = unproven_by_address_[c.address];
    n += add ? 1 : -1;
    if (n == 0) unproven_by_address_.erase(c.address);
}

void Hub::log_about(Connection& c, const std::string& line) {
    if (!options_.log) return;
    const auto now = Clock::now();
    // A default time_point marks a connection that has never been logged.
    if (c.log_refill == Clock::time_point{}) {
        c.log_allowance = kLogBurst;
        c.log_refill = now;
    }
    // This is a token bucket: 16 lines at once, then one more for each whole second, up to 16. For
    // example, after 16 lines, 3 seconds later 3 more may go out.
    const auto seconds = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(now - c.log_refill).count());
    if (seconds > 0) {
        c.log_allowance = std::min(kLogBurst, c.log_allowance + seconds);
        // The refill time moves only after a whole second has passed. The part of a second beyond
        // whole seconds is then lost.
        c.log_refill = now;
    }
    if (c.log_allowance == 0) {
        ++c.log_left_out;
        return;
    }
    --c.log_allowance;
    // The count of lines left out is reported before the next line that does go out.
    if (c.log_left_out > 0) {
        log(fmt::format("connection {}: {} more lines like these left out", c.id, std::exchange(c.log_left_out, 0)));
    }
    log(line);
}

std::size_t Hub::held_from(const std::string& address) const {
    auto it = held_by_address_.find(address);
    return it == held_by_address_.end() ? 0 : it->second;
}

bool Hub::hold(const std::string& address, std::size_t bytes) {
    auto& mine = held_by_address_[address];
    // Both the overall total and the address's total must stay within their limits.
    if (held_ + bytes > options_.max_held_bytes || mine + bytes > options_.max_held_per_address) {
        // A refused address that holds nothing loses the entry operator[] just made.
        if (mine == 0) held_by_address_.erase(address);
        return false;
    }
    mine += bytes;
    held_ += bytes;
    return true;
}

void Hub::release(const std::string& address, std::size_t bytes) {
    // Zero bytes return at once, so an address that never held anything is not looked up.
    if (bytes == 0) return;
    held_ -= bytes;
    auto it = held_by_address_.find(address);
    if ((it->second -= bytes) == 0) held_by_address_.erase(it);
}

// Gives back what this Charge held, then takes over other's hub, address and bytes. other is left
// empty, so its own release does nothing.
Charge& Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        hub_ = std::exchange(other.hub_, nullptr);
        address_ = std::move(other.address_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool Charge::add(std::size_t bytes) {
    // Needs a Charge made with a hub, because hub_ is dereferenced.
    if (!hub_->hold(address_, bytes)) return false;
    bytes_ += bytes;
    return true;
}

void Charge::release() {
    // Does nothing for a default or moved-from Charge.
    if (hub_) hub_->release(address_, std::exchange(bytes_, 0));
}

std::shared_ptr<Connection> Hub::find(std::uint64_t id) const {
    auto it = connections_.find(id);
    // Null for unknown ids and for connections already destroyed.
    return it == connections_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Connection> Hub::newest(const std::string& number) const {
    auto it = numbers_.find(number);
    if (it == numbers_.end()) return nullptr;
    // Walks the holders from the highest key down and returns the first one still alive, skipping
    // expired entries.
    for (auto w = it->second.open.rbegin(); w != it->second.open.rend(); ++w) {
        if (auto c = w->second.lock()) return c;
    }
    return nullptr;
}

// Returns a snapshot of the live connections. Expired entries stay in the table.
std::vector<std::shared_ptr<Connection>> Hub::all() const {
    std::vector<std::shared_ptr<Connection>> result;
    for (auto& [id, weak] : connections_) {
        if (auto c = weak.lock()) result.push_back(c);
    }
    return result;
}

std::optional<Digest> Hub::binding(const std::string& number) const {
    auto it = numbers_.find(number);
    // Empty both for unknown numbers and for numbers held without a binding.
    if (it == numbers_.end() || !it->second.bound) return std::nullopt;
    return it->second.bound->digest;
}

}  // namespace signaling_relay
