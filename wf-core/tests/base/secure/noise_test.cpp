/*
 * Plays both ends of a Noise handshake in memory, then the transport encryption that follows it.
 * Each end is a Side built by make_side, and the parity of the step picks the writer: the
 * initiator writes messages 0 and 2, the responder message 1. Recorded vectors fix every key so
 * that ciphertexts can be compared byte for byte, while run_exchange sends empty payloads and lets
 * a test alter a message between writer and reader. Transport keys are taken with split only after
 * all three messages have passed, and one end's send key must be the other's receive key.
 */
#include "secure/noise.h"

#include <gtest/gtest.h>

#include <limits>

#include "vectors.h"

namespace wf {
namespace {

using testing::hex_field;
using testing::key_field;
using testing::load_vectors;
using testing::to_vector;

// Keeps the prologue bytes beside the state that was given them. Members are destroyed in reverse
// order, so the state goes before the bytes.
struct Side {
  std::vector<std::uint8_t> prologue;
  std::unique_ptr<HandshakeState> state;
};

// The vectors pass a fixed ephemeral key because the exact ciphertexts depend on it; the other
// tests leave it out and check only sizes, matching keys and errors.
Side make_side(bool initiator, const Key32& static_key, std::vector<std::uint8_t> prologue,
               std::optional<Key32> ephemeral = std::nullopt) {
  Side s{std::move(prologue), nullptr};
  // The prologue must be read from `s` here: the parameter was moved from on the line above.
  s.state = std::make_unique<HandshakeState>(HandshakeState::Options{
      .initiator = initiator,
      .static_private = static_key,
      .prologue = s.prologue,
      .ephemeral_private = ephemeral,
  });
  return s;
}

// Falls back to `name` only when `protocol_name` is absent; a `protocol_name` that is not a string
// gives an empty result without trying `name`.
std::string protocol_of(const json::Value& v) {
  const json::Value* name = v.find("protocol_name");
  if (name == nullptr) name = v.find("name");
  return name != nullptr && name->is_string() ? name->as_string() : "";
}

TEST(NoiseXX, ReproducesPublishedVectors) {
  const json::Value all = load_vectors("noise-xx-blake2s.json");
  int used = 0;
  for (const json::Value& v : all.as_array()) {
    if (protocol_of(v) != kNoiseProtocolName) continue;
    ++used;
    SCOPED_TRACE("vector " + std::to_string(used));
    Side init = make_side(true, key_field(v, "init_static"), hex_field(v, "init_prologue"),
                          key_field(v, "init_ephemeral"));
    Side resp = make_side(false, key_field(v, "resp_static"), hex_field(v, "resp_prologue"),
                          key_field(v, "resp_ephemeral"));
    const json::Array& messages = v.find("messages")->as_array();
    // The handshake loop indexes messages 0 to 2 unconditionally, so a shorter vector has to stop
    // the test here.
    ASSERT_GE(messages.size(), 3u);

    std::vector<std::uint8_t> buf(kNoiseMaxMessage);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    for (std::size_t i = 0; i < 3; ++i) {
      HandshakeState& writer = *(i % 2 == 0 ? init : resp).state;
      HandshakeState& reader = *(i % 2 == 0 ? resp : init).state;
      ASSERT_TRUE(writer.is_write_turn());
      ASSERT_FALSE(reader.is_write_turn());
      const auto expected_payload = hex_field(messages[i], "payload");
      auto n = writer.write_message(expected_payload, buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n),
                hex_field(messages[i], "ciphertext"))
          << "handshake message " << i;
      auto m = reader.read_message(Bytes(buf.data(), *n), payload);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + *m), expected_payload);
    }
    ASSERT_TRUE(init.state->is_finished());
    ASSERT_TRUE(resp.state->is_finished());
    EXPECT_EQ(init.state->handshake_hash(), resp.state->handshake_hash());
    if (v.find("handshake_hash") != nullptr) {
      EXPECT_EQ(to_vector(init.state->handshake_hash()), hex_field(v, "handshake_hash"));
    }
    // Neither side was given the other's static key: each learned it from the handshake, so it is
    // compared with the public key derived from the vector's private one.
    EXPECT_EQ(init.state->remote_static(), x25519_public_key(key_field(v, "resp_static")));
    EXPECT_EQ(resp.state->remote_static(), x25519_public_key(key_field(v, "init_static")));

