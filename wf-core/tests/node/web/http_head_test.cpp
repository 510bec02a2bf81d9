/*
 * Checks the text side of the upload server without a connection: reading a request head into
 * fields, and building the page sent back. The parsers answer with an empty optional when they
 * refuse their input, so the tests cover both accepted values and refusals.
 */
#include <gtest/gtest.h>

#include "web/http_head.h"
#include "web/pages.h"

namespace wf {
namespace {

TEST(ParseContentLength, DecimalWithOptionalPlus) {
  // The largest 64-bit value is accepted and one more is refused instead of wrapping round. A
  // trailing space is refused here, though the head parser accepts one around a header's value.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_content_length(text), expected) << "'" << text << "'";
  }
}

TEST(ParseRequestHead, ReadsTheFieldsTheServerUses) {
  // Header names and the values "Chunked" and "100-Continue" match in any case, chunked may be one
  // item of a list, and a line without a colon is skipped rather than failing the head.
  auto head = parse_request_head(
      "POST /abcde/upload?name=a.txt HTTP/1.1\r\n"
      "Host: x\r\n"
      "content-LENGTH:12\r\n"
      "Content-Length:  +5 \r\n"
      "Transfer-Encoding: gzip, Chunked\r\n"
      "Expect: 100-Continue\r\n"
      "a line without colon\r\n"
      "User-Agent: Mozilla/5.0 (iPhone)");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/abcde/upload?name=a.txt");
  EXPECT_EQ(head->content_length, 5u);  // the last one counts
  EXPECT_TRUE(head->chunked);
  EXPECT_TRUE(head->expect_continue);
  EXPECT_EQ(head->user_agent, "Mozilla/5.0 (iPhone)");
}

TEST(ParseRequestHead, ExpectMustBeExactlyContinue) {
  // Unlike Transfer-Encoding, where one item of the list is enough, Expect counts only when its
  // whole value matches.
  EXPECT_FALSE(parse_request_head("POST / HTTP/1.1\r\nExpect: 100-continue, x")->expect_continue);
  EXPECT_FALSE(parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: gzip")->chunked);
  auto bare = parse_request_head("GET /");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->target, "/");
  EXPECT_FALSE(bare->content_length);
  EXPECT_EQ(bare->user_agent, "");
}

TEST(ParseRequestHead, GivesUpOnABrokenHead) {
  EXPECT_FALSE(parse_request_head("GET"));                   // no space
  EXPECT_FALSE(parse_request_head("GET /\r\nX: \xff\xfe"));  // not UTF-8
  EXPECT_FALSE(parse_request_head(""));
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(html_escape("Tom & \"Jerry's\" <pc>"), "Tom &amp; &quot;Jerry&#39;s&quot; &lt;pc&gt;");
  EXPECT_EQ(html_escape("Zoë"), "Zoë");
}

TEST(UploadPage, FillsNameThenBase) {
  // The name itself contains the placeholder, which shows the order of filling: the name goes in
  // first, escaped, and the base then replaces the placeholder inside it too. Filling the base
  // first would leave "{{BASE}}" in the title.
  const std::string page = upload_page("A&B {{BASE}}", "/abcde");
  EXPECT_NE(page.find("<title>Send files to A&amp;B /abcde</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Send files to A&amp;B /abcde</h1>"), std::string::npos);
  EXPECT_NE(page.find("const BASE = \"/abcde\";"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  for (std::string_view text :
       {"They go straight to that device over your local network.", "Choose files",
        "or drop files here", "Waiting…", "Starting…", "Sent ✓",
        "Wobblefern · Keep this page open until every file says Sent.",
        "Connection lost. Is the Receive files window still open?",
        "Folders can't be sent from a browser. Choose the files inside, or zip the folder.",
        "const MAX_PARALLEL = 2;"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Pins the page's length in bytes, so a change to its text needs this number changed as well.
  EXPECT_EQ(kNothingHerePage.size(), 381u);
}

}  // namespace
}  // namespace wf
