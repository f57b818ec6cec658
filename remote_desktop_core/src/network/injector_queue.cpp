#include "network/injector_queue.hpp"

#include "runtime/task.hpp"
#include "runtime/worker_thread.hpp"

#include <optional>
#include <utility>

namespace remote_desktop_core::network {

namespace {

runtime::Task<void> apply_events(runtime::Receiver<input::InputEvent> rx,
                                 std::unique_ptr<input::InputInjector> injector, InjectorQueue::OnError on_error) {
    auto worker = std::make_unique<runtime::WorkerThread>("morvik-input");
    while (true) {
        std::optional<input::InputEvent> event = co_await rx.recv();
        if (!event) break;
        // A named callable: g++ 12 destroys a lambda built inside a co_await twice.
        auto inject = [&injector, &event] { return injector->inject(*event); };
        Result<void> injected = co_await worker->run(std::move(inject));
        if (!injected && on_error) on_error(injected.error());
    }
    auto release = [&injector] { injector.reset(); };
    co_await worker->run(std::move(release));
}

}  // namespace

InjectorQueue::InjectorQueue(std::unique_ptr<input::InputInjector> injector, OnError on_error)
    : tx_([&] {
          auto [tx, rx] = runtime::bounded<input::InputEvent>(kCapacity);
          runtime::TaskHandle::spawn(apply_events(std::move(rx), std::move(injector), std::move(on_error)));
          return std::move(tx);
      }()) {}

runtime::Task<bool> InjectorQueue::push(input::InputEvent event) { return tx_.send(std::move(event)); }

}  // namespace remote_desktop_core::network
