#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <limits>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/blocking_pool.h"
#include "filenames/received_name.h"
#include "filenames/reserved_names.h"
#include "filenames/sanitize.h"
#include "json/writer.h"
#include "node/node.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/helpers.h"
#include "store/lower_case.h"
#include "transfer/resume_folder.h"
#include "util/utf8.h"
#include "web/http_response.h"
#include "web/session.h"

namespace wf {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The upload's folder is private to the user, like the partial folder and
// the resume folders beside it, until the file is moved out of it.
constexpr mode_t kWorkFolderMode = 0700;

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Room left on the volume beyond the file itself.
constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDeviceKinds = {{
    {"iphone", "iphone"},
    {"ipad", "ipad"},
    {"android", "android"},
    {"windows", "windows"},
    {"cros", "chromebook"},
    {"macintosh", "mac"},
    {"linux", "linux"},
}};

struct Saved {
  std::string path;
};
struct Canceled {};
struct Failed {
  std::string text;
};
using Outcome = std::variant<Saved, Canceled, Failed>;

// An open partial data file with a write buffer in front of it; the writes
// run on the blocking pool. Closes the file when destroyed.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  asio::awaitable<Status> write(std::string_view data) {
    buffer_.append(data);
    if (buffer_.size() >= kWriteBuffer) co_return co_await flush();
    co_return Status();
  }

  // Writes what is buffered and syncs the file to the disk itself.
  asio::awaitable<Status> flush_and_sync() {
    WF_CO_TRY(co_await flush());
    co_return co_await run_blocking([this] { return platform::full_sync(fd_); });
  }

 private:
  asio::awaitable<Status> flush() {
    Status written = co_await run_blocking([this] { return write_all(fd_, buffer_); });
    buffer_.clear();
    co_return written;
  }

  int fd_;
  std::string buffer_;
};

// One read of the body: bytes, or the outcome that ends the upload.
asio::awaitable<std::variant<std::size_t, Outcome>> read_body(asio::ip::tcp::socket& socket,
                                                              std::span<char> into,
                                                              const CancellationToken& token,
                                                              std::chrono::milliseconds timeout) {
  auto read = [&]() -> asio::awaitable<std::size_t> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(into.data(), into.size()), kAsTuple);
    co_return ec ? 0 : n;
  };
  auto raced = co_await race(read(), token, Clock::now() + timeout);
  if (raced.cancelled()) co_return Outcome(Canceled{});
  if (raced.timed_out()) co_return Outcome(Failed{std::string(kBrowserStopped)});
  if (raced.value() == 0) co_return Outcome(Failed{std::string(kConnectionLost)});
  co_return raced.value();
}

struct Upload {
  std::shared_ptr<Node> node;
  std::string id;
  std::uint64_t size = 0;
  std::string download_dir;
  std::string work_dir;  // the upload's folder in the partial folder
};

// Streams the body into the partial data file and syncs it.
asio::awaitable<std::optional<Outcome>> receive_body(asio::ip::tcp::socket& socket,
                                                     const Upload& up, std::string_view body_start,
                                                     const CancellationToken& token,
                                                     std::chrono::milliseconds read_timeout) {
  const std::string data_path = join_path(up.work_dir, "data");
  if (auto partial = ensure_partial_dir(up.download_dir); !partial) {
    co_return Outcome(Failed{error_with_context(kCantWriteFolder, partial.error())});
  }
  if (Status made = create_dir_all(up.work_dir, kWorkFolderMode); !made) {
    co_return Outcome(Failed{error_with_context(kCantWriteFolder, made.error())});
  }
  auto fd = platform::open_no_follow(data_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) co_return Outcome(Failed{error_with_context(kCantWriteFolder, fd.error())});
  BufferedFile file(*fd);

  const std::string_view first = body_start.substr(0, std::min<std::uint64_t>(body_start.size(), up.size));
  if (Status st = co_await file.write(first); !st) {
    co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
  }
  std::uint64_t received = first.size();
  if (received > 0) record_upload_progress(up.node, up.id, received);

  std::vector<char> chunk(kReadBuffer);
  while (received < up.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, up.size - received));
    auto got = co_await read_body(socket, std::span<char>(chunk.data(), want), token, read_timeout);
    if (auto* end = std::get_if<Outcome>(&got)) co_return std::move(*end);
    const std::size_t n = std::get<std::size_t>(got);
    if (Status st = co_await file.write(std::string_view(chunk.data(), n)); !st) {
      co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
    }
    received += n;
    record_upload_progress(up.node, up.id, received);
  }
  // The page is told "Sent" only once the bytes are on the disk.
  if (Status st = co_await file.flush_and_sync(); !st) {
    co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
  }
  co_return std::nullopt;
}

// Moves the finished data into the download folder under a free name and
// makes the new name itself durable.
Outcome save_upload(const Upload& up, std::string_view safe_name, std::string_view user_agent) {
  const std::string kind = upload_device_kind(user_agent);
  const std::string from = join_path(up.work_dir, "data");
  return up.node->reserved_names.with([&](ClaimedPaths& claimed) -> Outcome {
    const std::string wanted = received_name(kind, today_string(), sanitize_file_name(safe_name));
    const std::string chosen = pick_free_name(up.download_dir, claimed, wanted, /*is_folder=*/false);
    const std::string target = join_path(up.download_dir, chosen);
    if (Status moved = platform::rename_no_replace(from, target); !moved) {
      return Failed{"can't save the file: " + moved.error().full_text()};
    }
    if (auto dir = open_file(up.download_dir, O_RDONLY | O_DIRECTORY)) {
      (void)platform::full_sync(*dir);
      ::close(*dir);
    }
    return Saved{target};
  });
}

