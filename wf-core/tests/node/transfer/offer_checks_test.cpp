/*
 * Pins down which transfer offers validate_offer accepts and in which words it refuses the others.
 * The small tests start from one good offer, change it and compare the error text, so a reworded
 * message fails here too. Two large tests fill an offer up to the limit constants and pass it
 * through frame_to_json and frame_from_json, once as written and once rewritten by as_arrays, to
 * show that a permitted offer can also be read as a frame and held in memory. The last test covers
 * the one-line summary of an offer.
 */
#include "transfer/offer_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "secure/channel.h"
#include "transfer/held_offers.h"

namespace wf {
namespace {

// One folder "a" holding one file of 5 bytes.
Offer good_offer() {
  Offer o;
  o.tid = "t-1";
  o.tops = {{"a", true}};
  o.files = {{"a/x", 5}};
  o.dirs = {"a"};
  // Must equal the sum of the file sizes, so a test that changes the files has to set this as
  // well.
  o.total = 5;
  return o;
}

// One change to a fresh good offer and the outcome it must have; `what` labels the failure
// messages.
struct Case {
  const char* what;
  std::function<void(Offer&)> change;
  std::string error;  // empty: accepted
};

TEST(ValidateOffer, EveryLimitAtAndBeyondItsBound) {
  // A constant expression, so the lambdas below can read its value although they capture nothing.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"good", [](Offer&) {}, ""},
      {"tid of 64 bytes", [](Offer& o) { o.tid = std::string(64, 'A'); }, ""},
      {"tid of 65 bytes", [](Offer& o) { o.tid = std::string(65, 'A'); }, "bad transfer id"},
      {"empty tid", [](Offer& o) { o.tid = ""; }, "bad transfer id"},
      {"tid with underscore", [](Offer& o) { o.tid = "a_b"; }, "bad transfer id"},
      {"tid with dot", [](Offer& o) { o.tid = "a.b"; }, "bad transfer id"},
      {"tid with a non-ASCII letter", [](Offer& o) { o.tid = "\xC3\xA9"; }, "bad transfer id"},
      {"no item",
       [](Offer& o) {
         // Files and total go too, so that the empty item list is the only thing left to refuse.
         o.tops.clear();
         o.files.clear();
         o.total = 0;
       },
       "bad item list"},
      {"100 items",
       [](Offer& o) {
         // Counts from 1 because the good offer already has the item "a": 99 more make 100. The
         // names are numbers, so none is a duplicate.
         for (int i = 1; i < 100; ++i) o.tops.push_back({std::to_string(i), false});
       },
       ""},
      {"101 items",
       [](Offer& o) {
         for (int i = 1; i < 101; ++i) o.tops.push_back({std::to_string(i), false});
       },
       "bad item list"},
      {"20,000 files",
       [](Offer& o) {
         // The same path 20,000 times: a repeated file path is accepted. Files of size 0 keep the
         // sum at 0, which the total must match.
         o.files.assign(20000, {"a/x", 0});
         o.total = 0;
       },
       ""},
      {"20,001 files",
       [](Offer& o) {
         o.files.assign(20001, {"a/x", 0});
         o.total = 0;
       },
       "too many files"},
      {"20,000 dirs", [](Offer& o) { o.dirs.assign(20000, "a"); }, ""},
      {"20,001 dirs", [](Offer& o) { o.dirs.assign(20001, "a"); }, "too many directories"},
      {"name of 1,024 bytes",
       [](Offer& o) {
         // The file has to move under the new name, or it would lie outside the offered items. The
         // next case can leave it behind, since an illegal name is reported before any file path.
         o.tops[0].name = std::string(1024, 'n');
         o.files[0].rel = o.tops[0].name + "/x";
       },
       ""},
      {"name of 1,025 bytes", [](Offer& o) { o.tops[0].name = std::string(1025, 'n'); },
       "illegal item name"},
      {"empty name", [](Offer& o) { o.tops[0].name = ""; }, "illegal item name"},
      {"name .", [](Offer& o) { o.tops[0].name = "."; }, "illegal item name"},
      {"name ..", [](Offer& o) { o.tops[0].name = ".."; }, "illegal item name"},
      {"name with /", [](Offer& o) { o.tops[0].name = "a/b"; }, "illegal item name"},
      {"name with \\", [](Offer& o) { o.tops[0].name = "a\\b"; }, "illegal item name"},
      {"a and A",
       [](Offer& o) {
         // Letter case counts: "a" and "A" are two names.
         o.tops.push_back({"A", false});
       },
       ""},
      {"a twice",
       [](Offer& o) {
         // A duplicate even though one is a folder and the other is not: only the name is
         // compared.
         o.tops.push_back({"a", false});
       },
       "duplicate item name"},
      {"path of 4,096 bytes", [](Offer& o) { o.files[0].rel = "a/" + std::string(4094, 'p'); }, ""},
      {"path of 4,097 bytes", [](Offer& o) { o.files[0].rel = "a/" + std::string(4095, 'p'); },
       "bad file path"},
      {"empty path", [](Offer& o) { o.files[0].rel = ""; }, "bad file path"},
      {"path /a/b", [](Offer& o) { o.files[0].rel = "/a/b"; }, ""},
      {"path a\\b", [](Offer& o) { o.files[0].rel = "a\\b"; }, ""},
      {"path a/../../x", [](Offer& o) { o.files[0].rel = "a/../../x"; }, ""},
      {"path //", [](Offer& o) { o.files[0].rel = "//"; }, "file outside offered items"},
      {"path b/x", [](Offer& o) { o.files[0].rel = "b/x"; }, "file outside offered items"},
      {"file under an item that is a file",
       [](Offer& o) {
         // An item's `dir` flag has no say in whether a file may lie beneath it.
         o.tops[0].dir = false;
         o.files[0].rel = "a/deeper";
       },
       ""},
      {"sizes that overflow",
       [](Offer& o) {
         // In 64 bits the largest value plus 1 wraps to 0, which is just the total given here.
         // Comparing the wrapped sum with the total would accept the offer, so the overflow has to
         // be noticed while adding.
         o.files = {{"a/x", max}, {"a/y", 1}};
         o.total = 0;
       },
       "size overflow"},
      {"largest sum",
       [](Offer& o) {
         // (max - 1) + 1 is exactly max: the sum may reach the end of the range, but not pass it.
         o.files = {{"a/x", max - 1}, {"a/y", 1}};
         o.total = max;
       },
       ""},
      {"empty dir entry", [](Offer& o) { o.dirs.push_back(""); }, ""},
      {"dir of 4,096 bytes", [](Offer& o) { o.dirs.push_back(std::string(4096, 'd')); }, ""},
      {"dir of 4,097 bytes", [](Offer& o) { o.dirs.push_back(std::string(4097, 'd')); },
       "bad directory path"},
      {"dir outside every item", [](Offer& o) { o.dirs.push_back("zzz/../.."); }, ""},
      {"total one too many", [](Offer& o) { o.total = 6; }, "size mismatch"},
      {"total one too few", [](Offer& o) { o.total = 4; }, "size mismatch"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change leaks into the next one.
    Offer offer = good_offer();
    c.change(offer);
    const auto result = validate_offer(offer);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData) << c.what;
    }
  }
}

