/*
 * Builds a Node tree from JSON text by driving nlohmann's SAX parser with a Builder, while a
 * CountingIterator feeds the characters and keeps a Cursor of how many were taken and where the
 * current line began. Builder reads that cursor to stamp each value and key with its end position,
 * refuses values past the node limit or the nesting depth, drops the values the SkipRule selects,
 * and turns every error, including text after the root value, into a message with a line and
 * column. ObjectFields then picks known members out of an object and refuses duplicates among
 * them, and the as_ helpers check a node's kind before converting it.
 */
#include "json/strict_reader.hpp"

#include <algorithm>
#include <iterator>

namespace remote_desktop_core::json {
namespace {

// Where the parser has got to: characters taken, and the line they end on.
struct Cursor {
    // Columns are consumed - line_start, so they count characters already taken on the line, 0 at
    // its start.
    std::size_t consumed = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t previous_line_start = 0;  // for a position one character back
};

// Advances the cursor as the parser takes characters, so a position costs
// nothing to compute however long the text is.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    Cursor* cursor = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        if (*p == '\n') {
            cursor->previous_line_start = cursor->line_start;
            cursor->line_start = cursor->consumed + 1;
            ++cursor->line;
        }
        ++p;
        ++cursor->consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // Only the pointer is compared, which is how sax_parse finds the end of the range.
    bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Characters that can continue a JSON number; number_end uses them to tell whether the last
// character taken was the terminator.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

class Builder {
public:
    // `cursor` and `skip` are held by pointer and reference, so both must outlive the Builder;
    // parse keeps them on its own frame for the whole call.
    Builder(std::string_view text, const Cursor* cursor, const SkipRule& skip, std::size_t max_nodes)
        : text_(text), cursor_(cursor), consumed_(&cursor->consumed), skip_(skip), max_nodes_(max_nodes) {}

    bool null() { return scalar(Node::Kind::Null, nullptr, *consumed_); }
    bool boolean(bool v) { return scalar(Node::Kind::Bool, v, *consumed_); }
    // Non-negative signed values are stored as Unsigned, so an Integer node is always negative;
    // as_integer depends on that split.
    bool number_integer(std::int64_t v) {
        return scalar(v < 0 ? Node::Kind::Integer : Node::Kind::Unsigned, v, number_end());
    }
    bool number_unsigned(std::uint64_t v) { return scalar(Node::Kind::Unsigned, v, number_end()); }
    bool number_float(double v, const std::string&) { return scalar(Node::Kind::Float, v, number_end()); }
    bool string(std::string& v) { return scalar(Node::Kind::String, std::move(v), *consumed_); }
    // Refusing a binary value stops the parse with a positioned error.
    bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value", *consumed_); }

    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // A key arrives before its value: the member is appended with an empty Node that place() fills
    // next. When the skip rule matches at depth stack_.size() (1 inside the root object), nothing
    // is appended and skip_next_ drops the following value.
    bool key(std::string& k) {
        if (skipping_ > 0) return true;
        if (skip_ && skip_(stack_.size(), k)) {
            skip_next_ = true;
            return true;
        }
        stack_.back()->members_.push_back({std::move(k), position(*consumed_), Node{}});
        return true;
    }

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& ex) {
        // Once the root value has ended, any error is taken as trailing text, placed at the first
        // non-whitespace character with +1 making the column 1-based. E.g. for "{} x", root_end_
        // is 2, at moves past the space to 3, and the error says column 4, the x.
        if (root_done_) {
            std::size_t at = root_end_;
            while (at < text_.size() && is_whitespace(text_[at])) ++at;
            return fail("trailing characters", at + 1);
        }
        std::string_view what = ex.what();
        // Drop nlohmann's own prefix and position; ours follows.
        if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        return fail(what, offset);
    }

