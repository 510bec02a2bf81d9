// The data phase of an accepted incoming transfer: for each file the
// sender's "begin", its raw data and its "done" with the SHA-256; the data
// goes into the file's partial file in the resume folder, is checked for
// size and digest, moved to its place in the download folder, logged in
// "done.log" and confirmed with "ok". Each file is fully synced before its
// move: small files received one after another are synced together, by one
// sync of the file system that holds them where there is one, and none of
// them is moved or confirmed when that sync fails.
//
// Writing and hashing overlap with the network and with each other:
// received data collects in one buffer while the previous one is hashed
// and written on two threads of the blocking pool, so the reader never
// waits for the disk or the digest of the bytes before. Only a transfer with one of the node's
// lanes holds those buffers (receive_lanes.h); the others write each piece of data as it comes.
//
// A sender that sends nothing for the context's idle limit, between two
// messages or inside one, ends the phase as failed, not fatal ("the other
// side stopped responding"), with what arrived kept for a resume.
//
// When this device cannot store what arrived (a full disk, say), the phase
// ends as failed, not fatal, and the sender is told with kStorageErrorCode:
// it tries again later, and the next attempt continues from the files
// received whole and the bytes kept, instead of receiving them again.
//
// A received file never replaces a file that is already there: when its
// name is taken at the moment of the move, it gets the numbered form
// ("report__2.pdf"). Its folders are entered and created from the open
// download folder without following a link, and each move is noted in the
// resume folder before it is made (see MoveNote), so that a receiver
// stopped right after a move keeps that file as done.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "platform/files.h"
#include "secure/channel.h"
#include "transfer/progress.h"
#include "transfer/receive_context.h"

namespace wf {

// One write of received data to a partial file.
inline constexpr std::size_t kReceiveBuffer = 1024 * 1024;

// Offered top-level name to local name.
using TopNames = std::map<std::string, std::string, std::less<>>;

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
};

// Runs the phase to its end: done (without saved paths: the caller fills
// them), canceled, or failed.
asio::awaitable<ReceiveOutcome> receive_file_data(ReceiveData in);

// Sends "error" {code "protocol", message} (a failure to send is ignored)
// and gives the fatal failure with the same message.
asio::awaitable<ReceiveOutcome> send_protocol_error(SecureWriter& writer, std::string message);
// The same with the code kStorageErrorCode, for a failure of this device's
// storage: the sender may try again later.
asio::awaitable<ReceiveOutcome> send_storage_error(SecureWriter& writer, std::string message);

// Where an offered path goes under the download folder: the local name of
// its first component followed by its other components, each made safe
// ("." and ".." dropped, the rest through sanitize_file_name), joined by
// "/"; nothing when the first component is not an offered item.
std::optional<std::string> local_relative_path(std::string_view rel, const TopNames& top_names);

// A walk over the components of a path's text: the next usable component
// (not empty, ".", or ".."), already sanitized; nothing at the end.
struct ComponentWalk {
  std::string_view rest;
};
std::optional<std::string> next_safe_component(ComponentWalk& walk);

}  // namespace wf
