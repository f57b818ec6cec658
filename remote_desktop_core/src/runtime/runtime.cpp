#include "runtime/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace remote_desktop_core::runtime {

namespace {

// Capture, encode and hashing block a worker, so never fewer than 4.
std::size_t worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

asio::thread_pool& pool() {
    static asio::thread_pool workers(worker_count());
    return workers;
}

}  // namespace

asio::any_io_executor executor() { return pool().get_executor(); }

asio::any_io_executor blocking_executor() {
    static asio::thread_pool pool(2);
    return pool.get_executor();
}

bool detail::on_pool_thread() { return pool().get_executor().running_in_this_thread(); }

asio::strand<asio::any_io_executor> make_strand() { return asio::make_strand(executor()); }

}  // namespace remote_desktop_core::runtime
