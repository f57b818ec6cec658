/*
 * Keeps text on the X CLIPBOARD selection from a dedicated thread. serve, guarded by a mutex,
 * starts an owner thread for the display, or replaces one that serves another display or whose
 * connection died. It then posts the text onto that thread's queue and waits up to five seconds on
 * a future. The owner thread sleeps in poll on both its X connection and an eventfd; a write to
 * the eventfd makes it drain the queue and take the selection for each text, and X events are
 * answered in between. Only the thread touches the selection text and ownership state, while the
 * queue and stop flag are shared under the thread's mutex.
 */
#include "input/selection_owner.hpp"

#include "input/xcb_support.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace remote_desktop_core::input {

namespace {

using Outcome = std::expected<void, std::string>;

// How long `serve` waits for the owner thread to confirm the ownership.
constexpr auto kAcquireLimit = std::chrono::seconds(5);

// The owner thread on one display.
class OwnerThread {
public:
    // Connects first and starts the thread only after the event descriptor and all four atoms
    // exist, so a failed start leaves no running thread. The lambda takes a raw pointer because
    // the object outlives the thread, which the destructor joins.
    static std::expected<std::unique_ptr<OwnerThread>, std::string> start(const std::string& display) {
        auto opened = xcb::connect(display.c_str());
        if (!opened.connection) return std::unexpected(opened.error);
        auto owner = std::unique_ptr<OwnerThread>(new OwnerThread(display, std::move(opened)));
        if (owner->wake_fd_ < 0) return std::unexpected(std::string("cannot create an event descriptor"));
        if (owner->clipboard_ == XCB_ATOM_NONE || owner->utf8_ == XCB_ATOM_NONE || owner->targets_ == XCB_ATOM_NONE ||
            owner->stamp_ == XCB_ATOM_NONE) {
            return std::unexpected(std::string("the X server did not answer"));
        }
        owner->thread_ = std::thread([raw = owner.get()] { raw->run(); });
        return owner;
    }

    // The stop flag is set under the mutex before waking, so the thread sees it when it reads the
    // descriptor. Joining before closing keeps the descriptor open while the thread may still poll
    // it. Requests still queued are then failed, so no caller is left waiting.
    ~OwnerThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        fail_pending("the clipboard owner stopped");
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    const std::string& display() const { return display_; }
    // Cleared by the thread when its connection breaks or poll fails; serve then replaces this
    // owner.
    bool alive() const { return !dead_.load(); }

    // The request is queued under the mutex before the wake-up, so the thread finds it when it
    // reads the descriptor. The future is fulfilled by run or, at shutdown, by fail_pending.
    std::future<Outcome> post(std::string text) {
        std::promise<Outcome> promise;
        auto future = promise.get_future();
        {
            std::lock_guard lock(mutex_);
            pending_.push_back({std::move(text), std::move(promise)});
        }
        wake();
        return future;
    }

private:
    struct Request {
        std::string text;
        std::promise<Outcome> done;
    };

    // Atom and descriptor failures are not reported here; they are left in the fields for start to
    // check.
    OwnerThread(std::string display, xcb::Opened opened)
        : display_(std::move(display)), connection_(std::move(opened.connection)), c_(connection_.get()) {
        window_ = xcb::create_window(c_, opened.screen);
        clipboard_ = xcb::intern(c_, "CLIPBOARD");
        utf8_ = xcb::intern(c_, "UTF8_STRING");
        targets_ = xcb::intern(c_, "TARGETS");
        stamp_ = xcb::intern(c_, "RDC_TIMESTAMP");
        max_bytes_ = xcb::max_property_bytes(c_);
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    // Adds one to the eventfd counter. Several wake-ups before the thread reads collapse into one
    // readable state, and the thread then takes the whole queue at once.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }

    // Swaps the queue out under the lock and fulfils the promises outside it.
    void fail_pending(const std::string& why) {
        std::deque<Request> requests;
        {
            std::lock_guard lock(mutex_);
            requests.swap(pending_);
        }
        for (auto& r : requests) r.done.set_value(std::unexpected(why));
    }

    // Events xcb has already buffered are drained before polling, since poll on the socket would
    // not report data xcb has already read. Output is flushed so replies reach the server before
    // the thread sleeps.
    void run() {
        while (true) {
            while (auto* event = xcb_poll_for_event(c_)) {
                handle(event);
                std::free(event);
            }
            if (xcb_connection_has_error(c_) != 0) break;
            xcb_flush(c_);
            pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // EINTR loops back; any other poll error ends the thread as a lost connection.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
                std::deque<Request> requests;
                {
                    std::lock_guard lock(mutex_);
                    // Returns without marking the thread dead or failing requests; the destructor
                    // fails the remaining requests after joining.
                    if (stopping_) return;
                    requests.swap(pending_);
                }
                // Each text is acquired outside the lock, so post never waits on X round trips. A
                // later text in the same batch replaces an earlier one.
                for (auto& r : requests) r.done.set_value(acquire(std::move(r.text)));
            }
        }
        dead_ = true;
        fail_pending("the connection to the display was lost");
    }