// Removes the upload's working folder, and the partial folder when nothing
// else is left in it.
void clean_up(const Upload& up) {
  std::error_code ignored;
  std::filesystem::remove_all(up.work_dir, ignored);
  ::rmdir(partial_dir(up.download_dir).c_str());
}

asio::awaitable<void> answer(asio::ip::tcp::socket& socket, const Outcome& outcome) {
  if (const auto* saved = std::get_if<Saved>(&outcome)) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.field("saved", std::filesystem::path(saved->path).filename().string());
    w.end_object();
    co_await write_response(socket, "200 OK", "application/json", body);
  } else if (std::holds_alternative<Canceled>(outcome)) {
    co_await write_response(socket, "409 Conflict", kPlainText, kCanceledHere);
  } else {
    co_await write_response(socket, "500 Internal Server Error", kPlainText,
                            std::get<Failed>(outcome).text);
  }
}

void record_outcome(const Upload& up, const Outcome& outcome) {
  up.node->web.with([&](WebSession& s) {
    s.running_uploads.erase(up.id);
    for (WebUpload& entry : s.state.uploads) {
      if (entry.id != up.id) continue;
      if (const auto* saved = std::get_if<Saved>(&outcome)) {
        entry.state = UploadState::Done;
        entry.received = up.size;
        entry.path = utf8_lossy(saved->path);
      } else if (std::holds_alternative<Canceled>(outcome)) {
        entry.state = UploadState::Canceled;
      } else {
        entry.state = UploadState::Failed;
        entry.error = std::get<Failed>(outcome).text;
      }
      break;
    }
  });
  emit_web_snapshot(*up.node);
}

}  // namespace

std::string upload_device_kind(std::string_view user_agent) {
  const std::string agent = ascii_lower(user_agent);
  for (const auto& [part, word] : kDeviceKinds) {
    if (agent.find(part) != std::string::npos) return "web_" + std::string(word);
  }
  return "web";
}

std::string upload_name_from_query(std::string_view query) {
  const auto values = query_values(query);
  const auto it = values.find("name");
  std::string_view name = it == values.end() ? std::string_view("file") : std::string_view(it->second);
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return sanitize_file_name(name);
}

asio::awaitable<void> handle_upload(asio::ip::tcp::socket& socket, RequestHead head,
                                    std::string_view query, std::shared_ptr<Node> node,
                                    CancellationToken stop, WebServerLimits limits) {
  const DrainLimits drain{limits.drain_time};
  const std::string safe_name = upload_name_from_query(query);
  if (!head.content_length || head.chunked) {
    co_await reply_text_and_drain(socket, "411 Length Required",
                                  "The browser didn't say how big the file is.", drain);
    co_return;
  }
  Upload up;
  up.node = node;
  up.size = *head.content_length;
  up.download_dir = current_config(*node).download_dir;
  if (Status made = create_dir_all(up.download_dir, 0777); !made) {
    co_await reply_text_and_drain(socket, "500 Internal Server Error",
                                  "Can't create the download folder: " + made.error().full_text(),
                                  drain);
    co_return;
  }
  // The room incoming transfers still need counts as taken.
  if (!node->space_claims.has_room(up.download_dir, up.size, kFreeSpaceMargin,
                                   known_free_space(up.download_dir))) {
    co_await reply_text_and_drain(socket, "507 Insufficient Storage",
                                  "Not enough free disk space on the receiving device.", drain);
    co_return;
  }

  up.id = new_random_id();
  up.work_dir = join_path(partial_dir(up.download_dir), "web-" + up.id);
  CancellationToken token = stop.child();
  const bool registered = node->web.with([&](WebSession& s) {
    if (!s.stop_token) return false;
    s.running_uploads.insert_or_assign(up.id, token);
    WebUpload entry;
    entry.id = up.id;
    entry.name = safe_name;
    entry.size = up.size;
    entry.from = head.peer.address().to_string();
    append_upload(s, std::move(entry));
    return true;
  });
  if (!registered) {
    co_await reply_text_and_drain(socket, "503 Service Unavailable", "Receiving has stopped.",
                                  drain);
    co_return;
  }
  emit_web_snapshot(*node);

  if (head.expect_continue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)co_await asio::async_write(socket, asio::buffer(kContinue), kAsTuple);
  }

  std::optional<Outcome> outcome =
      co_await receive_body(socket, up, head.body_start, token, limits.body_read_timeout);
  if (!outcome) outcome = save_upload(up, safe_name, head.user_agent);
  clean_up(up);
  // The outcome is recorded before the browser hears it, so that what the
  // page shows and what front ends see agree; a drained stop waits for the
  // answer to be written.
  record_outcome(up, *outcome);
  co_await answer(socket, *outcome);
  node->web.with([&](WebSession& s) { stop_if_drained(node, s); });
}

}  // namespace wf