    Node take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Events ask for where the parser is, or one character before (a number
    // ends before the character that ended it): both come from the cursor.
    // Anything else is an error position, computed once.
    Position position(std::size_t consumed) const {
        // Clamped so an offset past the end, such as at + 1 for trailing text, cannot index
        // outside text_.
        consumed = std::min(consumed, text_.size());
        const Cursor& c = *cursor_;
        if (consumed == c.consumed) return {c.line, consumed - c.line_start};
        if (consumed + 1 == c.consumed) {
            if (text_[consumed] == '\n') return {c.line - 1, consumed - c.previous_line_start};
            return {c.line, consumed - c.line_start};
        }
        // Any other offset is found by scanning the prefix for newlines, a cost paid once per
        // error.
        const auto head = text_.substr(0, consumed);
        const auto line = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) + 1;
        const auto last_break = head.rfind('\n');
        const auto line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
        return {line, consumed - line_start};
    }

    // The lexer reads one character past a number; that one is not part of it.
    std::size_t number_end() const {
        const auto n = *consumed_;
        // If the last character taken cannot belong to a number, it was the terminator the lexer
        // read ahead: for "[12]" with 4 taken, text_[3] is ']', so the number ends at 3. For "12"
        // at the end of the text, text_[1] is a digit and 2 stands.
        if (n > 0 && n <= text_.size() && !is_number_char(text_[n - 1])) return n - 1;
        return n;
    }

    bool fail(std::string_view message, std::size_t consumed) {
        error_ = error_at(message, position(consumed));
        return false;
    }

    bool count_node(std::size_t at) {
        // Counting happens before placing, so the value that would be number max_nodes_ + 1 fails
        // at its own position.
        if (++nodes_ <= max_nodes_) return true;
        return fail("too many values (more than " + std::to_string(max_nodes_) + ")", at);
    }

    // Only the innermost open container gains elements, so the pointers in stack_ to elements of
    // its ancestors' vectors stay valid. For an object, the slot is the member key() has just
    // appended.
    Node* place() {
        if (stack_.empty()) return &root_;
        Node* top = stack_.back();
        if (top->kind_ == Node::Kind::Array) return &top->items_.emplace_back();
        return &top->members_.back().value;
    }

