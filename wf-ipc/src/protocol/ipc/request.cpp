/*
 * Turns front-end requests into JSON lines and back by means of compile-time field tables instead
 * of separate code for each kind. A struct's table pairs its JSON keys with its members, and
 * writing and reading share it, so the two cannot drift apart. append_request_line wraps the
 * request in a RequestLine, whose `req` goes through kRequestCodec to write_request;
 * request_line_from_json comes back through the same codec to request_from_content. The tag is in
 * none of the tables: it comes from kRequestTags, by the position of the kind in Request::Kind.
 */
#include "ipc/request.h"

#include "ipc/service_line.h"
#include "json/fields.h"

namespace wf {

// A member added to ConfigPatch needs a row here too, or it is neither written nor read. A patch
// that holds only tcp_port is still written with all thirteen keys, twelve of them null. For
// manual_peers, null leaves the saved list alone while [] asks for an empty one.
template <>
inline constexpr auto json::fields<ConfigPatch> = json::Record{
    "struct ConfigPatch",
    field("display_name", &ConfigPatch::display_name, Presence::Optional),
    field("technical_name", &ConfigPatch::technical_name, Presence::Optional),
    field("download_dir", &ConfigPatch::download_dir, Presence::Optional),
    field("auto_accept", &ConfigPatch::auto_accept, Presence::Optional),
    field("play_sounds", &ConfigPatch::play_sounds, Presence::Optional),
    field("show_notifications", &ConfigPatch::show_notifications, Presence::Optional),
    field("start_at_login", &ConfigPatch::start_at_login, Presence::Optional),
    field("tcp_port", &ConfigPatch::tcp_port, Presence::Optional),
    field("udp_port", &ConfigPatch::udp_port, Presence::Optional),
    field("manual_peers", &ConfigPatch::manual_peers, Presence::Optional),
    field("photo_format", &ConfigPatch::photo_format, kPhotoFormatNames, Presence::Optional),
    field("check_for_updates", &ConfigPatch::check_for_updates, Presence::Optional),
    field("chat_style", &ConfigPatch::chat_style, kChatStyleNames, Presence::Optional),
};

template <>
inline constexpr auto json::fields<PeerPatch> = json::Record{
    "struct PeerPatch",
    field("alias", &PeerPatch::alias, Presence::Optional),
    field("pinned", &PeerPatch::pinned, Presence::Optional),
    field("blocked", &PeerPatch::blocked, Presence::Optional),
    field("files", &PeerPatch::files, kFilePolicyNames, Presence::Optional),
};

// The kinds of request, each after its tag.

template <>
inline constexpr auto json::fields<Request::Hello> = json::Record{
    "struct variant Request::Hello", field("role", &Request::Hello::role, kClientRoleNames)};

// The order of the rows is also the order of the array form, after the tag:
// ["history","everyone",50] gives conv "everyone" and limit 50.
template <>
inline constexpr auto json::fields<Request::History> = json::Record{
    "struct variant Request::History",
    field("conv", &Request::History::conv),
    field("limit", &Request::History::limit),
};

// Both members are strings, so with the rows swapped the array form would still read, but with the
// text in conv.
template <>
inline constexpr auto json::fields<Request::SendMessage> = json::Record{
    "struct variant Request::SendMessage",
    field("conv", &Request::SendMessage::conv),
    field("text", &Request::SendMessage::text),
};

template <>
inline constexpr auto json::fields<Request::SendFiles> = json::Record{
    "struct variant Request::SendFiles",
    field("peer", &Request::SendFiles::peer),
    field("paths", &Request::SendFiles::paths),
};

template <>
inline constexpr auto json::fields<Request::CancelTransfer> = json::Record{
    "struct variant Request::CancelTransfer", field("tid", &Request::CancelTransfer::tid)};

// `accept` is not marked optional although the struct defaults it to false: an answer has to be
// stated.
template <>
inline constexpr auto json::fields<Request::RespondOffer> = json::Record{
    "struct variant Request::RespondOffer",
    field("tid", &Request::RespondOffer::tid),
    field("accept", &Request::RespondOffer::accept),
};

template <>
inline constexpr auto json::fields<Request::MarkRead> =
    json::Record{"struct variant Request::MarkRead", field("conv", &Request::MarkRead::conv)};

// The patch stays an object of its own under "patch"; its keys are not mixed with "type".
template <>
inline constexpr auto json::fields<Request::UpdateConfig> = json::Record{
    "struct variant Request::UpdateConfig", field("patch", &Request::UpdateConfig::patch)};

template <>
inline constexpr auto json::fields<Request::AddPeer> =
    json::Record{"struct variant Request::AddPeer", field("spec", &Request::AddPeer::spec)};

template <>
inline constexpr auto json::fields<Request::AddFromLink> =
    json::Record{"struct variant Request::AddFromLink", field("link", &Request::AddFromLink::link)};

// This `id` names the device and sits inside "req", apart from the call number under the same key
// in RequestLine.
template <>
inline constexpr auto json::fields<Request::UpdatePeer> = json::Record{
    "struct variant Request::UpdatePeer",
    field("id", &Request::UpdatePeer::id),
    field("patch", &Request::UpdatePeer::patch),
};

template <>
inline constexpr auto json::fields<Request::ForgetPeer> =
    json::Record{"struct variant Request::ForgetPeer", field("id", &Request::ForgetPeer::id)};

template <>
inline constexpr auto json::fields<Request::ForgetUnusedPeers> =
    json::Record{"struct variant Request::ForgetUnusedPeers",
                 field("dry_run", &Request::ForgetUnusedPeers::dry_run)};

template <>
inline constexpr auto json::fields<Request::WebReceiveStop> =
    json::Record{"struct variant Request::WebReceiveStop",
                 field("cancel_uploads", &Request::WebReceiveStop::cancel_uploads)};

// The place of this table among the others has no effect on the tag's number, which follows
// Request::Kind, where this kind is last.
template <>
inline constexpr auto json::fields<Request::TransferStatus> = json::Record{
    "struct variant Request::TransferStatus",
    field("tid", &Request::TransferStatus::tid),
    field("dir", &Request::TransferStatus::dir, kDirectionNames),
};

// Without `conv` the member stays empty, which is how a front end says that it shows no
// conversation.
template <>
inline constexpr auto json::fields<Request::SetFocus> = json::Record{
    "struct variant Request::SetFocus",
    field("focused", &Request::SetFocus::focused),
    field("conv", &Request::SetFocus::conv, Presence::Optional),
};

// The kinds without fields: other members of their object are ignored;
// their array form holds the tag alone.
template <>
inline constexpr auto json::fields<Request::ConnectLink> =
    json::Record{"unit variant Request::ConnectLink"};

template <>
inline constexpr auto json::fields<Request::WebReceiveStart> =
    json::Record{"unit variant Request::WebReceiveStart"};

template <>
inline constexpr auto json::fields<Request::OpenWindow> =
    json::Record{"unit variant Request::OpenWindow"};

template <>
inline constexpr auto json::fields<Request::CheckForUpdate> =
    json::Record{"unit variant Request::CheckForUpdate"};

template <>
inline constexpr auto json::fields<Request::InstallUpdate> =
    json::Record{"unit variant Request::InstallUpdate"};

template <>
inline constexpr auto json::fields<Request::Quit> = json::Record{"unit variant Request::Quit"};

template <>
inline constexpr auto json::fields<Request::WebReceiveStatus> =
    json::Record{"unit variant Request::WebReceiveStatus"};

namespace {

// Names and numbers both follow kRequestTags: "quit" and 20 select the same kind. A new kind goes
// at the end of both that list and Request::Kind; the static_assert beside them compares only
// their sizes, not their order.
constexpr json::TaggedSpec kRequestSpec = {"internally tagged enum Request", "type", kRequestTags};

Result<Request> request_from_content(const json::Value& v) {
  return json::read_tagged_as<Request, Request::Kind>(v, kRequestSpec);
}

// The tag and the members both come from r.kind, so the written "type" matches the fields that
// follow it.
void write_request(json::Writer& w, const Request& r) {
  json::write_tagged(w, "type", request_tag(r), r.kind);
}

// Joins the two functions so that a whole tagged Request can serve as the value of one field, as
// `req` does below.
constexpr auto kRequestCodec = json::codec(&request_from_content, &write_request);

}  // namespace

template <>
inline constexpr auto json::fields<RequestLine> = json::Record{
    "struct RequestLine",
    field("id", &RequestLine::id),
    field("req", &RequestLine::req, kRequestCodec),
};

// Appends, so text already in `out` stays and several lines can be gathered in one buffer. With id
// 7 and a Quit request it adds {"id":7,"req":{"type":"quit"}} and the newline.
void append_request_line(std::string& out, std::uint64_t id, const Request& request) {
  json::Writer w(out);
  w.begin_object();
  // The temporary RequestLine holds a copy of the request, made so that the writer can use the
  // same table as the reader.
  json::write_members(w, RequestLine{id, request});
  w.end_object();
  out.push_back('\n');
}

// read_service_line deals with the text and hands the parsed value to the lambda, which reads it
// by the RequestLine table.
Result<RequestLine> request_line_from_json(std::string_view text) {
  return read_service_line<RequestLine>(
      text, [](const json::Value& v) { return json::read_as<RequestLine>(v); });
}

}  // namespace wf