TEST(ValidateOffer, ReturnsTheTotal) {
  Offer offer = good_offer();
  // Items without any file are a valid offer, whose total is 0.
  offer.files = {};
  offer.total = 0;
  ASSERT_TRUE(validate_offer(offer).ok());
  EXPECT_EQ(*validate_offer(offer), 0u);
  offer.total = 1;
  EXPECT_EQ(validate_offer(offer).error().message(), "size mismatch");
  EXPECT_EQ(*validate_offer(good_offer()), 5u);
}

TEST(ValidateOffer, TheEarliestRuleBrokenIsReported) {
  // Each offer breaks its rule and every later one.
  Offer offer = good_offer();
  // Faults are added from the last rule to the first, and none is repaired. Each expected message
  // therefore also shows that its rule is checked before those of the steps above it.
  offer.total = 99;
  offer.dirs.push_back(std::string(5000, 'd'));
  EXPECT_EQ(validate_offer(offer).error().message(), "bad directory path");
  offer.files.push_back({"nowhere/x", 1});
  EXPECT_EQ(validate_offer(offer).error().message(), "file outside offered items");
  // Put in front, so that the empty path is met before "nowhere/x" when the files are walked in
  // order.
  offer.files.insert(offer.files.begin(), OfferFile{"", 1});
  EXPECT_EQ(validate_offer(offer).error().message(), "bad file path");
  offer.tops.push_back({"a", true});
  EXPECT_EQ(validate_offer(offer).error().message(), "duplicate item name");
  offer.tops.insert(offer.tops.begin(), OfferTop{"..", true});
  EXPECT_EQ(validate_offer(offer).error().message(), "illegal item name");
  // Growing the list adds empty strings, which are accepted as directories; only their number is
  // wrong. The count is reported before the illegal item name, so the lists are measured before
  // their entries are examined.
  offer.dirs.resize(20001);
  EXPECT_EQ(validate_offer(offer).error().message(), "too many directories");
  offer.files.resize(20001);
  EXPECT_EQ(validate_offer(offer).error().message(), "too many files");
  offer.tops.resize(101);
  EXPECT_EQ(validate_offer(offer).error().message(), "bad item list");
  offer.tid = "bad id";
  EXPECT_EQ(validate_offer(offer).error().message(), "bad transfer id");
}

