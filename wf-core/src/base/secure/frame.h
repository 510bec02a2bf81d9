// Peer frames: everything two devices say to each other over a secure
// connection apart from raw file data, one JSON object per frame whose key
// "t" names the kind of frame.
//
// Frames and their records are plain values; copying one copies all of it.
// The functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/device_kind.h"
#include "util/result.h"

namespace wf {

// What a connection is for: the long-lived chat connection of a device
// pair, or one offer and its files.
enum class ConnectionKind : std::uint8_t { Chat, Transfer };

inline constexpr std::array<std::string_view, 2> kConnectionKindNames = {"chat", "transfer"};

// What a device says about itself when a connection opens.
struct Hello {
  std::uint32_t proto = 0;  // protocol version: 2
  ConnectionKind kind = ConnectionKind::Chat;
  std::string name;  // display name
  std::string tech;  // technical name
  std::string os;
  DeviceKind dev = DeviceKind::Computer;
  std::string ver;         // version text of the sending program
  std::uint16_t port = 0;  // where the device accepts connections
  friend bool operator==(const Hello&, const Hello&) = default;
};

// One chosen item of an offer: a file or a folder.
struct OfferTop {
  std::string name;
  bool dir = false;
  friend bool operator==(const OfferTop&, const OfferTop&) = default;
};

// One file of an offer; `rel` starts with the name of one of the tops and
// continues with "/"-separated components.
struct OfferFile {
  std::string rel;
  std::uint64_t size = 0;
  friend bool operator==(const OfferFile&, const OfferFile&) = default;
};

// A file of which the receiver already holds `offset` bytes.
struct ResumePoint {
  std::uint32_t idx = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
};

struct Offer {
  std::string tid;
  std::vector<OfferTop> tops;
  std::vector<OfferFile> files;  // in sending order; `idx` values index it
  std::vector<std::string> dirs;
  std::uint64_t total = 0;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The sixteen kinds of frame, in the order of their tags.
// The code of an "error" frame by which a receiver says that it could not
// store what it was sent (its disk is full, say): the sender shows the
// message and may try again later. Senders that do not know the code end
// the transfer with the message, as for any "error".
inline constexpr std::string_view kStorageErrorCode = "storage";

namespace frame {

struct Hello {
  wf::Hello hello;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Welcome {
  wf::Hello hello;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Info {
  std::string name;
  std::string tech;
  friend bool operator==(const Info&, const Info&) = default;
};
struct Msg {
  std::string mid;
  std::string text;
  std::int64_t ts = 0;
  friend bool operator==(const Msg&, const Msg&) = default;
};
struct Ack {
  std::string mid;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Everyone {
  std::string mid;
  std::string text;
  std::int64_t ts = 0;
  friend bool operator==(const Everyone&, const Everyone&) = default;
};
struct Offer {
  wf::Offer offer;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Accept {
  std::string tid;
  std::vector<ResumePoint> resume;
  std::vector<std::uint32_t> skip;  // files the receiver holds completely
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct Reject {
  std::string tid;
  std::optional<std::string> reason;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Begin {
  std::string tid;
  std::uint32_t idx = 0;
  std::uint64_t offset = 0;  // where the data that follows starts
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Done {
  std::string tid;
  std::uint32_t idx = 0;
  std::string sha256;  // 64 lower-case hex digits of the whole file
  friend bool operator==(const Done&, const Done&) = default;
};
struct Ok {
  std::string tid;
  std::uint32_t idx = 0;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Complete {
  std::string tid;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Cancel {
  std::string tid;
  std::optional<std::string> reason;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Error {
  std::string code;  // "version", "bad-offer", "protocol", kStorageErrorCode
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};

}  // namespace frame

using Frame =
    std::variant<frame::Hello, frame::Welcome, frame::Info, frame::Msg, frame::Ack, frame::Everyone,
                 frame::Offer, frame::Accept, frame::Reject, frame::Begin, frame::Done, frame::Ok,
                 frame::Complete, frame::Cancel, frame::Error, frame::Bye>;

// The tags under "t", in the order of the variants.
inline constexpr std::array<std::string_view, 16> kFrameTags = {
    "hello",  "welcome", "info", "msg", "ack",      "everyone", "offer", "accept",
    "reject", "begin",   "done", "ok",  "complete", "cancel",   "error", "bye"};

// The frame as compact JSON: the tag first, then every field in
// declaration order, an absent optional text as null. Never fails.
std::string frame_to_json(const Frame& frame);

// The most values the JSON text of one frame may hold: every scalar,
// string, array and object at any depth, the tag included, counts one. The
// largest frame a device may send is an offer of 100 items, 20,000 files
// and 20,000 folders, 80,306 values in either form; the limit leaves room
// beyond it. It bounds what decoding a frame holds besides the texts of its
// strings, whatever the frame's shape.
inline constexpr std::size_t kMaxFrameValues = 131072;

// Reads the JSON text of one frame. Accepts what frame_to_json writes and
// the other shapes of the same content (the tag anywhere, unused members,
// arrays for the frame and its records, enumerations as one-member
// objects). Only white space may follow the value. A frame of more than
// kMaxFrameValues values is refused ("too many values") as soon as the
// reader meets the value beyond the limit. The frame is read straight into
// its fields: nothing is made but what the frame keeps, each text at the
// room its quotes enclose and each list with room for its elements given
// once, so that decoding holds no more than frame_decoding_bound(text)
// besides `text`. A refusal is an error of kind invalid data whose message
// names the first problem (one of the text before one of the fields);
// problems found while reading the text end with " at line L column C". A
// text the message quotes (a tag, a value of the wrong type) is cut to its
// first KiB.
Result<Frame> frame_from_json(std::string_view text);

// The most memory that decoding `text` (frame_from_json) holds at once
// besides the text, whatever the text holds, valid or not: each of its
// texts at the room it is given, 40 bytes for each member of the frame and
// each element of a list in it (the most an element of a frame's list
// holds besides its texts: a file of an offer), and 32 KiB for the
// reading itself. Found in one pass over the text that makes nothing, so
// that a reader bounding what a peer's frames cost can count a frame
// before decoding it. About what the decoded frame holds for a frame of
// long texts or many files: some 18.1 MB for the largest offer a device
// may send (16 MiB of long paths), which holds some 17.8 MB decoded.
std::size_t frame_decoding_bound(std::string_view text);

}  // namespace wf
