// One line from the service (`ServerMsg`): the answer to a request (a
// `Reply`, or an error text) under the request's number, an `Event`, a
// window command (`UiCommand`), the service's update status, or the count
// of events the client missed by falling behind.
//
// A line is read by trying six shapes in a fixed order on the parsed
// object: reply {"id","ok"}, error {"id","err"}, event {"event"}, window
// command {"ui"}, update {"update"}, missed {"missed"}. Each shape looks
// only at its own keys (each must occur once and read); the first shape
// that reads wins, so a line with "id", "ok" and "err" whose "ok" does not
// read is an error reply, and a line of another shape that also has
// "missed" reads as that shape. The missed shape came last, after the
// others: a client that knows only the first five drops its line as one
// that does not read. When no shape reads, the error is exactly "data did not match any
// variant of untagged enum ServerMsg". Writing is compact, one object per
// line. All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ipc/event.h"
#include "ipc/reply.h"
#include "ipc/update_status.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

// A command for a front end's window.
enum class UiCommand : std::uint8_t { Raise, ShowConnect, ShowReceive };
inline constexpr std::array<std::string_view, 3> kUiCommandNames = {"raise", "show_connect",
                                                                    "show_receive"};

// The name, or a one-member object whose key is the name and whose value is
// null or an empty object.
Result<UiCommand> ui_command_from_content(const json::Value& v);

struct ServerMsg {
  struct Reply {
    std::uint64_t id = 0;  // the request answered
    wf::Reply ok;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Error {
    std::uint64_t id = 0;  // the request that failed
    std::string err;       // its message
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Event {
    wf::Event event;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Ui {
    UiCommand ui = UiCommand::Raise;
    friend bool operator==(const Ui&, const Ui&) = default;
  };
  struct Update {
    UpdateStatus update;
    friend bool operator==(const Update&, const Update&) = default;
  };
  // The client fell so far behind the node's events that it lost `missed`
  // of them; the events after this line follow on from there. What it
  // knows of the node's state may be stale: it asks for it again.
  struct Missed {
    std::uint64_t missed = 0;
    friend bool operator==(const Missed&, const Missed&) = default;
  };

  // In the order in which a line is tried.
  using Kind = std::variant<Reply, Error, Event, Ui, Update, Missed>;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
  ServerMsg(K&& k) : kind(std::forward<K>(k)) {}

  Kind kind;

  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// Reads one line, trimmed by the caller: one JSON value (at most 127 levels
// deep), the first shape that reads it ("data did not match any variant of
// untagged enum ServerMsg", with no position, when none does), then nothing
// but white space ("trailing characters" otherwise). A syntax error gives
// the parser's message.
Result<ServerMsg> server_msg_from_json(std::string_view text);
// The reply shape alone: "id" and "ok", each once; other keys ignored.
Result<ServerMsg::Reply> reply_msg_from_content(const json::Value& v);
// The event shape alone: "event" once; other keys ignored.
Result<ServerMsg::Event> event_msg_from_content(const json::Value& v);

// Writers of whole lines: each appends one compact object and "\n" to `out`.
void append_reply_line(std::string& out, std::uint64_t id, const Reply& reply);
void append_error_line(std::string& out, std::uint64_t id, std::string_view err);
void append_event_line(std::string& out, const Event& event);
void append_ui_line(std::string& out, UiCommand command);
void append_update_line(std::string& out, const UpdateStatus& status);
void append_missed_line(std::string& out, std::uint64_t missed);
void append_server_line(std::string& out, const ServerMsg& msg);

// The line of a reply, made a piece at a time while the reply is taken
// apart: a history's entries are let go as they are written, so a long
// history is never held both as entries and as its whole line. The pieces
// joined are the line append_reply_line writes. Not movable: the writer
// refers to the piece.
class ReplyLinePieces {
 public:
  // A piece ends with the first entry that takes it past this size.
  static constexpr std::size_t kPieceBytes = 65536;

  ReplyLinePieces(std::uint64_t id, Reply&& reply);
  ReplyLinePieces(const ReplyLinePieces&) = delete;
  ReplyLinePieces& operator=(const ReplyLinePieces&) = delete;

  // The next piece; empty once the whole line is out. The text stays valid
  // until the next call.
  std::string_view next(std::size_t piece_bytes = kPieceBytes);
  // The bytes of the pieces made so far.
  std::size_t written() const { return written_; }

 private:
  void begin_history();
  void end_history();

  std::uint64_t id_;
  Reply reply_;
  std::size_t next_entry_ = 0;
  bool begun_ = false;
  bool finished_ = false;
  std::size_t written_ = 0;
  std::string piece_;
  json::Writer w_{piece_};
};

}  // namespace wf
