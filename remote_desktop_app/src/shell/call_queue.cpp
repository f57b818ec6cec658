/*
 * Reads the bodies of bridge calls and hands each call to deliver_call on the main thread, in
 * submission order. submit reads a small body inline when nothing is queued. Otherwise the job
 * goes to a one-thread GLib pool, whose worker finishes the read, parses it and appends the job to
 * the shared ready deque under the mutex. dispatch_ready, posted to the default main context,
 * drains that deque. in_flight counts jobs not yet drained, so an inline call never overtakes
 * them.
 */
#include "shell/call_queue.hpp"

#include "commands/main_thread.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace remote_desktop_app::shell {

namespace core = remote_desktop_core;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Job {
    std::string name;
    GInputStream* stream = nullptr;
    std::vector<std::uint8_t> body;
    bool ended = false;
    commands::Responder responder;
    std::expected<core::json::Node, std::string> args = std::unexpected(std::string());
};

// Reads until the stream ends or `body` holds more than `limit` bytes; a
// read error ends the body where it stopped. Without `wait`, also stops
// where the stream would block.
void read_some(Job& job, std::size_t limit, bool wait) {
    if (job.stream == nullptr) {
        job.ended = true;
        return;
    }
    auto* pollable = G_IS_POLLABLE_INPUT_STREAM(job.stream) ? G_POLLABLE_INPUT_STREAM(job.stream) : nullptr;
    if (!wait && (pollable == nullptr || !g_pollable_input_stream_can_poll(pollable))) return;
    while (!job.ended && job.body.size() <= limit) {
        const std::size_t at = job.body.size();
        // Asks for at most one byte past `limit`, so an oversized body ends up longer than the
        // limit and the loop stops. Example: limit 16384 with an empty body asks min(65536, 16385)
        // = 16385 bytes.
        const std::size_t want = std::min(kChunk, limit + 1 - at);
        job.body.resize(at + want);
        GError* error = nullptr;
        const gssize got =
            wait ? g_input_stream_read(job.stream, job.body.data() + at, want, nullptr, &error)
                 : g_pollable_input_stream_read_nonblocking(pollable, job.body.data() + at, want, nullptr, &error);
        // A failed read (got -1) keeps nothing of this chunk. A would-block returns with ended
        // still false, so a later call resumes from the bytes already kept.
        job.body.resize(at + static_cast<std::size_t>(got > 0 ? got : 0));
        const bool blocked = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (error != nullptr) g_error_free(error);
        if (blocked) return;
        // End of stream (0), or any error other than would-block, ends the body.
        job.ended = got <= 0;
    }
}

}  // namespace

struct CallQueue::Shared : std::enable_shared_from_this<CallQueue::Shared> {
    Dispatcher dispatcher;
    const AccessList* access;
    // Main thread only: calls handed to the reader and not yet dispatched.
    std::size_t in_flight = 0;
    bool closed = false;

    std::mutex mutex;
    std::deque<std::unique_ptr<Job>> ready;  // read and checked, in order
};

namespace {

void release_stream(Job& job) {
    // The stream belongs to WebKit's objects of the main thread: released there.
    if (job.stream != nullptr) g_object_unref(job.stream);
    job.stream = nullptr;
}

void dispatch_ready(CallQueue::Shared& shared) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.ready.empty()) break;
            job = std::move(shared.ready.front());
            shared.ready.pop_front();
        }
        release_stream(*job);
        // Decremented only here, so submit keeps queueing behind a job until that job has been
        // taken off the deque.
        --shared.in_flight;
        if (shared.closed) continue;
        deliver_call(shared.dispatcher, *shared.access, std::move(job->name), std::move(job->args),
                     std::move(job->responder));
    }
}

void read_on_worker(gpointer item, gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(item));
    auto shared = static_cast<CallQueue::Shared*>(data)->shared_from_this();
    read_some(*job, kMaxCallBody, true);
    job->args = read_arguments(job->name, job->body);
    job->body = {};
    bool first = false;
    {
        std::lock_guard lock(shared->mutex);
        first = shared->ready.empty();
        shared->ready.push_back(std::move(job));
    }
    // Only a push onto an empty deque posts a drain: a drain already posted loops until the deque
    // is empty, so it takes this job too. The captured shared_ptr keeps Shared alive until that
    // drain runs.
    if (first) commands::post_to_main(g_main_context_default(), [shared] { dispatch_ready(*shared); });
}

}  // namespace

CallQueue::CallQueue(Dispatcher dispatcher, const AccessList& access)
    : shared_(std::make_shared<Shared>()) {
    shared_->dispatcher = std::move(dispatcher);
    shared_->access = &access;
    // One reader keeps the calls in order.
    reader_ = g_thread_pool_new(read_on_worker, shared_.get(), 1, FALSE, nullptr);
}

CallQueue::~CallQueue() {
    // No new call can come: the web context is going away.
    g_thread_pool_free(reader_, FALSE, TRUE);
    shared_->closed = true;
    // Because closed is set first, the drain releases the queued jobs' streams and drops them
    // without delivering them.
    dispatch_ready(*shared_);
}

void CallQueue::submit(std::string name, GInputStream* body, commands::Responder responder) {
    auto job = std::make_unique<Job>(Job{std::move(name), body, {}, false, std::move(responder)});
    if (shared_->in_flight == 0) {
        // A body over 16 KiB, or a stream that cannot poll or would block, leaves ended false. The
        // job then goes to the worker, which continues from the bytes already read.
        read_some(*job, kInlineCallBody, false);
        if (job->ended) {
            release_stream(*job);
            route_call(shared_->dispatcher, *shared_->access, std::move(job->name), job->body, std::move(job->responder));
            return;
        }
    }
    ++shared_->in_flight;
    g_thread_pool_push(reader_, job.release(), nullptr);
}

}  // namespace remote_desktop_app::shell
