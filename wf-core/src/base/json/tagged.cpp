/*
 * Finds the tag of an internally tagged value, turns it into a variant index and keeps views of
 * the rest. read_tagged comes first: its result's tag() lets the caller choose the RecordSpec to
 * pass to read_fields. The spans point into the value's own vectors, so those must not be resized
 * or destroyed in between.
 */
#include "json/tagged.h"

namespace wf::json {

namespace {

// "variant index 0 <= i < N".
std::string variant_index_expecting(std::size_t n) {
  return "variant index 0 <= i < " + std::to_string(n);
}

// Reads a tag value: a string naming one of `names` exactly, or an integer
// index below names.size(). Gives the index.
Result<std::size_t> read_variant_tag(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) return variant_from_name(v.as_string(), names);
  if (v.is_u64()) {
    // Index N itself is refused: with 3 names, 2 is the last one accepted.
    if (v.as_u64() >= names.size()) {
      return invalid_value(describe(v), variant_index_expecting(names.size()));
    }
    return static_cast<std::size_t>(v.as_u64());
  }
  return invalid_type(v, "variant identifier");
}

}  // namespace

Status TaggedContent::read_fields(const RecordSpec& spec, FieldReader read_field) const {
  if (array_) return read_record_elements(elements_, spec, read_field);
  return read_record_members(members_, spec, read_field);
}

Result<TaggedContent> read_tagged(const Value& v, const TaggedSpec& spec) {
  TaggedContent content;
  if (v.is_object()) {
    const Value* tag = nullptr;
    for (const auto& [key, value] : v.as_object()) {
      if (key != spec.tag_key) continue;
      // The scan goes on past the first tag, so a repeat is refused before either tag's value is
      // read.
      if (tag) return duplicate_field(spec.tag_key);
      tag = &value;
    }
    if (!tag) return missing_field(spec.tag_key);
    WF_TRY_ASSIGN(content.tag_, read_variant_tag(*tag, spec.names));
    content.members_ = v.as_object();
    return content;
  }
  if (v.is_array()) {
    const Array& elements = v.as_array();
    if (elements.empty()) return missing_field(spec.tag_key);
    WF_TRY_ASSIGN(content.tag_, read_variant_tag(elements[0], spec.names));
    content.array_ = true;
    // Element 1 of the array becomes field 0; an array holding just the tag gives an empty span.
    content.elements_ = std::span<const Value>(elements).subspan(1);
    return content;
  }
  return invalid_type(v, spec.expecting);
}

}  // namespace wf::json
