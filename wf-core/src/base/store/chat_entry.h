// The records of a conversation: a chat message or file record
// (`ChatEntry`), the summary of a file record, and a line of a history file,
// which is either an entry or the acknowledgement of a message id.
//
// History lines are compact JSON in a fixed key order, with absent values
// left out. The readers accept the same records inside service messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

enum class EntryKind : std::uint8_t { Msg, File };
inline constexpr std::array<std::string_view, 2> kEntryKindNames = {"msg", "file"};

// Seen from this device: received or sent. Also the direction of a transfer.
enum class Direction : std::uint8_t { In, Out };
inline constexpr std::array<std::string_view, 2> kDirectionNames = {"in", "out"};

// What a file record transferred.
struct FileSummary {
  std::string label;  // one-line description
  std::uint64_t bytes = 0;
  std::uint32_t count = 0;         // number of files
  std::vector<std::string> paths;  // on this device; may be empty

  friend bool operator==(const FileSummary&, const FileSummary&) = default;
};

struct ChatEntry {
  EntryKind kind = EntryKind::Msg;
  Direction dir = Direction::In;
  std::string conv;  // conversation id: a device id or "everyone"
  std::string sender_id;
  std::string sender_name;          // as the recording device knew it then
  std::optional<std::string> text;  // messages only
  std::optional<FileSummary> file;  // file records only
  std::int64_t ts = 0;              // milliseconds since the Unix epoch, recorder's clock
  std::string mid;                  // message id, or the transfer id of a file record
  bool delivered = false;

  friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

// One line of a history file.
struct Line {
  // A peer confirmed that it received the message `mid`.
  struct Ack {
    std::string mid;
    friend bool operator==(const Ack&, const Ack&) = default;
  };

  std::variant<Ack, ChatEntry> content;

  bool is_ack() const { return content.index() == 0; }
  const Ack& ack() const { return std::get<Ack>(content); }
  const ChatEntry& entry() const { return std::get<ChatEntry>(content); }
  ChatEntry& entry() { return std::get<ChatEntry>(content); }
};

// How an entry is written: history lines leave absent and default values
// out; service messages write every key, null for an absent value.
enum class EntryForm : std::uint8_t { HistoryLine, Message };

// Writes the entry as one object, keys in declaration order. In the history
// form "text" and "file" stand only when present, "paths" only when not
// empty, "delivered" only when true.
void write_chat_entry(json::Writer& w, const ChatEntry& entry,
                      EntryForm form = EntryForm::HistoryLine);
// The compact history line of an entry, without a line end.
std::string chat_entry_line(const ChatEntry& entry);
// The compact acknowledgement line {"ack":mid}, without a line end.
std::string ack_line(std::string_view mid);

// Reads a parsed value: object or array form; an enumeration by its name, or
// a one-member object whose value is null or {}. Errors carry the JSON
// layer's texts ("missing field `ts`", "invalid length 8, expected struct
// ChatEntry with 10 elements", ...).
Result<ChatEntry> read_chat_entry(const json::Value& v);

// Reads the text of one history line: an acknowledgement (an object whose
// "ack" occurs once with a string value; other keys ignored) or an entry.
// Anything else fails with "data did not match any variant of untagged enum
// Line".
Result<Line> read_chat_line(std::string_view text);

}  // namespace wf