// `v` with every object made the array of its members' values: the array
// form of a frame and of each record in it.
json::Value as_arrays(json::Value v) {
  if (v.is_object()) {
    json::Array elements;
    // The keys are dropped, and only the position tells the fields apart afterwards:
    // {"a":{"b":1},"c":2} becomes [[1],2]. The members must therefore be taken in their written
    // order.
    for (auto& member : v.as_object()) elements.push_back(as_arrays(std::move(member.second)));
    return json::Value(std::move(elements));
  }
  if (v.is_array()) {
    // An array stays one, but the records inside it may be objects.
    for (json::Value& element : v.as_array()) element = as_arrays(std::move(element));
  }
  return v;
}

// A frame's document may hold only so many values: the largest offer that
// passes the checks, and the acceptance that resumes every file of it, stay
// within that limit in either form.
TEST(ValidateOffer, TheLargestValidOfferAndItsAcceptanceReadAsFramesInEitherForm) {
  Offer offer;
  offer.tid = std::string(kMaxTransferIdBytes, 't');
  for (std::size_t i = 0; i < kMaxOfferItems; ++i) {
    offer.tops.push_back({"item" + std::to_string(i), true});
  }
  for (std::size_t i = 0; i < kMaxOfferFiles; ++i) {
    offer.files.push_back({"item0/" + std::to_string(i), i});
    // Sizes run from 0 upwards, so that mixed-up records would show in the comparison. For 20,000
    // files the total is 19,999 * 20,000 / 2 = 199,990,000.
    offer.total += i;
  }
  for (std::size_t i = 0; i < kMaxOfferDirs; ++i)
    offer.dirs.push_back("item1/" + std::to_string(i));
  ASSERT_TRUE(validate_offer(offer).ok()) << validate_offer(offer).error().message();
  // Copies the transfer id, so it has to be built before the offer is moved into the array of
  // frames below.
  frame::Accept accept{offer.tid, {}, {}};
  for (std::uint32_t i = 0; i < kMaxOfferFiles; ++i) accept.resume.push_back({i, i});

  const Frame frames[] = {frame::Offer{std::move(offer)}, std::move(accept)};
  for (const Frame& frame : frames) {
    const std::string as_objects = frame_to_json(frame);
    const std::string arrays = json::to_compact(as_arrays(*json::parse(as_objects)));
    for (const std::string& text : {as_objects, arrays}) {
      auto read = frame_from_json(text);
      // Prints only the start of the text, which is far too long for a failure message.
      ASSERT_TRUE(read.ok()) << text.substr(0, 40) << ": " << read.error().message();
      EXPECT_TRUE(*read == frame) << text.substr(0, 40);
    }
  }
}

