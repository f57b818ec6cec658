/*
 * Checks a client's message as JSON while it arrives in pieces of any size, keeping a few fields
 * and never building a tree. feed() passes each byte to step(), which dispatches on state_ to
 * begin_value(), string_byte() and number_byte() or to literal matching, and value_done() picks
 * the next state from the nesting stack_. Only top-level "type", "to" and "from" strings, the byte
 * span of "from", whether "payload" is an object, and the kind and text of "payload"."proof" are
 * kept in fields_. The first error is stored in refusal_ and ends all reading. finish() must
 * follow the last piece: it closes a trailing number and requires one whole top-level value.
 */
#include "message_reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace signaling_relay {
namespace {

constexpr const char* kNotJson = "message is not JSON";

// Only the four whitespace bytes JSON allows; anything else between tokens is refused.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
// A byte that stands for itself in a string.
bool plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

// Returns -1 for a byte that is not a hex digit; string_byte() refuses the message on that.
int hex(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

MessageReader::MessageReader(std::size_t max_depth, std::size_t max_kept_string)
    : max_depth_(max_depth), max_kept_string_(max_kept_string) {}

// Swapping with an empty string frees the buffer's memory, not just its contents.
void MessageReader::keep_text(bool keep) {
    keep_ = keep;
    if (!keep) std::string().swap(text_);
}

// offset_ counts the bytes of every piece fed so far, so spans such as from_span are positions in
// the whole message.
void MessageReader::feed(std::string_view piece) {
    if (refusal_) return;
    if (keep_) text_.append(piece);
    for (std::size_t i = 0; i < piece.size();) {
        // Plain text inside a string, the bulk of a large message, goes by in runs.
        if (state_ == State::String && escape_ == 0 && utf8_left_ == 0 && want_low_ == 0) {
            std::size_t end = i;
            while (end < piece.size() && plain(piece[end])) ++end;
            if (end > i) {
                // Keys are kept whole because the duplicate-key check compares them. A value stops
                // growing once its kept text has passed max_kept_string_.
                if (keep_string_ && (in_key_ || string_.size() <= max_kept_string_)) {
                    string_.append(piece.substr(i, end - i));
                }
                offset_ += end - i;
                i = end;
                continue;
            }
        }
        // offset_ is incremented only after step(), so inside step() it is the position of the
        // current byte.
        step(piece[i]);
        if (refusal_) return;
        ++offset_;
        ++i;
    }
}

// A number at the very end has no following byte to close it, so a space is stepped in. A message
// that stops inside a value, such as {"type":"a", is then refused because the state is not Done.
bool MessageReader::finish() {
    if (refusal_) return false;
    if (state_ == State::Number) step(' ');
    if (!refusal_ && state_ != State::Done) fail(kNotJson);
    return !refusal_;
}

// The first reason is kept. The raw text is dropped because a refused message is not forwarded.
void MessageReader::fail(std::string reason) {
    if (!refusal_) refusal_ = std::move(reason);
    keep_text(false);
}

void MessageReader::step(char c) {
    switch (state_) {
    case State::Value:
        if (!space(c)) begin_value(c);
        return;
    case State::ArrayFirst:
        if (space(c)) return;
        // An empty array ends just after its ']', at offset_ + 1.
        if (c == ']') {
            stack_.pop_back();
            value_done(offset_ + 1);
            return;
        }
        begin_value(c);
        return;
    case State::ObjectFirst:
    case State::Key:
        if (space(c)) return;
        // '}' is accepted only before the first key. After a ',' the state is Key, so {"a":1,} is
        // refused.
        if (c == '}' && state_ == State::ObjectFirst) {
            stack_.pop_back();
            value_done(offset_ + 1);
        } else if (c == '"') {
            in_key_ = keep_string_ = true;
            string_.clear();
            state_ = State::String;
        } else {
            fail(kNotJson);
        }
        return;
    case State::Colon:
        if (space(c)) return;
        if (c == ':') {
            state_ = State::Value;
        } else {
            fail(kNotJson);
        }
        return;
    case State::After: {
        if (space(c)) return;
        // After is set only by value_done() with a non-empty stack_, so back() is valid here.
        const bool object = stack_.back().object;
        if (c == ',') {
            state_ = object ? State::Key : State::Value;
        } else if (c == (object ? '}' : ']')) {
            stack_.pop_back();
            value_done(offset_ + 1);
        } else {
            fail(kNotJson);
        }
        return;
    }
    case State::Done:
        if (!space(c)) fail(kNotJson);
        return;
    case State::String:
        string_byte(static_cast<unsigned char>(c));
        return;
    case State::Number:
        // The number must stop in a final state: "1." stops in Dot and "-" stops in Minus, so both
        // are refused. It ends before this byte, and the same byte is stepped again in the new
        // state; in "12," the ',' is then handled by After.
        if (!number_byte(c)) {
            if (num_ != Num::Zero && num_ != Num::Int && num_ != Num::Frac && num_ != Num::Exp) {
                fail(kNotJson);
                return;
            }
            if (!number_in_range()) {
                fail(kNotJson);
                return;
            }
            value_done(offset_);
            step(c);
        }
        return;
    case State::Literal:
        // Matching starts at index 1 because begin_value() already saw the first letter; "nul}"
        // fails at the '}'.
        if (c != literal_[literal_at_]) {
            fail(kNotJson);
        } else if (++literal_at_ == literal_.size()) {
            value_done(offset_ + 1);
        }
        return;
    }
}

void MessageReader::begin_value(char c) {
    // The slot of the key whose value this is; inside arrays there is none, so their strings are
    // never kept.
    const Slot slot = !stack_.empty() && stack_.back().object ? stack_.back().slot : Slot::None;
    // Marks the first byte of the top-level "from" value, whatever its kind.
    if (slot == Slot::From && stack_.size() == 1) from_start_ = offset_;
    // A non-string proof is recorded here as Null when it starts with 'n' and as Other otherwise.
    // A string proof is recorded in string_done().
    if (slot == Slot::Proof && c != '"') fields_.proof = c == 'n' ? Fields::Proof::Null : Fields::Proof::Other;
    if (c == '{' || c == '[') {
        // stack_.size() counts open levels; with a limit of 32, the 33rd opening bracket is
        // refused.
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            fail(fmt::format("message nested deeper than {} levels", max_depth_));
            return;
        }
        const bool object = c == '{';
        // Set only when the outermost value is an object.
        if (object && stack_.empty()) fields_.object = true;
        if (object && slot == Slot::Payload) fields_.payload_object = true;
        stack_.push_back({object, Slot::None, {}});
        state_ = object ? State::ObjectFirst : State::ArrayFirst;
    } else if (c == '"') {
        in_key_ = false;
        // Only these slots are copied; every other string is checked but not stored.
        keep_string_ = slot == Slot::Type || slot == Slot::To || slot == Slot::From || slot == Slot::Proof;
        string_.clear();
        state_ = State::String;
    } else if (c == '-' || digit(c)) {
        num_ = Num::Start;
        number_.clear();
        number_exponent_ = false;
        state_ = State::Number;
        number_byte(c);
    } else if (c == 't' || c == 'f' || c == 'n') {
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literal_at_ = 1;
        state_ = State::Literal;
    } else {
        fail(kNotJson);
    }
}

// A value has ended just before `end`.
void MessageReader::value_done(std::size_t end) {
    state_ = stack_.empty() ? State::Done : State::After;
    if (stack_.size() == 1 && stack_.back().slot == Slot::From) fields_.from_span = {from_start_, end};
}

// Encodes as UTF-8; for example U+00E9 gives 0xC3 0xA9. Callers pass no lone surrogate and nothing
// above U+10FFFF.
void MessageReader::append_code_point(std::uint32_t cp) {
    if (!keep_string_ || (!in_key_ && string_.size() > max_kept_string_)) return;
    if (cp < 0x80) {
        string_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
        string_ += static_cast<char>(0xC0 | cp >> 6);
        string_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        string_ += static_cast<char>(0xE0 | cp >> 12);
        string_ += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        string_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        string_ += static_cast<char>(0xF0 | cp >> 18);
        string_ += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        string_ += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        string_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void MessageReader::string_byte(unsigned char c) {
    auto raw = [&] {
        if (keep_string_ && (in_key_ || string_.size() <= max_kept_string_)) string_ += static_cast<char>(c);
    };
    // After a high surrogate the next bytes must be '\', then 'u' (want_low_ 1 and 2), then four
    // hex digits read with escape_ from 2.
    if (want_low_ == 1 || want_low_ == 2) {
        if (c != (want_low_ == 1 ? '\\' : 'u')) return fail(kNotJson);
        if (++want_low_ == 3) {
            want_low_ = 0;
            escape_ = 2;
            code_unit_ = 0;
        }
        return;
    }
    if (escape_ == 1) {
        escape_ = 0;
        switch (c) {
        case '"': case '\\': case '/': return append_code_point(c);
        case 'b': return append_code_point('\b');
        case 'f': return append_code_point('\f');
        case 'n': return append_code_point('\n');
        case 'r': return append_code_point('\r');
        case 't': return append_code_point('\t');
        case 'u':
            escape_ = 2;
            code_unit_ = 0;
            return;
        default: return fail(kNotJson);
        }
    }
    // escape_ counts hex digits from 2, and the fourth digit brings it to 6.
    if (escape_ >= 2) {
        const int v = hex(static_cast<char>(c));
        if (v < 0) return fail(kNotJson);
        code_unit_ = code_unit_ << 4 | static_cast<std::uint32_t>(v);
        if (++escape_ < 6) return;
        escape_ = 0;
        const bool low = code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF;
        if (high_surrogate_) {
            if (!low) return fail(kNotJson);
            append_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_unit_ - 0xDC00));
            high_surrogate_ = 0;
        } else if (code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF) {
            high_surrogate_ = code_unit_;
            want_low_ = 1;
        } else if (low) {
            return fail(kNotJson);
        } else {
            append_code_point(code_unit_);
        }
        return;
    }
    if (utf8_left_ > 0) {
        // Only the first continuation byte can have a narrowed range; the bounds are then reset to
        // 0x80..0xBF. So E0 80 80 is refused at its second byte.
        if (c < utf8_low_ || c > utf8_high_) return fail(kNotJson);
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        --utf8_left_;
        return raw();
    }
    if (c == '"') return string_done();
    if (c == '\\') {
        escape_ = 1;
        return;
    }
    // A raw control byte inside a string must be escaped, so it is refused.
    if (c < 0x20) return fail(kNotJson);
    // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, at most U+10FFFF.
    if (c >= 0x80) {
        if (c >= 0xC2 && c <= 0xDF) {
            utf8_left_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8_left_ = 2;
            if (c == 0xE0) utf8_low_ = 0xA0;
            if (c == 0xED) utf8_high_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8_left_ = 3;
            if (c == 0xF0) utf8_low_ = 0x90;
            if (c == 0xF4) utf8_high_ = 0x8F;
        } else {
            return fail(kNotJson);
        }
    }
    raw();
}

// Each nesting level has its own key set, so the same key in sibling objects is allowed. "proof"
// gets a slot only directly inside the object that is the value of the top-level "payload".
void MessageReader::string_done() {
    if (in_key_) {
        auto& level = stack_.back();
        if (!level.keys.insert(string_).second) return fail("message has a key twice");
        Slot slot = Slot::None;
        if (stack_.size() == 1) {
            if (string_ == "type") slot = Slot::Type;
            if (string_ == "to") slot = Slot::To;
            if (string_ == "from") slot = Slot::From;
            if (string_ == "payload") slot = Slot::Payload;
        } else if (stack_.size() == 2 && stack_[0].slot == Slot::Payload && level.object && string_ == "proof") {
            slot = Slot::Proof;
        }
        level.slot = slot;
        state_ = State::Colon;
        return;
    }
    switch (!stack_.empty() && stack_.back().object ? stack_.back().slot : Slot::None) {
    case Slot::Type: fields_.type = std::move(string_); break;
    case Slot::To: fields_.to = std::move(string_); break;
    case Slot::From: fields_.from = std::move(string_); break;
    case Slot::Proof:
        fields_.proof = Fields::Proof::Text;
        fields_.proof_text = std::move(string_);
        break;
    default: break;
    }
    // A moved-from string has an unspecified value, so it is cleared before the next use.
    string_.clear();
    value_done(offset_ + 1);
}

// As the library has it: a number whose double is not finite is refused.
// Without an exponent only one of more than 308 digits can be that large.
bool MessageReader::number_in_range() const {
    if (!number_exponent_ && number_.size() < 309) return true;
    return std::isfinite(std::strtod(number_.c_str(), nullptr));
}

// Returns whether the byte continues the number. false means the number ended just before the
// byte, and the caller decides whether that end is valid.
bool MessageReader::number_byte(char c) {
    const bool d = digit(c);
    if (d || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') number_ += c;
    switch (num_) {
    case Num::Start:
        if (c == '-') {
            num_ = Num::Minus;
            return true;
        }
        // begin_value() calls this only with '-' or a digit.
        num_ = c == '0' ? Num::Zero : Num::Int;
        return true;
    case Num::Minus:
        if (!d) break;
        num_ = c == '0' ? Num::Zero : Num::Int;
        return true;
    case Num::Zero:
    case Num::Int:
        if (d && num_ == Num::Int) return true;
        // "01" ends here: the break leads to Minus, which step() refuses as a final state.
        if (d) break;  // a leading zero
        if (c == '.') {
            num_ = Num::Dot;
            return true;
        }
        if (c == 'e' || c == 'E') {
            num_ = Num::E;
            return true;
        }
        return false;
    case Num::Dot:
        if (!d) break;
        num_ = Num::Frac;
        return true;
    case Num::Frac:
        if (d) return true;
        if (c == 'e' || c == 'E') {
            num_ = Num::E;
            return true;
        }
        return false;
    case Num::E:
        // Set once 'e' or 'E' has been followed by any byte, which sends the number through strtod
        // in number_in_range().
        number_exponent_ = true;
        if (c == '+' || c == '-') {
            num_ = Num::ESign;
            return true;
        }
        if (!d) break;
        num_ = Num::Exp;
        return true;
    case Num::ESign:
        if (!d) break;
        num_ = Num::Exp;
        return true;
    case Num::Exp:
        return d;
    }
    // Not a number: the caller's end check refuses it.
    num_ = Num::Minus;
    return false;
}

}  // namespace signaling_relay
