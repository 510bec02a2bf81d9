#include "store/chat_entry.h"

#include "json/fields.h"
#include "json/reader.h"

namespace wf {

// History lines leave out the fields marked OmitDefault while they hold
// their default (no text, no file, no paths, not delivered).
template <>
inline constexpr auto json::fields<FileSummary> = json::Record{
    "struct FileSummary",
    field("label", &FileSummary::label),
    field("bytes", &FileSummary::bytes),
    field("count", &FileSummary::count),
    field("paths", &FileSummary::paths, Presence::Defaulted, OmitDefault{}),
};

template <>
inline constexpr auto json::fields<ChatEntry> = json::Record{
    "struct ChatEntry",
    field("kind", &ChatEntry::kind, kEntryKindNames),
    field("dir", &ChatEntry::dir, kDirectionNames),
    field("conv", &ChatEntry::conv),
    field("sender_id", &ChatEntry::sender_id),
    field("sender_name", &ChatEntry::sender_name),
    field("text", &ChatEntry::text, Presence::OptionalInObject, OmitDefault{}),
    field("file", &ChatEntry::file, Presence::OptionalInObject, OmitDefault{}),
    field("ts", &ChatEntry::ts),
    field("mid", &ChatEntry::mid),
    field("delivered", &ChatEntry::delivered, Presence::Defaulted, OmitDefault{}),
};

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
