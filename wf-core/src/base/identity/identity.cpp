#include "identity/identity.h"

#include <optional>

#include "json/fields.h"
#include "secure/device_id.h"
#include "store/atomic_file.h"
#include "store/dirs.h"
#include "store/ids_and_text.h"
#include "store/record_file.h"

namespace wf {

namespace {

// The record "Stored": {"private": hex, "public": hex} or the array of the
// two texts.
struct StoredKeys {
  std::string private_hex;
  std::string public_hex;
};

}  // namespace

template <>
inline constexpr auto json::fields<StoredKeys> = json::Record{
    "struct Stored",
    field("private", &StoredKeys::private_hex),
    field("public", &StoredKeys::public_hex),
};

namespace {

std::optional<Key32> key_from_hex(const std::string& text) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The stored keys; nothing when the text is anything else.
std::optional<Identity> parse_stored(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return std::nullopt;
  auto stored = json::read_as<StoredKeys>(*value);
  if (!stored) return std::nullopt;
  auto private_key = key_from_hex(stored->private_hex);
  auto public_key = key_from_hex(stored->public_hex);
  if (!private_key || !public_key) return std::nullopt;
  // A public key that is not the private key's would give this device an
  // id that its handshakes do not prove.
  if (x25519_public_key(*private_key) != *public_key) return std::nullopt;
  return Identity{device_id_from_key(*public_key), *private_key, *public_key};
}

Result<Identity> create_identity(const std::string& data_dir, const std::string& path) {
  WF_TRY_ASSIGN(Key32 private_key, generate_x25519_private_key());
  const Key32 public_key = x25519_public_key(private_key);
  std::string text;
  json::Writer w(text);
  json::write_as(w, StoredKeys{hex_encode(private_key), hex_encode(public_key)});
  WF_TRY(write_file_atomically(path, join_path(data_dir, kIdentityTempFile), text, 0600));
  return Identity{device_id_from_key(public_key), private_key, public_key};
}

}  // namespace

Result<Identity> load_or_create_identity(const std::string& data_dir) {
  const std::string path = join_path(data_dir, "identity.json");
  auto text = read_file(path);
  if (!text) {
    if (text.error().kind() != ErrorKind::NotFound) {
      return text.error().context("cannot read identity file " + path);
    }
    // A key on a disk that is not mounted, behind a link, is not a missing
    // key.
    if (std::optional<Error> there = not_missing(path, text.error())) {
      return there->context("cannot read identity file " + path);
    }
    return create_identity(data_dir, path);
  }
  auto identity = parse_stored(*text);
  if (!identity) return Error("corrupt identity file: " + path, ErrorKind::InvalidData);
  return std::move(*identity);
}

}  // namespace wf
