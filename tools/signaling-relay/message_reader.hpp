#pragma once
// A strict JSON reader fed a frame piece by piece, so a large message costs
// the relay's thread a bounded slice at a time. It keeps no tree: only what
// routing needs (the top-level "type", "to" and "from", the "proof" of the
// "payload") and, while asked to, the text itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace signaling_relay {

class MessageReader {
public:
    // What the top-level object held, as far as read.
    struct Fields {
        bool object = false;  // the value is an object
        // Members whose value was text.
        std::optional<std::string> type, to, from;
        // Where the value of "from" lies in the text, whatever it is; none
        // without a "from".
        std::optional<std::pair<std::size_t, std::size_t>> from_span;
        bool payload_object = false;
        // The "proof" of an object "payload": absent, null, text or anything else.
        enum class Proof { Absent, Null, Text, Other } proof = Proof::Absent;
        std::string proof_text;
    };

    explicit MessageReader(std::size_t max_depth, std::size_t max_kept_string);

    // The next piece of the frame. Once refused the rest is skipped.
    void feed(std::string_view piece);
    // The frame has ended: true when it was one whole JSON value.
    bool finish();

    // Why it was refused, once it is.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // Nesting too deep (refused), as opposed to text that is not JSON.
    bool too_deep() const { return too_deep_; }
    const Fields& fields() const { return fields_; }

    // The text read so far is kept while `keep` is set; cleared, it is let go.
    void keep_text(bool keep);
    bool keeping_text() const { return keep_; }
    const std::string& text() const { return text_; }
    std::size_t size() const { return offset_; }

private:
    enum class State {
        Value, ArrayFirst, ObjectFirst, Key, Colon, After, Done,
        String, Number, Literal,
    };
    enum class Num { Start, Minus, Zero, Int, Dot, Frac, E, ESign, Exp };
    // Which member of interest the value being read is.
    enum class Slot { None, Type, To, From, Payload, Proof };
    struct Level {
        bool object;
        Slot slot = Slot::None;  // of the member being read
        std::unordered_set<std::string> keys;
    };

    void step(char c);
    void fail(std::string reason);
    void begin_value(char c);
    void value_done(std::size_t end);
    void string_byte(unsigned char c);
    void string_done();
    void append_code_point(std::uint32_t cp);
    bool number_byte(char c);
    bool number_in_range() const;

    std::size_t max_depth_;
    std::size_t max_kept_string_;
    std::optional<std::string> refusal_;
    bool too_deep_ = false;
    Fields fields_;
    bool keep_ = true;
    std::string text_;
    std::size_t offset_ = 0;  // of the byte being read

    State state_ = State::Value;
    std::vector<Level> stack_;
    std::size_t from_start_ = 0;
    // In a string: is it a key, is it kept, the decoded text so far.
    bool in_key_ = false;
    bool keep_string_ = false;
    std::string string_;
    int utf8_left_ = 0;
    unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
    // Escapes: 0 none, 1 after the backslash, 2..5 hex digits of \u.
    int escape_ = 0;
    std::uint32_t code_unit_ = 0;
    std::uint32_t high_surrogate_ = 0;
    // A high surrogate waits for "\u" of its low half: 1 wants '\', 2 wants 'u'.
    int want_low_ = 0;
    Num num_ = Num::Start;
    std::string number_;
    bool number_exponent_ = false;
    std::string_view literal_;
    std::size_t literal_at_ = 0;
};

}  // namespace signaling_relay
