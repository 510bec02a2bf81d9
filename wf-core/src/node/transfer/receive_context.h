// What the receiving side of a transfer is given when an offer arrives, and
// what it hands back when it ends.
//
// The connection task builds one ReceiveContext per incoming transfer and
// turns the ReceiveOutcome into the transfer's final state. Plain values;
// the shared ReservedNames and ReceiveLanes are safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filenames/reserved_names.h"
#include "secure/frame.h"
#include "transfer/progress.h"
#include "transfer/receive_lanes.h"
#include "transfer/space_claims.h"

namespace wf {

struct ReceiveContext {
  std::string download_dir;  // from the settings when the offer arrived
  std::string sender_id;     // authenticated by the secure channel, not the greeting
  // A valid technical name (the greeting's, or sanitize_technical_name of
  // it): the first part of every received top-level name.
  std::string sender_tech;
  std::shared_ptr<ReservedNames> reserved_names;  // the node's set
  // The node's claims on free space: what accepted transfers still have to
  // write.
  std::shared_ptr<SpaceClaims> space;
  // The node's lanes; without them (null) every transfer holds full-size
  // buffers.
  std::shared_ptr<ReceiveLanes> lanes;
  // How long the data phase waits for the sender's next message; also the
  // window within which the transfer must move to keep its space claim
  // counted (space_claims.h).
  std::chrono::steady_clock::duration idle_limit = kTransferIdleLimit;
};

struct ReceiveOutcome {
  // The local paths of the top-level items, in offer order.
  struct Done {
    std::vector<std::string> saved_paths;
  };
  struct Rejected {
    std::string reason;
  };
  struct Canceled {
    std::string reason;
  };
  // Not `fatal`: the resume folder stays, so that the same transfer can
  // continue when the sender offers it again.
  struct Failed {
    bool fatal = false;
    std::string message;
  };
  std::variant<Done, Rejected, Canceled, Failed> v;
};

// The reason of a sender's "cancel" frame when it gave one (an empty text
// included), else "canceled by sender". Like every text of the sender that
// the transfer's row keeps, it is cut by bound_announced.
std::string sender_cancel_reason(const std::optional<std::string>& reason);
// The message of a sender's "error" frame, cut by bound_announced.
std::string sender_error_message(const frame::Error& error);

}  // namespace wf
