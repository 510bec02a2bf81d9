// The two pages of the upload server: the upload page, from which a browser
// sends files to this device, and the "Nothing here" page for every other
// address. Both are complete documents with no outside resources, so they
// work under the server's strict content policy and without internet.
//
// Pure functions over constant texts; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace wf {

// The upload page with the placeholders "{{NAME}}" (title and heading) and
// "{{BASE}}" (the path its script sends to).
extern const std::string_view kUploadPageTemplate;

// The answer to every address that is not the server's.
extern const std::string_view kNothingHerePage;

// "&", "<", ">", the double quote and the apostrophe as entities; every other
// character unchanged.
std::string html_escape(std::string_view text);

// The upload page for this device: every "{{NAME}}" replaced by the escaped
// display name first, then every "{{BASE}}" by `base` (so a name that itself
// holds "{{BASE}}" shows the base there).
std::string upload_page(std::string_view display_name, std::string_view base);

}  // namespace wf
