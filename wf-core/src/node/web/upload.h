// One file sent from a browser: the upload page posts each file as the raw
// body of one request to "{base}/upload?name=...". The handler checks the
// request, registers the upload so that every front end sees its progress,
// streams the body into the upload's working folder, syncs it to disk,
// moves it into the download folder under a free name that tells which
// kind of device sent it ("web_iphone__2026-12-13__photo.jpg"), answers the
// browser and records the outcome.
//
// The working folder ".wobblefern-partial/web-{id}" is removed whatever the
// outcome, so nothing partial stays in the download folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "async/cancellation_token.h"
#include "web/client_limits.h"
#include "web/http_head.h"

namespace wf {

class WebHost;

// The texts of the outcomes the browser and the front ends see.
inline constexpr std::string_view kCantWriteFolder = "can't write to the download folder";
inline constexpr std::string_view kCantWriteFile = "can't write the file";
inline constexpr std::string_view kBrowserStopped = "the browser stopped sending";
inline constexpr std::string_view kConnectionLost = "the connection was lost";
inline constexpr std::string_view kCanceledHere = "Canceled on the receiving device.";

// "web_iphone", "web_ipad", "web_android", "web_windows", "web_chromebook",
// "web_mac", "web_linux" (the first that the User-Agent names, in this
// order, without regard to ASCII case), or "web".
std::string upload_device_kind(std::string_view user_agent);

// The file name a request asks for: the decoded value of the query key
// "name" (the last one that decodes; "file" when there is none), after its
// last "/" or "\", made safe by sanitize_file_name.
std::string upload_name_from_query(std::string_view query);

// Receives one upload on `socket` and answers it; the caller closes the
// connection afterwards. `stop` is the server's stop token.
asio::awaitable<void> handle_upload(asio::ip::tcp::socket& socket, RequestHead head,
                                    std::string_view query, std::shared_ptr<WebHost> node,
                                    CancellationToken stop, WebServerLimits limits);

}  // namespace wf
