#include "node/node.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "node/discovery_handles.h"
#include "util/version.h"

namespace wf {

namespace {

// How long stop_node() lets sessions finish their "bye" before it ends the
// tasks that are still running.
constexpr std::chrono::seconds kStopGrace{2};

// An event's weight in the broadcast: the size of its service line.
std::size_t event_bytes(const SharedEvent& event) { return event.line().size(); }

}  // namespace

Node::Node(RuntimeHandle runtime_handle, NodeOptions opts, Identity id, std::string dir,
           Settings settings, std::string chats_dir, std::optional<LockFile> lock,
           std::uint16_t port)
    : runtime(runtime_handle),
      options(std::move(opts)),
      identity(std::move(id)),
      data_dir(std::move(dir)),
      state(std::move(settings)),
      chats(std::move(chats_dir)),
      transfers(options.held_offers),
      greetings(options.max_greetings, options.max_greetings_per_address),
      frame_memory(std::make_shared<FrameMemory>(kFrameMemory)),
      tcp_port(port),
      lock_file_(std::move(lock)),
      saver_(runtime_handle.executor(), state.mutex(), state.unguarded(), options.persist, *this),
      events_(kEventCapacity, kMaxHeldEventBytes, event_bytes) {
  web.with([&](WebSession& s) { s.limits = options.web_limits; });
}

void Node::publish(Event event) {
  if (options.published) {
    const SharedEvent shared(std::move(event));
    events_.send(shared);
    options.published(*shared);
    return;
  }
  // The line is written only for an event that someone receives.
  if (!events_.has_receivers()) return;
  events_.send(SharedEvent(std::move(event)));
}

EventReceiver Node::subscribe() { return events_.subscribe(); }

void Node::publish_entry(ChatEntry entry) { publish(Event::Entry{std::move(entry)}); }

void Node::publish_log(std::string message) { publish(Event::Log{std::move(message)}); }

void Node::add_startup_warning(std::string warning) {
  startup_warnings_.push_back(warning);
  publish_log(std::move(warning));
}

void Node::add_data_folder_notice(std::string notice) {
  data_folder_notices_.push_back(notice);
  add_startup_warning(std::move(notice));
}

void Node::schedule_state_save() { saver_.schedule(shared_from_this()); }

bool Node::state_save_pending() const { return saver_.pending(); }

AbortHandle Node::spawn(asio::awaitable<void> task) {
  return tasks_.spawn(runtime, std::move(task));
}

void Node::publish_web_state(WebReceiveState now) { publish(Event::WebReceive{std::move(now)}); }

std::string Node::display_name() {
  return state.with([](const Settings& s) { return s.config.display_name; });
}

std::string Node::download_dir() {
  return state.with([](const Settings& s) { return s.config.download_dir; });
}

bool discovery_from_environment() {
  const char* value = std::getenv("WF_NO_DISCOVERY");
  return value == nullptr || std::string_view(value).empty() || std::string_view(value) == "0";
}

LocalInfo local_info(Node& node) {
  return node.state.with([&](const Settings& s) {
    LocalInfo info;
    info.id = node.identity.device_id;
    info.name = s.config.display_name;
    info.tech = s.config.technical_name;
    info.os = node.options.platform;
    info.ver = std::string(VERSION);
    info.port = node.tcp_port;
    info.dev = node.options.kind;
    return info;
  });
}

Config current_config(Node& node) {
  return node.state.with([](const Settings& s) { return s.config; });
}

asio::awaitable<void> stop_node(std::shared_ptr<Node> node) {
  node->shutdown.cancel();

  // Outgoing deliveries stop where they are; their job files stay for the
  // next start. The handles go too: a stopped node holds nothing that
  // needs the runtime it ran on, so it may outlive that runtime.
  node->transfers.stop_deliveries();

  // Every chat session gets a "bye"; the table is emptied, so each writer
  // ends once it has sent it.
  std::map<std::string, Session> sessions = node->devices.take_sessions();
  for (auto& [id, session] : sessions) {
    Frame bye = frame::Bye{};
    session.queue.send(std::move(bye));
  }
  sessions.clear();

  co_await stop_discovery(*node);

  // The last saves are done before the lock goes: no save of this node may
  // land in state.json or received.json once another node can own the
  // folder.
  if (node->options.persist) node->saver_.finish();
  if (Status saved = node->transfers.finished().finish(); !saved) {
    node->publish_log(std::string(kCouldNotSaveReceived) + saved.error().full_text());
  }
  node->lock_file_.with([&](std::optional<LockFile>& f) {
    if (f && node->options.lock_until_exit) std::move(*f).hold_until_exit();
    f.reset();
  });

  // Sessions end when their peers close after the "bye"; whatever has not
  // ended after the grace period (an unresponsive peer, a dial under way) is
  // aborted.
  const auto deadline = Clock::now() + kStopGrace;
  for (;;) {
    std::vector<TaskHandle<void>> tasks = node->tasks_.take();
    if (tasks.empty()) break;
    for (auto& task : tasks) {
      if (Clock::now() >= deadline) task.abort();
      auto joined = co_await race(task.join(), deadline);
      if (!joined.finished()) {
        task.abort();
        co_await task.join();
      }
    }
  }
}

}  // namespace wf
