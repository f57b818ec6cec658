#include "runtime/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace remote_desktop_core::runtime {

namespace {

// The viewer's decoding, a portal wait in prepare_capture and a frame
// reply's JPEG block a worker, so never fewer than 4.
std::size_t worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// Stopped and joined at exit, but never destroyed: destroying a pool destroys
// the coroutine frames still parked on it, and a frame parked on one of our
// queues is then destroyed from inside the lock that wakes it (a deadlock at
// exit). What is left parked stays reachable from here.
class ExitSafePool {
public:
    explicit ExitSafePool(std::size_t threads) : pool_(new asio::thread_pool(threads)) {}
    ExitSafePool(const ExitSafePool&) = delete;
    ExitSafePool& operator=(const ExitSafePool&) = delete;
    ~ExitSafePool() {
        pool_->stop();
        pool_->join();
    }
    asio::thread_pool& get() { return *pool_; }

private:
    asio::thread_pool* pool_;
};

asio::thread_pool& pool() {
    static ExitSafePool workers(worker_count());
    return workers.get();
}

}  // namespace

asio::any_io_executor executor() { return pool().get_executor(); }

asio::any_io_executor blocking_executor() {
    static ExitSafePool pool(2);
    return pool.get().get_executor();
}

asio::any_io_executor waiting_executor() {
    static ExitSafePool pool(2);
    return pool.get().get_executor();
}

bool detail::on_pool_thread() { return pool().get_executor().running_in_this_thread(); }

asio::strand<asio::any_io_executor> make_strand() { return asio::make_strand(executor()); }

}  // namespace remote_desktop_core::runtime
