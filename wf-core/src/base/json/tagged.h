// Reading enumerations with data that carry their tag inside the value
// ("internally tagged"): an object whose tag member may stand anywhere among
// the variant's members, or an array whose first element is the tag and
// whose other elements are the variant's fields in declaration order.
//
// The tag is the variant's name as a string, or its index as a JSON integer:
//   unknown name:     unknown variant `x`, expected one of `a`, `b`, ...
//   index too large:  invalid value: integer `10`, expected variant index 0 <= i < 10
//   any other value:  invalid type: ..., expected variant identifier
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "util/result.h"

namespace wf::json {

struct TaggedSpec {
  std::string_view expecting;  // "internally tagged enum Reply": for a value of the wrong type
  std::string_view tag_key;    // "type"
  std::span<const std::string_view> names;  // the tags, in index order
};

// A tagged value whose tag has been read; it lends the members or elements
// of the value it was read from, which must outlive it.
class TaggedContent {
 public:
  std::size_t tag() const { return tag_; }

  // Reads the variant's fields by `spec`, like read_record: in the object
  // form every member takes part (the tag member is an unknown key to the
  // variant and is skipped); in the array form the elements after the tag.
  // REQUIRES: no field of `spec` has the tag key.
  Status read_fields(const RecordSpec& spec, FieldReader read_field) const;

 private:
  friend Result<TaggedContent> read_tagged(const Value& v, const TaggedSpec& spec);
  TaggedContent() = default;

  std::size_t tag_ = 0;
  bool array_ = false;
  std::span<const Member> members_;
  std::span<const Value> elements_;
};

// Object form: the tag member must occur exactly once ("missing field
// `type`", "duplicate field `type`"). Array form: the first element is the
// tag; an empty array is "missing field `type`". Any other value is
// "invalid type: {}, expected {spec.expecting}".
Result<TaggedContent> read_tagged(const Value& v, const TaggedSpec& spec);
// The content lends from the value: a temporary would leave it dangling.
Result<TaggedContent> read_tagged(Value&& v, const TaggedSpec& spec) = delete;

}  // namespace wf::json
