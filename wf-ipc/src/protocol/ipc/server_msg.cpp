/*
 * Reads and writes the lines a service sends to its clients. Reading parses a line once, then
 * offers the same value to six shape readers until one accepts it; they share read_shape, which
 * checks the keys and passes each member to a small callback. Writing goes through append_line,
 * which frames the members as one object and ends the line. ReplyLinePieces writes the same line
 * as append_reply_line, but over several calls, so a change to the layout of a history reply has
 * to be made in both places.
 */
#include "ipc/server_msg.h"

#include <vector>

#include "ipc/service_line.h"
#include "json/record.h"

namespace wf {

namespace {

using json::FieldSpec;
using json::RecordSpec;
using json::Value;

// The position of a key in these lists is the index that read_shape gives its callback. "id" has
// to stay first in the reply and error lists, because their callbacks take index 0 for the number.
constexpr FieldSpec kReplyShape[] = {{"id"}, {"ok"}};
constexpr FieldSpec kErrorShape[] = {{"id"}, {"err"}};
constexpr FieldSpec kEventShape[] = {{"event"}};
constexpr FieldSpec kUiShape[] = {{"ui"}};
constexpr FieldSpec kUpdateShape[] = {{"update"}};
constexpr FieldSpec kMissedShape[] = {{"missed"}};

// A shape is an object with its own keys; no shape accepts an array.
template <class K, class F>
Result<K> read_shape(const Value& v, std::string_view expecting, std::span<const FieldSpec> keys,
                     F&& read) {
  // Checked before any member is read, so an array is refused here even where its items would suit
  // the shape.
  if (!v.is_object()) return json::invalid_type(v, expecting);
  K shape;
  // The callback fills `shape` member by member. The first failure leaves the function through
  // WF_TRY, and the half-filled shape is dropped with it.
  WF_TRY(json::read_record_members(
      v.as_object(), RecordSpec{expecting, keys},
      [&](std::size_t i, const Value& f) -> Status { return read(shape, i, f); }));
  return shape;
}

// Index 0 is "id" and 1 is "err", as in kErrorShape. An "ok" beside them is an unknown key here
// and does not stop the read.
Result<ServerMsg::Error> error_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Error>(v, "struct variant ServerMsg::Error", kErrorShape,
                                      [](ServerMsg::Error& m, std::size_t i, const Value& f) {
                                        return i == 0 ? json::assign(json::read_u64(f), m.id)
                                                      : json::assign(json::read_string(f), m.err);
                                      });
}

Result<ServerMsg::Ui> ui_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Ui>(v, "struct variant ServerMsg::Ui", kUiShape,
                                   [](ServerMsg::Ui& m, std::size_t, const Value& f) {
                                     return json::assign(ui_command_from_content(f), m.ui);
                                   });
}

Result<ServerMsg::Update> update_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Update>(v, "struct variant ServerMsg::Update", kUpdateShape,
                                       [](ServerMsg::Update& m, std::size_t, const Value& f) {
                                         return json::assign(update_status_from_content(f),
                                                             m.update);
                                       });
}

Result<ServerMsg::Missed> missed_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Missed>(v, "struct variant ServerMsg::Missed", kMissedShape,
                                       [](ServerMsg::Missed& m, std::size_t, const Value& f) {
                                         return json::assign(json::read_u64(f), m.missed);
                                       });
}

// Tries one shape; true when it read, with the message in `out`.
template <class K>
bool try_shape(Result<K> r, std::optional<ServerMsg>& out) {
  // On failure `out` is left as it was, so the next shape can be tried with the same variable.
  if (!r) return false;
  out.emplace(std::move(r).value());
  return true;
}

// The enumerators index the table directly, so UiCommand and kUiCommandNames must keep the same
// order: ShowConnect is 1 and gives "show_connect".
std::string_view ui_command_name(UiCommand c) {
  return kUiCommandNames[static_cast<std::size_t>(c)];
}

Error server_msg_no_match() {
  return Error("data did not match any variant of untagged enum ServerMsg", ErrorKind::InvalidData);
}

// `write_fields` writes only the members; the braces and the newline are added here. The newline
// goes straight into `out`, after the writer has closed the object.
void append_line(std::string& out, auto&& write_fields) {
  json::Writer w(out);
  w.begin_object();
  write_fields(w);
  w.end_object();
  out.push_back('\n');
}

}  // namespace

Result<UiCommand> ui_command_from_content(const Value& v) {
  return json::read_enum<UiCommand>(v, kUiCommandNames);
}

// Index 0 is "id" and 1 is "ok", as in kReplyShape; reply_from_content reads the body.
Result<ServerMsg::Reply> reply_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Reply>(v, "struct variant ServerMsg::Reply", kReplyShape,
                                      [](ServerMsg::Reply& m, std::size_t i, const Value& f) {
                                        return i == 0 ? json::assign(json::read_u64(f), m.id)
                                                      : json::assign(reply_from_content(f), m.ok);
                                      });
}

Result<ServerMsg::Event> event_msg_from_content(const Value& v) {
  return read_shape<ServerMsg::Event>(v, "struct variant ServerMsg::Event", kEventShape,
                                      [](ServerMsg::Event& m, std::size_t, const Value& f) {
                                        return json::assign(event_from_content(f), m.event);
                                      });
}