    // The size is checked against the largest single ChangeProperty the server accepts, because
    // answer writes the whole text in one request.
    Outcome acquire(std::string text) {
        if (text.size() > max_bytes_) {
            return std::unexpected(
                fmt::format("the text of {} bytes is larger than the display accepts ({} bytes)", text.size(), max_bytes_));
        }
        // A zero-length append gives a server timestamp for the ownership, as
        // the selection conventions ask, instead of CurrentTime.
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, stamp_, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c_);
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        // While waiting for its own PropertyNotify, other events are passed to handle. This way
        // requests from other clients keep being answered and a SelectionClear is not lost.
        while (time == XCB_CURRENT_TIME) {
            auto* event = xcb_wait_for_event(c_);
            if (event == nullptr) return std::unexpected(std::string("the connection to the display was lost"));
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
                const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (p->window == window_ && p->atom == stamp_) time = p->time;
            }
            if (time == XCB_CURRENT_TIME) handle(event);
            std::free(event);
        }
        // Ownership is confirmed by asking the server back. SetSelectionOwner has no reply, and
        // the server ignores it when the time is older than the selection's last change.
        xcb_set_selection_owner(c_, window_, clipboard_, time);
        xcb::Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
        if (!reply) return std::unexpected(std::string("the connection to the display was lost"));
        if (reply->owner != window_) return std::unexpected(std::string("the X server did not hand over the clipboard"));
        // State changes only after the server confirms, so a refused attempt keeps serving the
        // previous text, if any.
        text_ = std::move(text);
        owned_since_ = time;
        owned_ = true;
        return {};
    }

    void handle(xcb_generic_event_t* event) {
        switch (event->response_type & 0x7F) {
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
                // Only a clear of this window's own ownership empties the text; shrink_to_fit also
                // releases its memory.
                if (e->selection == clipboard_ && e->owner == window_) {
                    owned_ = false;
                    text_.clear();
                    text_.shrink_to_fit();
                }
                break;
            }
            default: break;  // errors (a requestor gone meanwhile) included
        }
    }

    // Every SelectionRequest gets a SelectionNotify. When the selection is not owned, the request
    // predates the ownership, or the target is unknown, the property sent is None, which tells the
    // requestor the conversion was refused.
    void answer(const xcb_selection_request_event_t& r) {
        // Obsolete clients name no property: the target stands for it.
        const xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
        // The signed difference copes with wrapping of the 32-bit server time. With ownership
        // since 1000, a request at 999 gives −1 and is refused; with ownership since 0xFFFFFFF0, a
        // request at 0x10 gives 32 and is served.
        const bool current = r.time == XCB_CURRENT_TIME || static_cast<std::int32_t>(r.time - owned_since_) >= 0;
        bool served = false;
        if (owned_ && current && r.selection == clipboard_ && r.owner == window_) {
            if (r.target == targets_) {
                // TARGETS lists, as 32-bit atoms, the three targets this thread can produce.
                const xcb_atom_t atoms[] = {targets_, utf8_, XCB_ATOM_STRING};
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32, 3, atoms);
                served = true;
            } else if (r.target == utf8_) {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, utf8_, 8,
                                    static_cast<std::uint32_t>(text_.size()), text_.data());
                served = true;
            } else if (r.target == XCB_ATOM_STRING) {
                // Characters above U+00FF become '?' in this conversion.
                const std::string latin1 = xcb::utf8_to_latin1(text_);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_STRING, 8,
                                    static_cast<std::uint32_t>(latin1.size()), latin1.data());
                served = true;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = r.time;
        notify.requestor = r.requestor;
        notify.selection = r.selection;
        notify.target = r.target;
        notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
        // xcb_send_event copies 32 bytes; the event structure is shorter.
        char wire[32] = {};
        std::memcpy(wire, &notify, sizeof notify);
        // With propagation off and an empty event mask, the event goes to the client that created
        // the requestor window.
        xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, wire);
        xcb_flush(c_);
    }

    const std::string display_;
    xcb::Connection connection_;
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t stamp_ = XCB_ATOM_NONE;
    // Upper bound for one text, taken from max_property_bytes.
    std::size_t max_bytes_ = 0;
    int wake_fd_ = -1;

    // Used by the owner thread only.
    std::string text_;
    bool owned_ = false;
    // Server time of the current ownership; requests stamped earlier are refused.
    xcb_timestamp_t owned_since_ = 0;

    std::mutex mutex_;
    std::deque<Request> pending_;
    // Read by the thread when woken; once set, queued requests are no longer processed.
    bool stopping_ = false;
    std::atomic<bool> dead_{false};
    std::thread thread_;
};

}  // namespace

struct SelectionOwner::Impl {
    std::mutex mutex;
    std::unique_ptr<OwnerThread> owner;
};

SelectionOwner::SelectionOwner() : impl_(std::make_unique<Impl>()) {}
SelectionOwner::~SelectionOwner() = default;

// A function-local static, so construction happens once, on first use, and is thread-safe under
// the language rules.
SelectionOwner& SelectionOwner::instance() {
    static SelectionOwner owner;
    return owner;
}

// The mutex keeps calls one at a time, so at most one owner thread exists; a call for another
// display stops the previous thread first.
std::expected<void, std::string> SelectionOwner::serve(const std::string& display, std::string text) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->owner || impl_->owner->display() != display || !impl_->owner->alive()) {
        impl_->owner.reset();
        auto started = OwnerThread::start(display);
        if (!started) return std::unexpected(started.error());
        impl_->owner = std::move(*started);
    }
    auto done = impl_->owner->post(std::move(text));
    // On timeout the request stays queued, and the thread may still take the selection afterwards.
    if (done.wait_for(kAcquireLimit) != std::future_status::ready) {
        return std::unexpected(std::string("the clipboard owner did not answer"));
    }
    return done.get();
}

}  // namespace remote_desktop_core::input
