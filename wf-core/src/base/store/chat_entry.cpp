#include "store/chat_entry.h"

#include "json/reader.h"

namespace wf {

namespace {

using json::Presence;

constexpr json::FieldSpec kFileSummaryFields[] = {
    {"label", Presence::Required},
    {"bytes", Presence::Required},
    {"count", Presence::Required},
    {"paths", Presence::Defaulted},
};
constexpr json::RecordSpec kFileSummarySpec = {"struct FileSummary", kFileSummaryFields};

constexpr json::FieldSpec kChatEntryFields[] = {
    {"kind", Presence::Required},      {"dir", Presence::Required},
    {"conv", Presence::Required},      {"sender_id", Presence::Required},
    {"sender_name", Presence::Required}, {"text", Presence::OptionalInObject},
    {"file", Presence::OptionalInObject}, {"ts", Presence::Required},
    {"mid", Presence::Required},       {"delivered", Presence::Defaulted},
};
constexpr json::RecordSpec kChatEntrySpec = {"struct ChatEntry", kChatEntryFields};

}  // namespace

Result<EntryKind> read_entry_kind(const json::Value& v) {
  return json::read_enum<EntryKind>(v, kEntryKindNames);
}

Result<Direction> read_direction(const json::Value& v) {
  return json::read_enum<Direction>(v, kDirectionNames);
}

void write_chat_entry(json::Writer& w, const ChatEntry& e, EntryForm form) {
  const bool all_keys = form == EntryForm::Message;
  w.begin_object();
  w.field("kind", entry_kind_name(e.kind));
  w.field("dir", direction_name(e.dir));
  w.field("conv", e.conv);
  w.field("sender_id", e.sender_id);
  w.field("sender_name", e.sender_name);
  if (e.text) {
    w.field("text", *e.text);
  } else if (all_keys) {
    w.field_null("text");
  }
  if (e.file) {
    w.key("file");
    w.begin_object();
    w.field("label", e.file->label);
    w.field_u64("bytes", e.file->bytes);
    w.field_u64("count", e.file->count);
    if (all_keys || !e.file->paths.empty()) {
      w.key("paths");
      w.strings(e.file->paths);
    }
    w.end_object();
  } else if (all_keys) {
    w.field_null("file");
  }
  w.field_i64("ts", e.ts);
  w.field("mid", e.mid);
  if (all_keys || e.delivered) w.field("delivered", e.delivered);
  w.end_object();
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
  FileSummary s;
  WF_TRY(json::read_record(v, kFileSummarySpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(json::read_string(f), s.label);
      case 1: return json::assign(json::read_u64(f), s.bytes);
      case 2: return json::assign(json::read_u32(f), s.count);
      default: return json::assign(json::read_strings(f), s.paths);
    }
  }));
  return s;
}

Result<ChatEntry> read_chat_entry(const json::Value& v) {
  ChatEntry e;
  WF_TRY(json::read_record(v, kChatEntrySpec, [&](std::size_t i, const json::Value& f) -> Status {
    switch (i) {
      case 0: return json::assign(read_entry_kind(f), e.kind);
      case 1: return json::assign(read_direction(f), e.dir);
      case 2: return json::assign(json::read_string(f), e.conv);
      case 3: return json::assign(json::read_string(f), e.sender_id);
      case 4: return json::assign(json::read_string(f), e.sender_name);
      case 5: return json::assign(json::read_optional<std::string>(f, json::read_string), e.text);
      case 6: return json::assign(json::read_optional<FileSummary>(f, read_file_summary), e.file);
      case 7: return json::assign(json::read_i64(f), e.ts);
      case 8: return json::assign(json::read_string(f), e.mid);
      default: return json::assign(json::read_bool(f), e.delivered);
    }
  }));
  return e;
}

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