namespace {

Result<ServerMsg> server_msg_from_content(const Value& v) {
  // The errors of the shapes tried are dropped: only "no shape" is told.
  std::optional<ServerMsg> msg;
  // The || stops at the first shape that reads, so later readers are not even called. Given
  // {"event":E,"ui":"raise"}, the result is the event if E reads as one, and the window command if
  // it does not.
  if (try_shape(reply_msg_from_content(v), msg) || try_shape(error_msg_from_content(v), msg) ||
      try_shape(event_msg_from_content(v), msg) || try_shape(ui_msg_from_content(v), msg) ||
      try_shape(update_msg_from_content(v), msg) || try_shape(missed_msg_from_content(v), msg)) {
    return std::move(*msg);
  }
  return server_msg_no_match();
}

}  // namespace

Result<ServerMsg> server_msg_from_json(std::string_view text) {
  return read_service_line<ServerMsg>(text, server_msg_from_content);
}

// ReplyLinePieces::begin_history repeats this layout for histories: keep the two in step.
void append_reply_line(std::string& out, std::uint64_t id, const Reply& reply) {
  append_line(out, [&](json::Writer& w) {
    w.field_u64("id", id);
    w.key("ok");
    write_reply(w, reply);
  });
}

void append_error_line(std::string& out, std::uint64_t id, std::string_view err) {
  append_line(out, [&](json::Writer& w) {
    w.field_u64("id", id);
    w.field("err", err);
  });
}

void append_event_line(std::string& out, const Event& event) {
  append_line(out, [&](json::Writer& w) {
    w.key("event");
    write_event(w, event);
  });
}

void append_ui_line(std::string& out, UiCommand command) {
  append_line(out, [&](json::Writer& w) { w.field("ui", ui_command_name(command)); });
}

void append_update_line(std::string& out, const UpdateStatus& status) {
  append_line(out, [&](json::Writer& w) {
    w.key("update");
    write_update_status(w, status);
  });
}

void append_missed_line(std::string& out, std::uint64_t missed) {
  append_line(out, [&](json::Writer& w) { w.field_u64("missed", missed); });
}

// Each kind goes to the writer of its own line. The visitor has no catch-all, so a kind added to
// ServerMsg::Kind does not compile until it is handled here.
void append_server_line(std::string& out, const ServerMsg& msg) {
  struct Visitor {
    std::string& out;
    void operator()(const ServerMsg::Reply& m) const { append_reply_line(out, m.id, m.ok); }
    void operator()(const ServerMsg::Error& m) const { append_error_line(out, m.id, m.err); }
    void operator()(const ServerMsg::Event& m) const { append_event_line(out, m.event); }
    void operator()(const ServerMsg::Ui& m) const { append_ui_line(out, m.ui); }
    void operator()(const ServerMsg::Update& m) const { append_update_line(out, m.update); }
    void operator()(const ServerMsg::Missed& m) const { append_missed_line(out, m.missed); }
  };
  std::visit(Visitor{out}, msg.kind);
}

// Takes the reply over, because next() empties it while writing. The writer w_ is bound to piece_
// by its member initializer, which is why piece_ is declared before it.
ReplyLinePieces::ReplyLinePieces(std::uint64_t id, Reply&& reply)
    : id_(id), reply_(std::move(reply)) {}

// w_ lives across calls, so the array opened in the first piece is still open in the next. With
// piece_bytes 0 and three entries, the pieces are the opening with entry one, entry two, then
// entry three with the closing; a fourth call returns empty.
std::string_view ReplyLinePieces::next(std::size_t piece_bytes) {
  // Ends the life of the view returned by the previous call.
  piece_.clear();
  auto* history = std::get_if<Reply::History>(&reply_.kind);
  // An empty piece marks the end. Pieces before it are never empty, as each holds the opening, an
  // entry or a whole line.
  if (finished_) return piece_;
  if (history == nullptr) {
    // Other replies are short: one piece.
    append_reply_line(piece_, id_, reply_);
    finished_ = true;
  } else {
    // Done once, in the first piece. A history without entries skips the loop below and is closed
    // in the same call.
    if (!begun_) begin_history();
    std::vector<ChatEntry>& entries = history->entries;
    while (next_entry_ < entries.size()) {
      ChatEntry& e = entries[next_entry_++];
      // The size is checked only after an entry is written, so every call moves forward and an
      // entry is never split between pieces.
      write_chat_entry(w_, e, EntryForm::Message);
      // Lets go of the entry's contents at once; the emptied slot stays, so next_entry_ and
      // entries.size() still agree.
      e = ChatEntry{};
      if (piece_.size() >= piece_bytes) break;
    }
    if (next_entry_ == entries.size()) end_history();
  }
  // Frees what is left of the reply. `history` and `entries` point into it and must not be used
  // after this.
  if (finished_) reply_ = Reply{};
  written_ += piece_.size();
  return piece_;
}

// The same members in the same order as append_reply_line and write_reply.
void ReplyLinePieces::begin_history() {
  // Leaves two objects and an array open for end_history to close.
  w_.begin_object();
  w_.field_u64("id", id_);
  w_.key("ok");
  w_.begin_object();
  w_.field("type", reply_tag(reply_));
  w_.key("entries");
  w_.begin_array();
  begun_ = true;
}

// Closes in reverse order the array, the reply and the line's object. Setting finished_ makes
// next() drop the reply and return empty from then on.
void ReplyLinePieces::end_history() {
  w_.end_array();
  w_.end_object();
  w_.end_object();
  piece_.push_back('\n');
  finished_ = true;
}

}  // namespace wf
