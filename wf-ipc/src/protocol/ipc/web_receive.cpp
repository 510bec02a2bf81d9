/*
 * Turns the browser upload state into JSON and back, with one field table for the state and one
 * for the uploads in its list.
 */
#include "ipc/web_receive.h"

#include "json/fields.h"

namespace wf {

// path and error stand before from, so the array form needs a null in their places when they hold
// nothing; leaving them out would shift from.
template <>
inline constexpr auto json::fields<WebUpload> = json::Record{
    "struct WebUpload",
    field("id", &WebUpload::id),
    field("name", &WebUpload::name),
    field("size", &WebUpload::size),
    field("received", &WebUpload::received),
    field("state", &WebUpload::state, kUploadStateNames),
    field("path", &WebUpload::path, Presence::Optional),
    field("error", &WebUpload::error, Presence::Optional),
    field("from", &WebUpload::from),
};

// No field has a Presence, so even a state with nothing running needs its keys, with empty lists
// for urls and uploads.
template <>
inline constexpr auto json::fields<WebReceiveState> = json::Record{
    "struct WebReceiveState",
    field("running", &WebReceiveState::running),
    field("draining", &WebReceiveState::draining),
    field("port", &WebReceiveState::port),
    field("urls", &WebReceiveState::urls),
    field("uploads", &WebReceiveState::uploads),
};

Result<WebReceiveState> web_receive_state_from_content(const json::Value& v) {
  return json::read_as<WebReceiveState>(v);
}

void write_web_receive_state(json::Writer& w, const WebReceiveState& s) { json::write_as(w, s); }

}  // namespace wf
