#include "web/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/blocking_pool.h"
#include "filenames/received_name.h"
#include "filenames/reserved_names.h"
#include "filenames/sanitize.h"
#include "json/writer.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/ids_and_text.h"
#include "store/lower_case.h"
#include "transfer/file_writer.h"
#include "transfer/resume_folder.h"
#include "transfer/space_claims.h"
#include "util/utf8.h"
#include "web/body_reader.h"
#include "web/http_response.h"
#include "web/session.h"
#include "web/web_host.h"

namespace wf {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The file being received, in the upload's folder; that folder is private
// to the user, like the partial folder and the resume folders beside it,
// until the file is moved out of it.
const std::string kDataName = "data";

// The body is read straight into a ring of buffers (a read takes at most
// one buffer's room), which the blocking pool writes to the file in order
// while the next ones fill (transfer/file_writer.h). 2 MiB per running
// upload at most, and only as much as it fills.
constexpr std::size_t kBodyBuffer = 256 * 1024;
constexpr std::size_t kBodyBuffers = 8;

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

// The outcome that ends a body whose reading ended early.
Outcome read_ended(BodyReader::End end) {
  switch (end) {
    case BodyReader::End::Canceled: return Canceled{};
    case BodyReader::End::TimedOut: return Failed{std::string(kBrowserStopped)};
    case BodyReader::End::Lost: break;
  }
  return Failed{std::string(kConnectionLost)};
}

struct Upload {
  std::shared_ptr<WebHost> node;
  std::string id;
  std::uint64_t size = 0;
  std::string download_dir;
  // Held open from the start: the partial folder and the upload's folder in
  // it are reached from it without following a link.
  platform::OpenFolder download;
  std::string work_name;  // the upload's folder in the partial folder
  platform::OpenFolder work;
};

// Puts the body into `data`: first the bytes that came with the head, then
// as many bytes per read as have arrived and fit, never beyond the size.
asio::awaitable<std::optional<Outcome>> stream_body(asio::ip::tcp::socket& socket, const Upload& up,
                                                    FileWriter& data, std::string_view body_start,
                                                    const CancellationToken& token,
                                                    std::chrono::milliseconds read_timeout) {
  const std::string_view first =
      body_start.substr(0, std::min<std::uint64_t>(body_start.size(), up.size));
  if (Status st = co_await data.append(
          Bytes(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
      !st) {
    co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
  }
  std::uint64_t received = first.size();
  if (received > 0) record_upload_progress(up.node, up.id, received);

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  BodyReader reader(socket, strand, token, read_timeout);
  while (received < up.size) {
    // A full buffer goes to the pool before the next read.
    if (Status st = co_await data.reserve(1); !st) {
      co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
    }
    const std::span<std::uint8_t> room = data.room();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), up.size - received));
    auto got = co_await reader.read(std::span<char>(reinterpret_cast<char*>(room.data()), want));
    if (const auto* end = std::get_if<BodyReader::End>(&got)) co_return read_ended(*end);
    const std::size_t n = std::get<std::size_t>(got);
    data.took(n);
    received += n;
    record_upload_progress(up.node, up.id, received);
  }
  co_return std::nullopt;
}

// Streams the body into the partial data file and syncs it.
asio::awaitable<std::optional<Outcome>> receive_body(asio::ip::tcp::socket& socket, Upload& up,
                                                     std::string_view body_start,
                                                     const CancellationToken& token,
                                                     std::chrono::milliseconds read_timeout) {
  auto work = open_resume_folder(up.download, up.work_name, true);
  if (!work) co_return Outcome(Failed{error_with_context(kCantWriteFolder, work.error())});
  up.work = std::move(*work);
  auto fd =
      platform::open_no_follow_at(up.work.fd(), kDataName, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) co_return Outcome(Failed{error_with_context(kCantWriteFolder, fd.error())});
  auto file = std::make_shared<HashedFile>(platform::UniqueFd(*fd));
  FileWriter data(file, std::make_shared<FileBuffers>(kBodyBuffers, kBodyBuffer),
                  FileWriter::Digest::Skip);
  co_await data.start();
  if (auto ended = co_await stream_body(socket, up, data, body_start, token, read_timeout)) {
    (void)co_await data.settle();  // the queued writes end before the folder goes
    co_return ended;
  }
  // The page is told "Sent" only once the bytes are on the disk.
  Status st = co_await data.flush();
  if (st) st = co_await run_blocking([&] { return file->sync(); });
  if (!st) co_return Outcome(Failed{error_with_context(kCantWriteFile, st.error())});
  co_return std::nullopt;
}

