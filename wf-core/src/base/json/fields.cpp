/*
 * Reads one JSON value into one record member through a type-erased slot. slot_of() picks the
 * reader from the member's type, and FieldSlots::read() calls it with the slot itself. The reader
 * then casts the member pointer back and stores the result there.
 */
#include "json/fields.h"

namespace wf::json::fields_detail {

namespace {

// The slot no longer carries the member's type and nothing checks this cast: T must be exactly the
// type slot_of() matched.
template <class T>
T& member_of(const FieldSlot& slot) {
  return *static_cast<T*>(slot.member);
}

}  // namespace

Result<std::string> read_text(const Value& v, ReadMode mode) {
  // Values that are not strings go to read_string() in either mode, so as_string() below is
  // reached with strings only.
  if (!mode.take_texts || !v.is_string()) return read_string(v);
  // A reader that takes texts reads values its caller gave up, which are
  // not const (take_members, take_elements).
  return std::move(const_cast<Value&>(v).as_string());
}

Status read_string_slot(const FieldSlot& slot, const Value& v, ReadMode mode) {
  return assign(read_text(v, mode), member_of<std::string>(slot));
}

Status read_bool_slot(const FieldSlot& slot, const Value& v, ReadMode) {
  return assign(read_bool(v), member_of<bool>(slot));
}

Status read_u16_slot(const FieldSlot& slot, const Value& v, ReadMode) {
  return assign(read_u16(v), member_of<std::uint16_t>(slot));
}

Status read_u32_slot(const FieldSlot& slot, const Value& v, ReadMode) {
  return assign(read_u32(v), member_of<std::uint32_t>(slot));
}

Status read_u64_slot(const FieldSlot& slot, const Value& v, ReadMode) {
  return assign(read_u64(v), member_of<std::uint64_t>(slot));
}

Status read_i64_slot(const FieldSlot& slot, const Value& v, ReadMode) {
  return assign(read_i64(v), member_of<std::int64_t>(slot));
}

// The mode is passed on to the inner text, so a present string is also moved when texts are taken.
Status read_optional_string_slot(const FieldSlot& slot, const Value& v, ReadMode mode) {
  return assign(
      read_optional<std::string>(v, [mode](const Value& text) { return read_text(text, mode); }),
      member_of<std::optional<std::string>>(slot));
}

Status read_strings_slot(const FieldSlot& slot, const Value& v, ReadMode mode) {
  return assign(
      read_list<std::string>(v, [mode](const Value& text) { return read_text(text, mode); }),
      member_of<std::vector<std::string>>(slot));
}

Status read_enum_slot(const FieldSlot& slot, const Value& v, ReadMode mode) {
  const std::span<const std::string_view> names(static_cast<const std::string_view*>(slot.how),
                                                slot.names);
  WF_TRY_ASSIGN(const std::size_t index, read_unit_variant(v, names, mode.accept));
  // The name's index is the enumeration's value, so the third name stores 2. One byte is written
  // because slot_of() admits only enumerations whose underlying type is std::uint8_t.
  member_of<std::uint8_t>(slot) = static_cast<std::uint8_t>(index);
  return {};
}

}  // namespace wf::json::fields_detail