    // Transport: even messages go initiator to responder, odd ones back;
    // each direction counts its own nonces from 0.
    const TransportKeys ik = init.state->split();
    const TransportKeys rk = resp.state->split();
    EXPECT_EQ(ik.send, rk.recv);
    EXPECT_EQ(ik.recv, rk.send);
    TransportCipher init_send(ik.send, ChaChaPoly::Direction::Seal);
    TransportCipher init_recv(ik.recv, ChaChaPoly::Direction::Open);
    TransportCipher resp_send(rk.send, ChaChaPoly::Direction::Seal);
    TransportCipher resp_recv(rk.recv, ChaChaPoly::Direction::Open);
    std::uint64_t nonce[2] = {0, 0};
    // The parity carries on from the handshake, so the responder sends first: message 3 uses
    // nonce[1] = 0, message 4 nonce[0] = 0, message 5 nonce[1] = 1.
    for (std::size_t i = 3; i < messages.size(); ++i) {
      const bool from_initiator = i % 2 == 0;
      TransportCipher& sealer = from_initiator ? init_send : resp_send;
      TransportCipher& opener = from_initiator ? resp_recv : init_recv;
      // A reference, so the increment at the end of the loop advances the counter of this
      // direction alone.
      std::uint64_t& n = nonce[from_initiator ? 0 : 1];
      const auto expected_payload = hex_field(messages[i], "payload");
      auto sealed = sealer.encrypt(n, expected_payload, buf.data());
      ASSERT_TRUE(sealed.ok());
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *sealed),
                hex_field(messages[i], "ciphertext"))
          << "transport message " << i;
      // Decrypts in place over the ciphertext, which is why the ciphertext is compared before this
      // call.
      auto opened = opener.decrypt(n, Bytes(buf.data(), *sealed), buf.data());
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *opened), expected_payload);
      ++n;
    }
  }
  // Guards the filter above: if no vector matched the protocol name, the loop would check nothing
  // and still pass.
  EXPECT_EQ(used, 3);
}

// Runs a handshake between two fresh sides; gives the first failure.
struct Exchange {
  // Lengths as delivered, after any tampering; a message the reader refuses is counted, one that
  // could not be written is not.
  std::vector<std::size_t> sizes;
  std::optional<Error> failure;
  // Counts from 0 and stays -1 when all three messages pass.
  int failed_step = -1;
};

// A step can fail in the writer or in the reader, and both are reported under the same step
// number, so `failed_step` alone does not tell which side refused.
Exchange run_exchange(Side& init, Side& resp,
                      const std::function<void(int, std::vector<std::uint8_t>&)>& tamper = {}) {
  Exchange ex;
  std::vector<std::uint8_t> buf(kNoiseMaxMessage);
  std::vector<std::uint8_t> payload(kNoiseMaxMessage);
  for (int step = 0; step < 3; ++step) {
    HandshakeState& writer = *(step % 2 == 0 ? init : resp).state;
    HandshakeState& reader = *(step % 2 == 0 ? resp : init).state;
    auto n = writer.write_message({}, buf);
    if (!n) {
      ex.failure = n.error();
      ex.failed_step = step;
      return ex;
    }
    // A copy of exactly the written length, so `tamper` can shrink or clear the message without
    // touching the shared buffer.
    std::vector<std::uint8_t> message(buf.begin(), buf.begin() + *n);
    if (tamper) tamper(step, message);
    ex.sizes.push_back(message.size());
    auto m = reader.read_message(message, payload);
    if (!m) {
      ex.failure = m.error();
      ex.failed_step = step;
      return ex;
    }
  }
  return ex;
}

const Key32 kInitKey = {1, 2, 3};
const Key32 kRespKey = {4, 5, 6};
// The channel's prologue, "wobblefern/2".
const std::vector<std::uint8_t> kPrologueBytes = {'w', 'o', 'b', 'b', 'l', 'e',
                                                  'f', 'e', 'r', 'n', '/', '2'};