// Moves the finished data into the download folder under a free name and
// makes the new name itself durable.
Outcome save_upload(const Upload& up, std::string_view safe_name, std::string_view user_agent) {
  const std::string kind = upload_device_kind(user_agent);
  return up.node->download_names().with([&](ClaimedPaths& claimed) -> Outcome {
    const std::string wanted = received_name(kind, today_string(), sanitize_file_name(safe_name));
    const std::string chosen =
        pick_free_name(up.download_dir, claimed, wanted, /*is_folder=*/false);
    const std::string target = join_path(up.download_dir, chosen);
    if (Status moved =
            platform::rename_no_replace_at(up.work.fd(), kDataName, up.download.fd(), chosen);
        !moved) {
      return Failed{"can't save the file: " + moved.error().full_text()};
    }
    (void)platform::full_sync(up.download.fd());
    return Saved{target};
  });
}

// Removes the upload's working folder, and the partial folder when nothing
// else is left in it.
void clean_up(const Upload& up) {
  if (auto partial = open_partial_folder(up.download, false)) {
    (void)platform::remove_tree_at(partial->fd(), up.work_name);
  }
  remove_partial_folder_if_empty(up.download);
}

asio::awaitable<void> answer(asio::ip::tcp::socket& socket, const Outcome& outcome,
                             std::chrono::milliseconds write_timeout) {
  if (const auto* saved = std::get_if<Saved>(&outcome)) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.field("saved", std::filesystem::path(saved->path).filename().string());
    w.end_object();
    co_await write_response(socket, "200 OK", "application/json", body, write_timeout);
  } else if (std::holds_alternative<Canceled>(outcome)) {
    co_await write_response(socket, "409 Conflict", kPlainText, kCanceledHere, write_timeout);
  } else {
    co_await write_response(socket, "500 Internal Server Error", kPlainText,
                            std::get<Failed>(outcome).text, write_timeout);
  }
}

void record_outcome(const Upload& up, const Outcome& outcome) {
  up.node->web_session().with([&](WebSession& s) {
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
  std::string_view name =
      it == values.end() ? std::string_view("file") : std::string_view(it->second);
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return sanitize_file_name(name);
}

asio::awaitable<void> handle_upload(asio::ip::tcp::socket& socket, RequestHead head,
                                    std::string_view query, std::shared_ptr<WebHost> node,
                                    CancellationToken stop, WebServerLimits limits) {
  const DrainLimits drain{limits.drain_time};
  const std::chrono::milliseconds write_timeout = limits.response_write_timeout;
  const std::string safe_name = upload_name_from_query(query);
  if (!head.content_length || head.chunked) {
    co_await reply_text_and_drain(socket, "411 Length Required",
                                  "The browser didn't say how big the file is.", write_timeout,
                                  drain);
    co_return;
  }
  Upload up;
  up.node = node;
  up.size = *head.content_length;
  up.download_dir = node->download_dir();
  Result<platform::OpenFolder> download = Error("not created");
  if (Status made = create_dir_all(up.download_dir, 0777); !made) {
    download = made.error();
  } else {
    download = platform::open_folder(up.download_dir);
  }
  if (!download) {
    co_await reply_text_and_drain(
        socket, "500 Internal Server Error",
        "Can't create the download folder: " + download.error().full_text(), write_timeout, drain);
    co_return;
  }
  up.download = std::move(*download);
  // The room incoming transfers still need counts as taken.
  if (!node->download_space().has_room(up.download_dir, up.size, kFreeSpaceMargin,
                                       known_free_space(up.download_dir))) {
    co_await reply_text_and_drain(socket, "507 Insufficient Storage",
                                  "Not enough free disk space on the receiving device.",
                                  write_timeout, drain);
    co_return;
  }

  up.id = new_random_id();
  up.work_name = "web-" + up.id;
  CancellationToken token = stop.child();
  const bool registered = node->web_session().with([&](WebSession& s) {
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
                                  write_timeout, drain);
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
  co_await answer(socket, *outcome, limits.response_write_timeout);
  node->web_session().with([&](WebSession& s) { stop_if_drained(node, s); });
}

}  // namespace wf
