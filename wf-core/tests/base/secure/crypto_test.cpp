/*
 * Checks the hash, MAC, AEAD and key-agreement functions against fixed answers, and the nonce
 * layout against one written out by hand. Known answers are read from primitives.json as hex,
 * decoded to bytes and compared with what the functions return; the HMAC cases are written inline.
 * Beyond matching outputs, the tests pin down refusals: changed or truncated ciphertext, wrong
 * associated data and low-order public keys must all yield a failure. Each test loads or builds
 * its own data, so they can run in any order.
 */
#include "secure/crypto.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace wf {
namespace {

using testing::hex_field;
using testing::key_field;
using testing::load_vectors;
using testing::to_vector;

TEST(Blake2s, MatchesKnownAnswers) {
  const json::Value all = load_vectors("primitives.json");
  const json::Value& vectors = *all.find("blake2s_256")->find("vectors");
  // Without this, an empty list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GT(vectors.as_array().size(), 0u);
  for (const json::Value& v : vectors.as_array()) {
    const auto in = hex_field(v, "in");
    const Digest32 out = blake2s_256(in);
    EXPECT_EQ(to_vector(out), hex_field(v, "out"))
        << v.find("source")->as_string() << " " << in.size();
  }
}

TEST(HmacBlake2s, MatchesPythonsHmac) {
  // hmac.new(key, data, hashlib.blake2s): a short key, and one longer than
  // the 64-byte block, which is hashed first.
  struct Case {
    std::string key_hex, data, digest_hex;
  };
  std::string long_key;
  // Builds bytes 0 to 79 as 160 hex digits, so the decoded key is 80 bytes and takes the
  // hashed-key path.
  for (int i = 0; i < 80; ++i)
    long_key += hex_encode_bytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  const Case cases[] = {
      {"6b6579", "The quick brown fox jumps over the lazy dog",
       "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0"},
      {long_key, "", "d6e6ca7b6fbe0fcdd2c413123a28cfaabec632c48e69a3b7e7cd7b6d69dbacfb"},
  };
  for (const Case& c : cases) {
    const auto key = hex_decode(c.key_hex).value();
    const Digest32 d = hmac_blake2s(
        key, Bytes(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()));
    EXPECT_EQ(hex_encode(d), c.digest_hex);
  }
}

TEST(ChaChaPoly, MatchesKnownAnswersAndRefusesTampering) {
  const json::Value all = load_vectors("primitives.json");
  const json::Value& vectors = *all.find("chacha20_poly1305_aead")->find("vectors");
  ASSERT_GT(vectors.as_array().size(), 0u);
  for (const json::Value& v : vectors.as_array()) {
    Key32 key = key_field(v, "key");
    const auto nonce_bytes = hex_field(v, "nonce");
    // The copy below writes into a fixed 12-byte array, so a longer nonce must stop the test
    // first.
    ASSERT_EQ(nonce_bytes.size(), 12u);
    Nonce12 nonce{};
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    const auto aad = hex_field(v, "aad");
    const auto plaintext = hex_field(v, "plaintext");
    auto expected = hex_field(v, "ciphertext");
    const auto tag = hex_field(v, "tag");
    // seal writes the ciphertext with the tag straight after it, while the vectors keep the two
    // apart.
    expected.insert(expected.end(), tag.begin(), tag.end());

    ChaChaPoly seal(key, ChaChaPoly::Direction::Seal);
    std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagSize);
    seal.seal(nonce, aad, plaintext, sealed.data());
    EXPECT_EQ(sealed, expected);

    // In place, as the channel seals and opens its messages.
    std::vector<std::uint8_t> buffer = plaintext;
    buffer.resize(plaintext.size() + kAeadTagSize);
    // The input view covers only the plaintext, not the tag room added at the end. The resize
    // comes first because it may move the buffer and leave earlier pointers dangling.
    seal.seal(nonce, aad, Bytes(buffer.data(), plaintext.size()), buffer.data());
    EXPECT_EQ(buffer, expected);

    ChaChaPoly open(key, ChaChaPoly::Direction::Open);
    ASSERT_TRUE(open.open(nonce, aad, buffer, buffer.data()));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + plaintext.size()),
              plaintext);

    // The first byte belongs to the ciphertext, or to the tag when the plaintext is empty; the
    // last byte is always in the tag.
    for (std::size_t flip : {std::size_t{0}, expected.size() - 1}) {
      std::vector<std::uint8_t> tampered = expected;
      tampered[flip] ^= 0x01;
      std::vector<std::uint8_t> out(plaintext.size());
      EXPECT_FALSE(open.open(nonce, aad, tampered, out.data())) << "byte " << flip;
    }
    std::vector<std::uint8_t> out(plaintext.size());
    // This needs vectors whose associated data is not empty; otherwise the call would be the valid
    // one and succeed.
    EXPECT_FALSE(open.open(nonce, {}, expected, out.data())) << "associated data is authenticated";
    // One byte too short to hold even a tag, so there is no ciphertext length to work out.
    EXPECT_FALSE(open.open(nonce, aad, Bytes(expected.data(), kAeadTagSize - 1), out.data()));
  }
}