    template <class V>
    bool scalar(Node::Kind kind, V&& value, std::size_t end) {
        // Inside a skipped container, or as a skipped member's value, a scalar is dropped and
        // never counted.
        if (skipping_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        if (!count_node(end)) return false;
        Node* n = place();
        n->kind_ = kind;
        n->scalar_ = std::forward<V>(value);
        n->end_ = position(end);
        // An empty stack means this scalar is the whole document.
        if (stack_.empty()) finish_root(end);
        return true;
    }

    bool open(Node::Kind kind) {
        // skipping_ counts nesting inside a skipped value so close() knows when its matching
        // bracket arrives; skip_next_ starts that state at 1 for a skipped member's container.
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (skip_next_) {
            skip_next_ = false;
            skipping_ = 1;
            return true;
        }
        // With kMaxDepth 128 the refusal comes when 127 containers are already open, so at most
        // 127 are ever open at once.
        if (stack_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded", *consumed_);
        if (!count_node(*consumed_)) return false;
        Node* n = place();
        n->kind_ = kind;
        stack_.push_back(n);
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // The end is taken after the closing bracket has been consumed.
        stack_.back()->end_ = position(*consumed_);
        stack_.pop_back();
        if (stack_.empty()) finish_root(*consumed_);
        return true;
    }

    void finish_root(std::size_t end) {
        root_done_ = true;
        root_end_ = end;
    }

    std::string_view text_;
    const Cursor* cursor_;
    const std::size_t* consumed_;
    const SkipRule& skip_;
    std::size_t max_nodes_;
    std::size_t nodes_ = 0;
    Node root_;
    std::vector<Node*> stack_;
    std::size_t skipping_ = 0;
    bool skip_next_ = false;
    bool root_done_ = false;
    std::size_t root_end_ = 0;
    std::string error_;
};

std::expected<Node, std::string> parse(std::string_view text, const SkipRule& skip, std::size_t max_nodes) {
    // nlohmann skips a byte-order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at("expected value", Position{1, 1}));
    // Cursor and Builder live on this frame so the iterators and the Builder can point at them
    // throughout sax_parse.
    Cursor cursor;
    Builder builder(text, &cursor, skip, max_nodes);
    const CountingIterator first{text.data(), &cursor};
    const CountingIterator last{text.data() + text.size(), &cursor};
    const bool ok = nlohmann::json::sax_parse(first, last, &builder);
    if (!ok) {
        if (builder.error().empty()) return std::unexpected(error_at("invalid JSON", Position{}));
        return std::unexpected(builder.error());
    }
    return builder.take_root();
}

nlohmann::json Node::to_json() const {
    switch (kind_) {
        case Kind::Array: {
            auto out = nlohmann::json::array();
            for (const auto& item : items_) out.push_back(item.to_json());
            return out;
        }
        case Kind::Object: {
            auto out = nlohmann::json::object();
            // Duplicate keys all stay in the Node, but here a later member overwrites an earlier
            // one.
            for (const auto& m : members_) out[m.key] = m.value.to_json();
            return out;
        }
        default: return scalar_;
    }
}

std::string error_at(std::string_view message, Position p) {
    return std::string(message) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string describe(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return std::string("boolean `") + (node.scalar().get<bool>() ? "true" : "false") + "`";
        case Node::Kind::Integer:
        case Node::Kind::Unsigned:
        case Node::Kind::Float: {
            const auto word = node.kind() == Node::Kind::Float ? "floating point `" : "integer `";
            // Integer and Unsigned nodes both read as "integer" in messages.
            return word + node.scalar().dump() + "`";
        }
        // Invalid UTF-8 is replaced instead of thrown on, so a message can be built for any
        // string.
        case Node::Kind::String: return "string " + node.scalar().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Node& node, std::string_view expected) {
    return error_at("invalid type: " + describe(node) + ", expected " + std::string(expected), node.end());
}

std::expected<ObjectFields, std::string> ObjectFields::read(const Node& object, std::span<const std::string_view> known,
                                                            std::string_view expected) {
    // Members not in `known` are ignored. found_ keeps views into `known` and pointers into
    // `object`, so both must outlive the result. A known key seen twice is refused at the end of
    // its second key.
    if (object.kind() != Node::Kind::Object) return std::unexpected(invalid_type(object, expected));
    ObjectFields fields;
    fields.object_ = &object;
    for (const auto& m : object.members()) {
        const auto name = std::find(known.begin(), known.end(), m.key);
        if (name == known.end()) continue;
        if (fields.get(*name) != nullptr) {
            return std::unexpected(error_at("duplicate field `" + m.key + "`", m.key_end));
        }
        fields.found_.emplace_back(*name, &m.value);
    }
    return fields;
}

const Node* ObjectFields::get(std::string_view name) const {
    for (const auto& [key, node] : found_) {
        if (key == name) return node;
    }
    return nullptr;
}

std::expected<const Node*, std::string> ObjectFields::require(std::string_view name) const {
    if (const Node* n = get(name)) return n;
    // A missing field is reported at the end of the whole object.
    return std::unexpected(error_at("missing field `" + std::string(name) + "`", object_->end()));
}

std::expected<std::string, std::string> as_string(const Node& node) {
    if (node.kind() != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
    return node.scalar().get<std::string>();
}

std::expected<bool, std::string> as_bool(const Node& node) {
    if (node.kind() != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
    return node.scalar().get<bool>();
}

// Integers are accepted and converted; above 2^53 the conversion may round, e.g. 9007199254740993
// becomes 9007199254740992.
std::expected<double, std::string> as_f64(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Float: return node.scalar().get<double>();
        case Node::Kind::Integer: return static_cast<double>(node.scalar().get<std::int64_t>());
        case Node::Kind::Unsigned: return static_cast<double>(node.scalar().get<std::uint64_t>());
        default: return std::unexpected(invalid_type(node, "f64"));
    }
}

}  // namespace remote_desktop_core::json
