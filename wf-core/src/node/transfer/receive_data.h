// The data phase of an accepted incoming transfer: for each file the
// sender's "begin", its raw data and its "done" with the SHA-256; the data
// goes into the file's partial file in the resume folder, is checked for
// size and digest, moved to its place in the download folder, logged in
// "done.log" and confirmed with "ok". Each file is fully synced before its
// move: small files received one after another are synced together, by one
// sync of the file system that holds them where there is one, and none of
// them is moved or confirmed when that sync fails. A "done" whose digest is
// not 64 hex digits ends the phase at once as a protocol error, before the
// digest is kept anywhere.
//
// This is the message loop; each of its other jobs has a module of its
// own: the partial file that the data is written into while it arrives
// (incoming_file.h: writing and hashing overlap with the network, the
// reader never waits for the disk or the digest of the bytes before, and
// only a transfer with one of the node's lanes holds the buffers for that,
// receive_lanes.h), the batches in which small files are finished and
// synced (sync_batches.h), and the move of each file into place under a
// name that replaces nothing (file_placer.h).
//
// A sender that sends nothing for the context's idle limit, between two
// messages or inside one, ends the phase as failed, not fatal ("the other
// side stopped responding"), with what arrived kept for a resume.
//
// A message of file data of no bytes writes nothing. Between a resumed
// file's "begin" and its first data, each is its sender's word that it is
// reading back the part this device holds (send.h), which for a large part
// takes longer than the idle limit: it counts toward the transfer's pace as
// a MiB of data would, up to the part's size in all (its offset, which this
// device has just found it holds), and resets the idle limit as any other
// message does, so that the transfer keeps its room, its claim and its
// connection meanwhile, and a sender that only says so keeps them no
// longer than sending the part again would. Anywhere else in a file, and
// beyond the part's worth, it counts for nothing and does not reset the
// idle limit: a sender that sends nothing else is silent.
//
// When this device cannot store what arrived (a full disk, say), the phase
// ends as failed, not fatal, and the sender is told with kStorageErrorCode:
// it tries again later, and the next attempt continues from the files
// received whole and the bytes kept, instead of receiving them again. So
// does a transfer whose claim on free space, once it moves again after a
// stall, finds the room gone to others (space_claims.h): its next bytes are
// not written; and one stopped because it did not move and its room in
// memory went to another device's offer (held_offers.h, kGaveWay).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "platform/files.h"
#include "secure/channel.h"
#include "transfer/file_placer.h"
#include "transfer/incoming_file.h"
#include "transfer/progress.h"
#include "transfer/receive_context.h"
#include "transfer/space_claims.h"

namespace wf {

struct ReceiveData {
  SecureReader& reader;
  SecureWriter& writer;
  const Offer& offer;
  const ReceiveContext& context;
  const TopNames& top_names;
  std::set<std::uint32_t>& done;  // grows by one index per confirmed file
  // Held open for the whole phase: every folder under the download folder
  // is reached from it without following a link.
  const platform::OpenFolder& download;
  const platform::OpenFolder& resume_folder;
  ProgressFn progress;
  CancellationToken token;
  // The transfer's claim on free space, shrunk as bytes arrive; null: none.
  std::shared_ptr<SpaceClaims::Claim> space;
  // Fired before `token` when the transfer's room went to another one.
  CancellationToken room_taken;
  // Fired before `token` when a later attempt of the same transfer takes
  // over (see below).
  CancellationToken taken_over;
};

// Why an attempt of a transfer ended when a later attempt of the same
// transfer took over on this device: the phase ends as failed, not fatal,
// keeping what arrived for the later attempt, and tells its sender nothing
// (it has moved on to the later attempt's connection); or as done, when
// every file was in place by then. A resumed file's reading back stops
// between two of its reads; a file that is being synced and moved is
// finished first.
inline constexpr std::string_view kTakenOver = "a later attempt of the same transfer took over";

// Runs the phase to its end: done (without saved paths: the caller fills
// them), canceled, or failed.
asio::awaitable<ReceiveOutcome> receive_file_data(ReceiveData in);

// Sends "error" {code "protocol", message} (a failure to send is ignored)
// and gives the fatal failure with the same message.
asio::awaitable<ReceiveOutcome> send_protocol_error(SecureWriter& writer, std::string message);
// The same with the code kStorageErrorCode, for a failure of this device's
// storage: the sender may try again later.
asio::awaitable<ReceiveOutcome> send_storage_error(SecureWriter& writer, std::string message);

}  // namespace wf