TEST(NoiseXX, MessagesWithEmptyPayloadsAre32And96And64Bytes) {
  Side init = make_side(true, kInitKey, kPrologueBytes);
  Side resp = make_side(false, kRespKey, kPrologueBytes);
  Exchange ex = run_exchange(init, resp);
  ASSERT_FALSE(ex.failure) << ex.failure->message();
  // An ephemeral key is 32 bytes, an encrypted static key 32 + 16 for its tag, and an empty
  // payload a tag of 16 once a key exists: 32, then 32 + 48 + 16 = 96, then 48 + 16 = 64.
  EXPECT_EQ(ex.sizes, (std::vector<std::size_t>{32, 96, 64}));
  EXPECT_TRUE(init.state->is_finished() && resp.state->is_finished());
  EXPECT_EQ(init.state->split().send, resp.state->split().recv);
}

TEST(NoiseXX, FailuresOfTheExchange) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> resp_prologue;
    std::function<void(int, std::vector<std::uint8_t>&)> tamper;
    int failed_step;
    const char* message;
  };
  // The first message is sent before any key is agreed, so a differing prologue passes step 0 and
  // shows only when step 1 is decrypted.
  const Case cases[] = {
      // The initiator cannot authenticate message 2.
      {"other prologue", {'x'}, {}, 1, "decryption failed"},
      {"empty first message", kPrologueBytes,
       [](int step, std::vector<std::uint8_t>& m) {
         if (step == 0) m.clear();
       },
       0, "message too short"},
      {"cut second message", kPrologueBytes,
       [](int step, std::vector<std::uint8_t>& m) {
         // 40 bytes hold the 32-byte ephemeral key but leave 8 of the 48 that the encrypted static
         // key needs.
         if (step == 1) m.resize(40);
       },
       1, "message too short"},
      {"flipped bit in the static key", kPrologueBytes,
       [](int step, std::vector<std::uint8_t>& m) {
         if (step == 2) m[3] ^= 1;
       },
       2, "decryption failed"},
      // A low-order ephemeral key makes the responder's first DH fail.
      {"zero ephemeral key", kPrologueBytes,
       [](int step, std::vector<std::uint8_t>& m) {
         // Reading the first message does no key exchange, so step 0 passes and the error comes
         // from write_message in step 1.
         if (step == 0) std::fill(m.begin(), m.end(), 0);
       },
       1, "key exchange failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side init = make_side(true, kInitKey, kPrologueBytes);
    Side resp = make_side(false, kRespKey, c.resp_prologue);
    Exchange ex = run_exchange(init, resp, c.tamper);
    ASSERT_TRUE(ex.failure);
    EXPECT_EQ(ex.failed_step, c.failed_step);
    EXPECT_EQ(ex.failure->message(), c.message);
    EXPECT_EQ(ex.failure->kind(), ErrorKind::InvalidData);
  }
}

TEST(TransportCipher, RefusesTheReservedNonceAndOversizedPlaintext) {
  const Key32 key{7};
  TransportCipher seal(key, ChaChaPoly::Direction::Seal);
  TransportCipher open(key, ChaChaPoly::Direction::Open);
  std::vector<std::uint8_t> buf(kNoiseMaxMessage + 32);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(seal.encrypt(max, Bytes(buf.data(), 1), buf.data()).error().message(),
            "nonce exhausted");
  // The largest value is refused, so max - 1 is the last usable nonce; the 17 bytes opened next
  // are one byte of text and its 16-byte tag.
  ASSERT_TRUE(seal.encrypt(max - 1, Bytes(buf.data(), 1), buf.data()).ok());
  EXPECT_TRUE(open.decrypt(max - 1, Bytes(buf.data(), 17), buf.data()).ok());

  // The caller supplies the nonce, so going back to 0 after max - 1 is accepted and only the
  // length is tested here.
  EXPECT_TRUE(seal.encrypt(0, Bytes(buf.data(), kNoiseMaxPlaintext), buf.data()).ok());
  EXPECT_EQ(
      seal.encrypt(0, Bytes(buf.data(), kNoiseMaxPlaintext + 1), buf.data()).error().message(),
      "message too long");
  // One byte less than a tag, so there is nothing that could be authenticated.
  EXPECT_EQ(open.decrypt(0, Bytes(buf.data(), 15), buf.data()).error().message(),
            "message too short");
}

}  // namespace
}  // namespace wf
