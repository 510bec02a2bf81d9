#include "message_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace wf::testing {

namespace {

// Where a stream stands in its wire messages.
struct Cursor {
  std::size_t header = 0;  // bytes of the current length read (0 to 2)
  std::uint8_t length[2] = {0, 0};
  std::size_t body = 0;  // bytes of the current message still to come

  // Takes the first of `n` bytes of `data` that belong to the current
  // message (a byte of its length, or its body up to its end); how many.
  // `ended`: the message ended with them.
  std::size_t take(const std::uint8_t* data, std::size_t n, bool& ended) {
    std::size_t taken = 1;
    if (header < 2) {
      length[header++] = data[0];
      if (header == 2) body = (std::size_t(length[0]) << 8) | length[1];
    } else {
      taken = std::min(body, n);
      body -= taken;
    }
    ended = header == 2 && body == 0;
    if (ended) header = 0;
    return taken;
  }
  void skip(const std::uint8_t* data, std::size_t n) {
    bool ended = false;
    for (std::size_t i = 0; i < n;) i += take(data + i, n - i, ended);
  }
  // The bytes that end the message under way, as far as they are known:
  // the rest of its length first. 0 between two messages.
  std::size_t to_end() const { return header == 0 ? 0 : header < 2 ? 2 - header : body; }
};

// One relayed connection: the dialler's socket, the listener's socket, and
// where each stream stands in its messages.
struct Link {
  platform::UniqueFd dialler;
  platform::UniqueFd listener;
  int pass = -1;             // messages of the listener still to pass; -1: all
  std::uint64_t budget = 0;  // bytes of the dialler still to pass
  Cursor from_dialler;
  Cursor from_listener;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = platform::retry_on_eintr([&] { return ::send(fd, data, n, MSG_NOSIGNAL); });
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Passes what the listener sent while its messages are to pass, and drops
// the rest. False when the dialler's side is gone.
bool from_listener(Link& link, const std::uint8_t* data, std::size_t n) {
  if (link.pass < 0) return write_all(link.dialler.get(), data, n);
  for (std::size_t i = 0; i < n;) {
    if (link.pass == 0) return true;
    bool ended = false;
    const std::size_t take = link.from_listener.take(data + i, n - i, ended);
    if (!write_all(link.dialler.get(), data + i, take)) return false;
    i += take;
    if (ended) --link.pass;
  }
  return true;
}

// Passes on what the listener has sent and the relay has not read yet, as
// a direct connection would have delivered it before the connection ended.
void drain_listener(Link& link, std::vector<std::uint8_t>& buffer) {
  while (link.listener.is_open()) {
    const ssize_t n = ::recv(link.listener.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0 || !from_listener(link, buffer.data(), static_cast<std::size_t>(n))) return;
  }
}

int connect_to(const std::string& ip, std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.is_open()) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  return fd.release();
}

}  // namespace

std::unique_ptr<MessageRelay> MessageRelay::start(const std::string& netns, std::uint16_t port,
                                                  const std::string& target_ip,
                                                  std::uint16_t target_port, std::string& why_not) {
  return launch(Ends{netns, false, "127.0.0.1", port, target_ip, target_port}, why_not);
}

std::unique_ptr<MessageRelay> MessageRelay::start_back(const std::string& netns,
                                                       const std::string& listen_ip,
                                                       std::uint16_t port,
                                                       std::uint16_t target_port,
                                                       std::string& why_not) {
  return launch(Ends{netns, true, listen_ip, port, "127.0.0.1", target_port}, why_not);
}

std::unique_ptr<MessageRelay> MessageRelay::start_here(std::uint16_t port,
                                                       std::uint16_t target_port,
                                                       std::string& why_not) {
  return launch(Ends{"", false, "127.0.0.1", port, "127.0.0.1", target_port}, why_not);
}

std::unique_ptr<MessageRelay> MessageRelay::launch(const Ends& ends, std::string& why_not) {
  std::unique_ptr<MessageRelay> relay(new MessageRelay());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    why_not = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  relay->wake_[0].reset(wake[0]);
  relay->wake_[1].reset(wake[1]);
  std::promise<std::string> ready;
  std::future<std::string> started = ready.get_future();
  relay->target_ip_ = ends.target_ip;
  relay->target_port_ = ends.target_port;
  relay->thread_ = std::thread([r = relay.get(), ends, ready = std::move(ready)]() mutable {
    // Only this thread changes namespace: each socket it makes belongs to
    // the one it is in at that moment. It starts in the test's own.
    const bool stays = ends.netns.empty();
    const std::string path = "/var/run/netns/" + ends.netns;
    const platform::UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const platform::UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stays && (!home.is_open() || !other.is_open())) {
      ready.set_value("cannot open the namespaces of the relay: " +
                      std::string(std::strerror(errno)));
      return;
    }
    if (!stays && ends.listen_inside && ::setns(other.get(), CLONE_NEWNET) != 0) {
      ready.set_value("cannot enter " + path + ": " + std::strerror(errno));
      return;
    }
    const platform::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int listener = owned.get();
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(ends.port);
    ::inet_pton(AF_INET, ends.listen_ip.c_str(), &at.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 16) != 0) {
      ready.set_value(std::string("cannot listen: ") + std::strerror(errno));
      return;
    }
    // The connections go out from the other side.
    if (!stays && ::setns(ends.listen_inside ? home.get() : other.get(), CLONE_NEWNET) != 0) {
      ready.set_value(std::string("cannot change namespace: ") + std::strerror(errno));
      return;
    }
    ready.set_value("");
    r->run(listener);
  });
  why_not = started.get();
  if (!why_not.empty()) return nullptr;
  return relay;
}

