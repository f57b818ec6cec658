#include "runtime/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace remote_desktop_core::runtime {

namespace {

// Capture, encode and hashing block a worker, so never fewer than 4.
std::size_t worker_count() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

asio::any_io_executor executor() {
    static asio::thread_pool pool(worker_count());
    return pool.get_executor();
}

asio::any_io_executor blocking_executor() {
    static asio::thread_pool pool(2);
    return pool.get_executor();
}

asio::strand<asio::any_io_executor> make_strand() { return asio::make_strand(executor()); }

}  // namespace remote_desktop_core::runtime
