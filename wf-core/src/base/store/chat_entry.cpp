#include "store/chat_entry.h"

#include "json/fields.h"
#include "json/reader.h"

namespace wf {

// History lines leave out the fields marked OmitDefault while they hold
// their default (no text, no file, no paths, not delivered).
template <>
struct json::Fields<FileSummary> {
  static constexpr std::string_view kExpecting = "struct FileSummary";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("label", r.label);
    f("bytes", r.bytes);
    f("count", r.count);
    f("paths", r.paths, Presence::Defaulted, OmitDefault{});
  }
};

template <>
struct json::Fields<ChatEntry> {
  static constexpr std::string_view kExpecting = "struct ChatEntry";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("kind", r.kind, kEntryKindNames);
    f("dir", r.dir, kDirectionNames);
    f("conv", r.conv);
    f("sender_id", r.sender_id);
    f("sender_name", r.sender_name);
    f("text", r.text, Presence::OptionalInObject, OmitDefault{});
    f("file", r.file, Presence::OptionalInObject, OmitDefault{});
    f("ts", r.ts);
    f("mid", r.mid);
    f("delivered", r.delivered, Presence::Defaulted, OmitDefault{});
  }
};

Result<EntryKind> read_entry_kind(const json::Value& v) {
  return json::read_enum<EntryKind>(v, kEntryKindNames);
}

Result<Direction> read_direction(const json::Value& v) {
  return json::read_enum<Direction>(v, kDirectionNames);
}

void write_chat_entry(json::Writer& w, const ChatEntry& e, EntryForm form) {
  json::write_as(w, e,
                 form == EntryForm::HistoryLine ? json::WriteForm::Sparse : json::WriteForm::Full);
}

std::string chat_entry_line(const ChatEntry& entry) {
  std::string out;
  json::Writer w(out);
  write_chat_entry(w, entry);
  return out;
}

std::string ack_line(std::string_view mid) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("ack", mid);
  w.end_object();
  return out;
}

Result<FileSummary> read_file_summary(const json::Value& v) {
  return json::read_as<FileSummary>(v);
}

Result<ChatEntry> read_chat_entry(const json::Value& v) { return json::read_as<ChatEntry>(v); }

Result<Line> read_chat_line(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::move(parsed).error();
  const json::Value& v = *parsed;
  if (v.is_object() && v.count("ack") == 1) {
    const json::Value* mid = v.find("ack");
    if (mid->is_string()) return Line{Line::Ack{mid->as_string()}};
  }
  auto entry = read_chat_entry(v);
  if (!entry) {
    return Error("data did not match any variant of untagged enum Line", ErrorKind::InvalidData);
  }
  return Line{std::move(entry).value()};
}

}  // namespace wf
