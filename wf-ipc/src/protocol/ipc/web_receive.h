// How receiving from a web browser stands: the browser upload server's state
// (`WebReceiveState`) with its uploads (`WebUpload`, `UploadState`). The node
// makes it from its browser-receive record; the web_receive reply and event
// carry copies.
//
// Readers and writers follow the rules of every service record (see
// ipc/peer_info.h). All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "util/result.h"

namespace wf {

enum class UploadState : std::uint8_t { Active, Done, Failed, Canceled };
inline constexpr std::array<std::string_view, 4> kUploadStateNames = {"active", "done", "failed",
                                                                      "canceled"};

// One upload from a browser.
struct WebUpload {
  std::string id;
  std::string name;        // the file's name, made safe for the download folder
  std::uint64_t size = 0;  // as the browser announced it
  std::uint64_t received = 0;
  UploadState state = UploadState::Active;
  std::optional<std::string> path;   // where the finished file was saved
  std::optional<std::string> error;  // why it failed
  std::string from;                  // a short label of the sending device

  friend bool operator==(const WebUpload&, const WebUpload&) = default;
};

struct WebReceiveState {
  bool running = false;
  bool draining = false;  // stopping once the running uploads end
  std::uint16_t port = 0;
  std::vector<std::string> urls;   // best first
  std::vector<WebUpload> uploads;  // in the order they began

  friend bool operator==(const WebReceiveState&, const WebReceiveState&) = default;
};

// All five keys required; the array form holds exactly five values. An
// upload: path and error optional (absent or null: none), every other key
// required; its array form holds exactly eight values. An upload that does
// not read fails the state.
Result<WebReceiveState> web_receive_state_from_content(const json::Value& v);

void write_web_receive_state(json::Writer& w, const WebReceiveState& state);

}  // namespace wf