MessageRelay::~MessageRelay() {
  if (wake_[1].is_open()) {
    const char stop = 's';
    (void)::write(wake_[1].get(), &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void MessageRelay::cut_open_connections() {
  cuts_.fetch_add(1);
  // The relay may be waiting for its connections without a time limit.
  const char wake = 'c';
  (void)::write(wake_[1].get(), &wake, 1);
}

void MessageRelay::run(int listener) {
  std::vector<Link> links;
  std::vector<std::uint8_t> buffer(1 << 16);
  int released = released_.load();
  int cuts = cuts_.load();
  for (;;) {
    if (released != released_.load()) {
      released = released_.load();
      for (Link& l : links) l.budget = kUnlimited;
    }
    if (cuts != cuts_.load()) {
      cuts = cuts_.load();
      links.clear();  // each socket closed: the listener reads the end
    }
    std::vector<pollfd> fds = {{wake_[0].get(), POLLIN, 0}, {listener, POLLIN, 0}};
    bool stalled = false;
    for (const Link& l : links) {
      // A dialler out of budget is not read (a negative descriptor is
      // skipped); the release is looked for every few milliseconds.
      stalled = stalled || l.budget == 0;
      fds.push_back({l.budget == 0 ? -1 : l.dialler.get(), POLLIN, 0});
      // A closed listener side is left out (a negative descriptor).
      fds.push_back({l.listener.get(), POLLIN, 0});
    }
    const int ready =
        platform::retry_on_eintr([&] { return ::poll(fds.data(), fds.size(), stalled ? 10 : -1); });
    if (ready < 0) break;
    if (fds[0].revents != 0) {
      // A stop, or a cut to look at.
      char wake = 's';
      if (::read(wake_[0].get(), &wake, 1) != 1 || wake == 's') break;
      continue;
    }
    // Only the links polled above are looked at below; a new one waits for
    // the next round.
    const std::size_t polled = links.size();
    if (fds[1].revents & POLLIN) {
      platform::UniqueFd dialler(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (dialler.is_open()) {
        platform::UniqueFd target(connect_to(target_ip_, target_port_));
        if (target.is_open()) {
          Link link;
          link.dialler = std::move(dialler);
          link.listener = std::move(target);
          link.pass = hold_after_.load();
          link.budget = dialler_limit_.load();
          links.push_back(std::move(link));
        }
      }
    }
    std::vector<bool> ended(links.size(), false);
    for (std::size_t i = 0; i < polled; ++i) {
      Link& l = links[i];
      // The listener's side first: what it said before a failure on the
      // other side still reaches the dialler.
      for (int side = 1; side >= 0; --side) {
        const pollfd& p = fds[2 + 2 * i + side];
        if (p.revents == 0) continue;
        const std::size_t want =
            side == 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), l.budget))
                      : buffer.size();
        const ssize_t n = ::recv(p.fd, buffer.data(), want, 0);
        if (n <= 0 && side == 1 && l.pass >= 0) {
          // Holding: the dialler is not told.
          l.listener.reset();
          continue;
        }
        if (n <= 0) {
          ended[i] = true;
          break;
        }
        const auto size = static_cast<std::size_t>(n);
        if (side == 0 && l.budget != kUnlimited) {
          // A budget spent inside a message lasts to its end.
          l.from_dialler.skip(buffer.data(), size);
          l.budget -= size;
          if (l.budget == 0) l.budget = l.from_dialler.to_end();
        }
        if (side == 1) {
          if (!from_listener(l, buffer.data(), size)) {
            ended[i] = true;
            break;
          }
        } else if (l.listener.is_open() && !write_all(l.listener.get(), buffer.data(), size)) {
          // The listener has gone, as its end may show first on a crowded
          // machine: after the poll that found the dialler's data. What it
          // said before it went still reaches the dialler; a connection
          // that holds back messages then stays open toward the dialler,
          // and any other one ends.
          drain_listener(l, buffer);
          if (l.pass < 0) {
            ended[i] = true;
            break;
          }
          l.listener.reset();
        }
        // What the dialler sends once the listener has gone is dropped.
      }
    }
    for (std::size_t i = links.size(); i-- > 0;) {
      if (!ended[i]) continue;
      links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace wf::testing
