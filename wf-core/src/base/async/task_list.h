// The tasks an owner started and may have to end before it goes: the
// node's own tasks, the service's client connections and requests. Each is
// kept until it has finished.
//
// Safe for concurrent use.
#pragma once

#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/guarded.h"
#include "async/runtime.h"
#include "async/task.h"

namespace wf {

class TaskList {
 public:
  TaskList() = default;
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Starts `task` on `runtime` and keeps it, forgetting those that have
  // finished.
  AbortHandle spawn(const RuntimeHandle& runtime, asio::awaitable<void> task) {
    TaskHandle<void> handle = runtime.spawn(std::move(task));
    AbortHandle abort = handle.abort_handle();
    tasks_.with([&](std::vector<TaskHandle<void>>& tasks) {
      std::erase_if(tasks, [](const TaskHandle<void>& t) { return t.is_finished(); });
      tasks.push_back(std::move(handle));
    });
    return abort;
  }

  // Hands over the tasks kept so far; tasks started later are kept anew.
  std::vector<TaskHandle<void>> take() {
    return tasks_.with([](std::vector<TaskHandle<void>>& t) { return std::exchange(t, {}); });
  }

  // Aborts every task and waits for each, also for tasks started meanwhile.
  asio::awaitable<void> abort_all() {
    for (;;) {
      std::vector<TaskHandle<void>> tasks = take();
      if (tasks.empty()) co_return;
      for (auto& task : tasks) task.abort();
      for (auto& task : tasks) co_await task.join();
    }
  }

 private:
  Guarded<std::vector<TaskHandle<void>>> tasks_;
};

}  // namespace wf
