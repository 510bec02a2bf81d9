#include "transfer/answer_offer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <variant>
#include <vector>

#include "async/race.h"
#include "async/task.h"
#include "filenames/received_name.h"
#include "filenames/reserved_names.h"
#include "filenames/sanitize.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "transfer/receive_data.h"
#include "transfer/resume_folder.h"
#include "transfer/space_claims.h"
#include "util/utf8.h"

namespace wf {

namespace {

ReceiveOutcome failed(bool fatal, std::string message) {
  return ReceiveOutcome{ReceiveOutcome::Failed{fatal, std::move(message)}};
}

// What the offer continues of an earlier attempt.
struct ResumeState {
  // A matching record: the transfer is resumable. Without its files, which
  // are the offer's: a record of many paths is not held twice.
  std::optional<PartialMeta> record;
  std::vector<std::string> top_names;  // local names from the record, in offer order
  // Folder items whose local name is no longer a real folder (a link put
  // there after the interruption, say): they get new names and their files
  // come again, so nothing is written through what stands there now.
  std::vector<std::size_t> renamed;
  std::set<std::uint32_t> done;
  std::vector<ResumePoint> points;
  std::uint64_t bytes_present = 0;
};

bool is_real_folder_at(const platform::OpenFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(const platform::OpenFolder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Marks the folder items that cannot be continued under their names, and
// takes their files out of the done set.
void rename_lost_folders(const platform::OpenFolder& download, const IncomingTransfer& in,
                         ResumeState& state) {
  TopNames lost;
  for (std::size_t i = 0; i < in.offer.tops.size(); ++i) {
    const std::string& local = state.top_names[i];
    if (!in.offer.tops[i].dir || !exists_at(download, local) ||
        is_real_folder_at(download, local)) {
      continue;
    }
    state.renamed.push_back(i);
    lost.emplace(in.offer.tops[i].name, local);
  }
  if (lost.empty()) return;
  for (std::uint32_t i = 0; i < in.offer.files.size(); ++i) {
    if (local_relative_path(in.offer.files[i].rel, lost)) state.done.erase(i);
  }
}

ResumeState check_resume(const std::string& folder_name, const IncomingTransfer& in) {
  ResumeState state;
  // A missing download folder or partial folder holds nothing to resume;
  // neither does one that belongs to someone else, and nothing in it is
  // touched.
  auto download = platform::open_folder(in.context.download_dir);
  if (!download) return state;
  auto partial = open_partial_folder(*download, false);
  if (!partial) return state;
  auto folder = open_private_folder(*partial, folder_name, false);
  // Compared with the offer as it is read: a record of many paths is held
  // neither whole nor beside the offer.
  std::optional<PartialMeta> record;
  if (folder) record = read_record_of_offer(*folder, in.context.sender_id, in.offer);
  std::optional<std::vector<std::string>> names;
  if (record) names = resumed_top_names(*record, in.offer);
  // A record naming no local place for an offered item cannot be
  // continued: the transfer starts from nothing, like one without a record.
  if (!names) {
    (void)platform::remove_tree_at(partial->fd(), folder_name);
    return state;
  }
  state.record = std::move(record);
  state.top_names = std::move(*names);
  state.done = read_done_log(*folder, in.offer.files.size());
  take_noted_moves(*folder, *download, in.offer, state.done);
  rename_lost_folders(*download, in, state);
  for (std::uint32_t i = 0; i < in.offer.files.size(); ++i) {
    const std::uint64_t size = in.offer.files[i].size;
    if (state.done.count(i) != 0) {
      state.bytes_present += size;
      continue;
    }
    const std::uint64_t offset = std::min(size, partial_file_length(*folder, i));
    if (offset > 0) {
      state.points.push_back(ResumePoint{i, offset});
      state.bytes_present += offset;
    }
  }
  return state;
}

// What the offer still needs written: the bytes this device already holds
// of it (files received whole, the kept parts of others) are on the volume
// and not counted again; a new transfer's record is, beside its files (an
// offer of many long paths and a few bytes has a record of megabytes). The
// record stays until the transfer ends, and so does what is claimed for
// it.
std::uint64_t still_needed(const IncomingTransfer& in, const ResumeState& resume) {
  const std::uint64_t total = in.offer.total;
  const std::uint64_t files = total > resume.bytes_present ? total - resume.bytes_present : 0;
  if (resume.record) return files;
  const std::uint64_t record = partial_meta_bound(in.offer, in.context.sender_id);
  return saturating_add(files, record);
}

// Free space below what the offer still needs, what the transfers accepted
// before it hold (space_claims.h), and the margin.
bool too_little_space(const IncomingTransfer& in, std::uint64_t needed) {
  const std::string& dir = in.context.download_dir;
  return !in.context.space->has_room(dir, needed, kFreeSpaceMargin, known_free_space(dir),
                                     SpaceClaims::Clock::now(), in.context.sender_id);
}

// Once the offer is accepted: the same check, and the room it needs claimed
// for the sender until the transfer ends; the data phase shrinks the claim
// as bytes arrive. The claim counts for one idle limit at a time, renewed
// as long as the transfer keeps moving (space_claims.h). Nothing when the
// room went to other transfers meanwhile.
std::shared_ptr<SpaceClaims::Claim> claim_space(const IncomingTransfer& in, std::uint64_t needed) {
  const std::string& dir = in.context.download_dir;
  return in.context.space->claim(dir, needed, kFreeSpaceMargin, known_free_space(dir),
                                 in.context.idle_limit, SpaceClaims::Clock::now(),
                                 in.context.sender_id);
}

// ---- the wait for consent ----

// The consent step runs as a task of its own so that the sender's messages
// and the transfer's token are watched while it waits; it reports through
// the slot and then fires `decided`.
struct ConsentSlot {
  std::optional<ConsentAnswer> answer;  // written before `decided` fires
};

asio::awaitable<void> run_consent(AskConsent ask, std::shared_ptr<ConsentSlot> slot,
                                  CancellationToken decided) {
  ConsentAnswer answer = co_await ask();
  slot->answer = std::move(answer);
  decided.cancel();
}

class ConsentTask {
 public:
  explicit ConsentTask(TaskHandle<void> task) : task_(std::move(task)) {}
  ConsentTask(const ConsentTask&) = delete;
  ConsentTask& operator=(const ConsentTask&) = delete;
  ~ConsentTask() { task_.abort(); }

 private:
  TaskHandle<void> task_;
};

// How the wait for consent ended: go on (an answer), or the transfer's end.
using Waited = std::variant<ConsentAnswer, ReceiveOutcome>;

asio::awaitable<Waited> wait_for_consent(RuntimeHandle runtime, IncomingTransfer& in) {
  auto slot = std::make_shared<ConsentSlot>();
  CancellationToken decided = in.token.child();
  ConsentTask consent(runtime.spawn(run_consent(in.ask, slot, decided)));

  auto heard = co_await race(read_message(in.reader), decided);
  if (!heard.finished()) {
    // A later attempt that takes over asks the user itself; this one's
    // sender has moved on to it.
    if (in.taken_over.is_cancelled()) co_return failed(false, std::string(kTakenOver));
    if (slot->answer) co_return std::move(*slot->answer);
    co_return ConsentAnswer(std::string("declined"));  // the token fired
  }
  Result<ChannelMessage>& message = heard.value();
  if (!message || std::holds_alternative<Closed>(*message)) {
    co_return failed(true, "the sender went away");
  }
  if (auto* frame = std::get_if<Frame>(&*message)) {
    if (auto* cancel = std::get_if<frame::Cancel>(frame)) {
      co_return ReceiveOutcome{ReceiveOutcome::Canceled{sender_cancel_reason(cancel->reason)}};
    }
  }
  co_return co_await send_protocol_error(in.writer, "unexpected message before accept");
}

asio::awaitable<ReceiveOutcome> reject(IncomingTransfer& in, std::string reason) {
  Frame frame = frame::Reject{in.offer.tid, reason};
  (void)co_await send_frame(in.writer, std::move(frame));
  in.writer.shutdown_send();
  co_return ReceiveOutcome{ReceiveOutcome::Rejected{std::move(reason)}};
}

// Too little room for the offer. A new transfer is refused. One whose
// resume folder this device holds is not ended for good: it is told as a
// failure of this device's storage, so that its sender keeps it and tries
// again later, and it stays interrupted here with its folder, to go on
// from what arrived once there is room.
asio::awaitable<ReceiveOutcome> no_room(IncomingTransfer& in, bool resumable) {
  if (!resumable) co_return co_await reject(in, std::string(kNoRoomReason));
  (void)co_await send_storage_error(in.writer, std::string(kNoRoomReason));
  in.writer.shutdown_send();
  co_return failed(false, std::string(kNoRoomReason));
}

// ---- accepting ----

// Claims a free local name for each of the top-level `items`, in one pass
// under the lock of the node's reserved names.
void claim_local_names(const IncomingTransfer& in, const std::vector<std::size_t>& items,
                       std::vector<std::string>& names) {
  const std::string date = today_string();
  const std::string& dir = in.context.download_dir;
  in.context.reserved_names->with([&](ClaimedPaths& claimed) {
    for (std::size_t i : items) {
      const OfferTop& top = in.offer.tops[i];
      const std::string base =
          received_name(in.context.sender_tech, date, sanitize_file_name(top.name));
      std::string name = pick_free_name(dir, claimed, base, top.dir);
      claimed.claim(dir + "/" + name);
      names[i] = std::move(name);
    }
  });
}

// The resume folder with its record (new transfers, and resumed ones whose
// items were renamed) and every folder of the offer, created before
// "accept" goes out. Every folder is reached from the download folder
// without following a link.
Result<platform::OpenFolder> prepare_folders(const IncomingTransfer& in, const ResumeState& resume,
                                             const TopNames& top_names,
                                             const platform::OpenFolder& download,
                                             const std::string& folder_name) {
  WF_TRY_ASSIGN(platform::OpenFolder folder, open_resume_folder(download, folder_name, true));
  if (!resume.record || !resume.renamed.empty()) {
    // Its files are the offer's, written from the offer.
    PartialMeta meta;
    if (resume.record) {
      // The files of renamed items are no longer done: done.log first, so
      // that a stop in between leaves them to come again.
      WF_TRY(write_done_log(folder, resume.done));
      meta = *resume.record;
      meta.tops.clear();
    } else {
      meta.tid = in.offer.tid;
      meta.sender_id = in.context.sender_id;
      meta.created = now_millis();
    }
    for (const auto& [offered, local] : top_names) meta.tops.emplace_back(offered, local);
    WF_TRY(write_partial_meta(folder, meta, in.offer));
  }
  for (const OfferTop& top : in.offer.tops) {
    if (top.dir)
      WF_TRY(platform::open_folder_beneath(download, top_names.find(top.name)->second, 0777));
  }
  for (const std::string& entry : in.offer.dirs) {
    if (std::optional<std::string> path = local_relative_path(entry, top_names)) {
      WF_TRY(platform::open_folder_beneath(download, *path, 0777));
    }
  }
  return folder;
}

// Releases the transfer's claims on its local names when it leaves scope.
class NameClaims {
 public:
  NameClaims(ReservedNames& names, std::vector<std::string> paths)
      : names_(names), paths_(std::move(paths)) {}
  NameClaims(const NameClaims&) = delete;
  NameClaims& operator=(const NameClaims&) = delete;
  ~NameClaims() { release_names(names_, paths_); }

 private:
  ReservedNames& names_;
  std::vector<std::string> paths_;
};

asio::awaitable<ReceiveOutcome> accept(IncomingTransfer& in, ResumeState resume,
                                       const std::string& folder_name,
                                       const platform::OpenFolder& download,
                                       std::shared_ptr<SpaceClaims::Claim> space) {
  const std::string& dir = in.context.download_dir;
  std::vector<std::string> names = resume.top_names;
  if (!resume.record) {
    names.resize(in.offer.tops.size());
    std::vector<std::size_t> all(in.offer.tops.size());
    std::iota(all.begin(), all.end(), std::size_t(0));
    claim_local_names(in, all, names);
  } else {
    claim_local_names(in, resume.renamed, names);
  }
  TopNames top_names;
  std::vector<std::string> top_paths;
  for (std::size_t i = 0; i < in.offer.tops.size(); ++i) {
    top_names.emplace(in.offer.tops[i].name, names[i]);
    top_paths.push_back(dir + "/" + names[i]);
  }
  NameClaims claims(*in.context.reserved_names, top_paths);

  Result<platform::OpenFolder> folder =
      prepare_folders(in, resume, top_names, download, folder_name);
  if (!folder) {
    co_return co_await send_protocol_error(
        in.writer, "cannot prepare the download folder: " + folder.error().full_text());
  }

  Frame accept_frame =
      frame::Accept{in.offer.tid, resume.points,
                    std::vector<std::uint32_t>(resume.done.begin(), resume.done.end())};
  if (Status sent = co_await send_frame(in.writer, std::move(accept_frame)); !sent) {
    co_return failed(false, sent.error().full_text());
  }

  std::vector<std::string> saved;
  for (const std::string& p : top_paths) saved.push_back(utf8_lossy(p));
  in.progress(progress::SavedPaths{saved});
  in.progress(
      progress::Resumed{static_cast<std::uint32_t>(resume.done.size()), resume.bytes_present});
  in.progress(progress::SetState{TransferState::Active});

  // A named local: g++ 12 destroys a braced temporary inside a co_await
  // expression twice.
  ReceiveData data{in.reader,        in.writer,     in.offer,     in.context,  top_names,
                   resume.done,      download,      *folder,      in.progress, in.token,
                   std::move(space), in.room_taken, in.taken_over};
  ReceiveOutcome outcome = co_await receive_file_data(std::move(data));

  if (auto* done = std::get_if<ReceiveOutcome::Done>(&outcome.v)) {
    done->saved_paths = saved;
    if (in.finished) in.finished();
  }
  const auto* failure = std::get_if<ReceiveOutcome::Failed>(&outcome.v);
  if (failure == nullptr || failure->fatal) {
    if (auto partial = open_partial_folder(download, false)) {
      (void)platform::remove_tree_at(partial->fd(), folder_name);
    }
  }
  if (failure == nullptr) {
    remove_partial_folder_if_empty(download);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<ReceiveOutcome> receive_transfer(RuntimeHandle runtime, IncomingTransfer in) {
  const std::string& dir = in.context.download_dir;
  const std::string folder_name = resume_folder_name(in.context.sender_id, in.offer.tid);
  ResumeState resume = check_resume(folder_name, in);

  Result<platform::OpenFolder> download = Error("not created");
  if (Status made = create_dir_all(dir, 0777); !made) {
    download = made.error();
  } else {
    download = platform::open_folder(dir);
  }
  if (!download) {
    co_return co_await send_storage_error(
        in.writer, "cannot create the download folder: " + download.error().full_text());
  }
  const bool resumable = resume.record.has_value();
  const std::uint64_t needed = still_needed(in, resume);
  if (too_little_space(in, needed)) co_return co_await no_room(in, resumable);
  if (!resumable) {
    Waited waited = co_await wait_for_consent(runtime, in);
    if (auto* ended = std::get_if<ReceiveOutcome>(&waited)) co_return std::move(*ended);
    if (ConsentAnswer& answer = std::get<ConsentAnswer>(waited)) {
      co_return co_await reject(in, std::move(*answer));
    }
  }
  std::shared_ptr<SpaceClaims::Claim> claimed = claim_space(in, needed);
  if (!claimed) co_return co_await no_room(in, resumable);
  co_return co_await accept(in, std::move(resume), folder_name, *download, std::move(claimed));
}

}  // namespace wf