// What decoding the largest offer a device may send holds (its paths
// filling the 16 MiB of a frame), in either form, is counted before the
// frame is decoded, and a device that holds nothing else may hold that
// much: the largest offer still comes in, alone. It is weighed at about
// what it holds once decoded.
TEST(ValidateOffer, WhatDecodingTheLargestOfferHoldsIsGrantedToADeviceAlone) {
  Offer offer;
  offer.tid = std::string(kMaxTransferIdBytes, 't');
  for (std::size_t i = 0; i < kMaxOfferItems; ++i) {
    offer.tops.push_back({"item" + std::to_string(i), true});
  }
  // With the index added, a path has at most 6 + 790 + 5 = 801 bytes, so 20,000 of them come to
  // about 16,000,000 bytes. The length is chosen to meet both size checks below; changing the
  // field names or the limits may call for another one.
  const std::string path = "item0/" + std::string(790, 'p');
  for (std::size_t i = 0; i < kMaxOfferFiles; ++i) {
    offer.files.push_back({path + std::to_string(i), 1});
    offer.dirs.push_back("item1/" + std::to_string(i));
  }
  offer.total = kMaxOfferFiles;
  ASSERT_TRUE(validate_offer(offer).ok()) << validate_offer(offer).error().message();
  const std::string as_objects = frame_to_json(frame::Offer{std::move(offer)});
  const std::string arrays = json::to_compact(as_arrays(*json::parse(as_objects)));
  for (const std::string& text : {as_objects, arrays}) {
    ASSERT_LE(text.size(), kMaxFrameSize);
    // Keeps the test honest: an offer that fills less than nine tenths of a frame would say little
    // about the largest one.
    ASSERT_GT(text.size(), kMaxFrameSize * 9 / 10);
    Result<Frame> read = frame_from_json(text);
    ASSERT_TRUE(read.ok());
    const std::size_t decoded = offer_memory(std::get<frame::Offer>(*read).offer);
    // Works from the text alone, while the line above measures the offer that was really decoded.
    const std::size_t weighed = frame_decoding_bound(text);
    std::cout << "a frame of " << text.size() << " bytes, weighed at " << weighed
              << " bytes before it is decoded, holds " << decoded << " decoded\n";
    EXPECT_GE(weighed, decoded);
    // The bound may exceed the real use by a twentieth at most: for 20,000,000 bytes decoded, up
    // to 21,000,000.
    EXPECT_LE(weighed, decoded + decoded / 20);
    // New for each form, so the device "d" holds nothing yet when it asks.
    HeldOffers held;
    EXPECT_TRUE(held.take("d", weighed).ok()) << weighed;
  }
}

TEST(OfferSummary, OneFileOneFolderOrItems) {
  const std::vector<OfferTop> file = {{"notes.txt", false}};
  const std::vector<OfferTop> folder = {{"Photos", true}};
  const std::vector<OfferTop> two = {{"a", false}, {"b", false}};
  EXPECT_EQ(offer_summary(file, 1), "notes.txt");
  // A single file is shown by its name alone, whatever count is passed.
  EXPECT_EQ(offer_summary(file, 7), "notes.txt");
  EXPECT_EQ(offer_summary(folder, 1), "Photos (1 file)");
  EXPECT_EQ(offer_summary(folder, 12), "Photos (12 files)");
  // Only a count of 1 takes the singular; 0 reads "files".
  EXPECT_EQ(offer_summary(folder, 0), "Photos (0 files)");
  EXPECT_EQ(offer_summary(two, 2), "2 items (2 files)");
  // Folders and files count alike as items, and the file count is the one passed in, not derived
  // from the list.
  EXPECT_EQ(offer_summary(std::vector<OfferTop>{{"a", true}, {"b", true}, {"c", false}}, 1),
            "3 items (1 file)");
  EXPECT_EQ(offer_summary({}, 0), "0 items (0 files)");
}

}  // namespace
}  // namespace wf
