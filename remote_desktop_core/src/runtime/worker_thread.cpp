/*
 * Runs a named thread on its own io_context until destruction; the work guard keeps it running
 * while idle.
 */
#include "runtime/worker_thread.hpp"

#include <pthread.h>

#include <cassert>

namespace remote_desktop_core::runtime {

WorkerThread::WorkerThread(std::string name) : guard_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        context_.run();
    });
}

WorkerThread::~WorkerThread() {
    // Joining from the worker itself would wait on its own thread forever.
    assert(std::this_thread::get_id() != thread_.get_id());
    guard_.reset();
    thread_.join();
}

}  // namespace remote_desktop_core::runtime