TEST(X25519, MatchesKnownAnswers) {
  const json::Value all = load_vectors("primitives.json");
  const json::Value& x = *all.find("x25519");
  for (const json::Value& v : x.find("function_vectors")->as_array()) {
    auto out = x25519(key_field(v, "scalar"), key_field(v, "u"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(to_vector(*out), hex_field(v, "out")) << v.find("source")->as_string();
  }

  // k = u = 9; each round k' = X25519(k, u), u = old k.
  const json::Value& iterated = *x.find("iterated");
  Key32 k = key_field(iterated, "start");
  Key32 u = k;
  for (int round = 1; round <= 1000; ++round) {
    auto next = x25519(k, u);
    ASSERT_TRUE(next.ok());
    // u must take the old k before k is overwritten. Round 1 computes X25519(9, 9); round 2 uses
    // that result as scalar and 9 as u.
    u = k;
    k = *next;
    if (round == 1) {
      EXPECT_EQ(to_vector(k), hex_field(iterated, "after_1"));
    }
  }
  EXPECT_EQ(to_vector(k), hex_field(iterated, "after_1000"));

  const json::Value& dh = *x.find("diffie_hellman");
  const Key32 alice = key_field(dh, "alice_private");
  const Key32 bob = key_field(dh, "bob_private");
  EXPECT_EQ(to_vector(x25519_public_key(alice)), hex_field(dh, "alice_public"));
  EXPECT_EQ(to_vector(x25519_public_key(bob)), hex_field(dh, "bob_public"));
  auto ab = x25519(alice, x25519_public_key(bob));
  auto ba = x25519(bob, x25519_public_key(alice));
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(to_vector(*ab), hex_field(dh, "shared"));
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPublicKeyFails) {
  const Key32 private_key = x25519_public_key(Key32{9});  // any scalar
  Key32 zero{};
  Key32 one{1};
  // With u = 0 or u = 1 the shared secret is all zeros whatever the private key, so x25519 must
  // report an error instead of returning it.
  EXPECT_FALSE(x25519(private_key, zero).ok());
  EXPECT_FALSE(x25519(private_key, one).ok());
}

TEST(X25519, GeneratedKeysDiffer) {
  auto a = generate_x25519_private_key();
  auto b = generate_x25519_private_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(NoiseNonce, IsFourZeroBytesThenLittleEndianCounter) {
  // All eight counter bytes differ, so any wrong order shows: the lowest, 8, lands at index 4 and
  // the highest, 1, at index 11.
  const Nonce12 n = noise_nonce(0x0102030405060708ull);
  const Nonce12 expected = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(n, expected);
}

}  // namespace
}  // namespace wf
