#pragma once

// The one parking primitive behind every wait of this module: a FIFO of
// suspended coroutines guarded by the owner's mutex, each woken by the owner
// or cancelled through Asio's per-operation cancellation slot.
//
// Wakers may run on any thread; they only post the waiter's resumption. The
// cancel handler runs where the cancellation is emitted, which must be the
// waiter's strand (TaskHandle, block_on and `||` inside them all do that).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace remote_desktop_core::runtime::detail {

namespace asio = boost::asio;

// Throws operation_aborted when the awaiting coroutine has been cancelled, so
// that a wait which is ready at once is still a cancellation point, and a
// wake that raced a cancel takes nothing.
inline void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

template <class P>
struct WaitOp {
    // Optional because any_completion_handler's move assignment recurses
    // without end in Boost 1.81; only construction is safe.
    std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
    asio::any_io_executor executor;
    // What a waker hands over (an item, a verdict); read by the waiter after it resumes.
    P payload{};
    bool linked = false;
    typename std::list<std::shared_ptr<WaitOp>>::iterator pos{};
};

// Every member except wait() is called with the owner's mutex held.
template <class P = std::monostate>
class WaitQueue {
public:
    using Op = WaitOp<P>;
    using OpPtr = std::shared_ptr<Op>;

    bool empty() const { return ops_.empty(); }
    Op& front() { return *ops_.front(); }

    // Unlinks the first waiter and resumes it (on its own executor) with success.
    void wake_front() {
        OpPtr op = ops_.front();
        unlink(*op);
        resume(*op, {});
    }

    void wake_all() {
        while (!ops_.empty()) {
            wake_front();
        }
    }

    // Parks `op` at the back unless `ready()` holds; `ready` runs under `mutex`.
    // Completes when woken; throws operation_aborted when cancelled first.
    // `keep` holds the owner (which holds `mutex` and this queue) alive while parked.
    template <class Ready>
    asio::awaitable<void> wait(std::shared_ptr<void> keep, std::mutex& mutex, OpPtr op, Ready ready) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [this, keep = std::move(keep), &mutex, op = std::move(op), ready = std::move(ready)](auto handler) mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                asio::any_io_executor ex = asio::get_associated_executor(handler);
                std::lock_guard lock(mutex);
                // Tracked, so that an io_context running only this wait does not return early.
                op->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
                op->handler.emplace(std::move(handler));
                if (ready()) {
                    resume(*op, {});
                    return;
                }
                ops_.push_back(op);
                op->pos = std::prev(ops_.end());
                op->linked = true;
                if (slot.is_connected()) {
                    slot.template emplace<Cancel>(std::move(keep), &mutex, this, op);
                }
            },
            asio::use_awaitable);
    }

private:
    // Installed in the waiter's cancellation slot; runs on the waiter's executor.
    struct Cancel {
        std::shared_ptr<void> keep;
        std::mutex* mutex;
        WaitQueue* queue;
        std::weak_ptr<Op> op;

        Cancel(std::shared_ptr<void> k, std::mutex* m, WaitQueue* q, const OpPtr& o)
            : keep(std::move(k)), mutex(m), queue(q), op(o) {}

        void operator()(asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
                return;
            }
            std::lock_guard lock(*mutex);
            OpPtr o = op.lock();
            if (!o || !o->linked) {
                return;  // already woken: the wake wins
            }
            queue->unlink(*o);
            resume(*o, asio::error::operation_aborted);
        }
    };

    void unlink(Op& op) {
        ops_.erase(op.pos);
        op.linked = false;
    }

    // Never inline: the owner's mutex is held here.
    static void resume(Op& op, boost::system::error_code ec) {
        asio::any_io_executor ex = std::move(op.executor);
        asio::post(ex, [h = std::move(*op.handler), ec]() mutable { std::move(h)(ec); });
        op.handler.reset();
    }

    std::list<OpPtr> ops_;
};

}  // namespace remote_desktop_core::runtime::detail
