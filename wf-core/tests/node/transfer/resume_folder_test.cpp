#include "transfer/resume_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "filenames/sanitize.h"
#include "peak_memory.h"
#include "platform/unique_fd.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"
#include "transfer/resume_folders.h"

namespace wf {
namespace {

using platform::OpenFolder;
using testing_support::create_resume_folder;

using testing::exists;
using testing::mode_of;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

PartialMeta sample_meta() {
  PartialMeta meta;
  meta.tid = "t-1";
  meta.sender_id = "abcdefghjkmnpqrstuvwxyz234";
  meta.files = {{"A/x", 3}, {"n.txt", 0}};
  meta.tops = {{"A", "lap__2024-05-01__A"}, {"n.txt", "lap__2024-05-01__n.txt"}};
  meta.created = 1'700'000'000'000;
  return meta;
}

OpenFolder folder_at(const std::string& path) {
  auto folder = platform::open_folder(path);
  EXPECT_TRUE(folder.ok()) << folder.error().full_text();
  return folder ? std::move(*folder) : OpenFolder();
}

Offer offer_for(const PartialMeta& meta) {
  Offer offer;
  offer.tid = meta.tid;
  for (const auto& [rel, size] : meta.files) offer.files.push_back({rel, size});
  offer.tops = {{"A", true}, {"n.txt", false}};
  return offer;
}

TEST(ResumeFolder, Names) {
  EXPECT_EQ(resume_folder_name("abcdefghjkmnpqrstuvwxyz234", "t-1"), "abcdefghjkmnpqrs-t-1");
  EXPECT_EQ(resume_folder_path("/dl", "abcdefghjkmnpqrstuvwxyz234", "t-1"),
            "/dl/.wobblefern-partial/abcdefghjkmnpqrs-t-1");
  EXPECT_EQ(partial_file_path("/r", 12), "/r/12.part");
}

TEST(PartialMeta, PrettyTextWithPairsAndAnEmptyList) {
  PartialMeta meta = sample_meta();
  meta.files.resize(1);
  meta.tops.clear();
  EXPECT_EQ(partial_meta_json(meta),
            "{\n"
            "  \"tid\": \"t-1\",\n"
            "  \"sender_id\": \"abcdefghjkmnpqrstuvwxyz234\",\n"
            "  \"files\": [\n"
            "    [\n"
            "      \"A/x\",\n"
            "      3\n"
            "    ]\n"
            "  ],\n"
            "  \"tops\": [],\n"
            "  \"created\": 1700000000000\n"
            "}");
  meta.files.clear();
  EXPECT_NE(partial_meta_json(meta).find("\"files\": [],"), std::string::npos);
}

TEST(PartialMeta, BothFormsAndTheirErrors) {
  const PartialMeta meta = sample_meta();
  auto back = parse_partial_meta(partial_meta_json(meta));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, meta);

  const std::string list = R"(["t","s",[["a",1]],[["a","b"]],-3])";
  auto from_list = parse_partial_meta(list);
  ASSERT_TRUE(from_list.ok()) << from_list.error().message();
  EXPECT_EQ(from_list->created, -3);
  EXPECT_EQ(from_list->tops[0].second, "b");

  const char* refused[] = {
      R"(["t","s",[["a",1,2]],[],0])",                        // a pair of three
      R"(["t","s",[["a"]],[],0])",                            // a pair of one
      R"(["t","s",[],[["a","b"]],0] x)",                      // something after the value
      R"({"tid":"t","sender_id":"s","files":[],"tops":[]})",  // created missing
      R"({"tid":"t","tid":"t","sender_id":"s","files":[],"tops":[],"created":0})",
      R"(["t","s",[["a",-1]],[],0])",            // a negative size
      R"(["t","s",[],[],9223372036854775808])",  // created beyond i64
  };
  for (const char* text : refused) EXPECT_FALSE(parse_partial_meta(text).ok()) << text;

  auto extra = parse_partial_meta(
      R"({"tid":"t","more":[1],"sender_id":"s","files":[],"tops":[],"created":0})");
  EXPECT_TRUE(extra.ok());
}

TEST(PartialMeta, WrittenAndReadBackInItsFolder) {
  TempDir dl;
  auto folder = create_resume_folder(dl.path(), "abcdefghjkmnpqrs-t-1");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_FALSE(read_partial_meta(*folder).has_value());
  ASSERT_TRUE(write_partial_meta(*folder, sample_meta()).ok());
  EXPECT_EQ(read_partial_meta(*folder), sample_meta());
  EXPECT_FALSE(exists(folder->path() + "/meta.tmp-" + std::to_string(::getpid())));
  write_bytes(folder->path() + "/meta.json", "{broken");
  EXPECT_FALSE(read_partial_meta(*folder).has_value());
}

// A record of many files goes to its file in pieces, byte for byte its
// text, whether its files come from the record or from the offer; and the
// most bytes an offer's record can take are those of its record with local
// names as long as a name may be and the longest time.
TEST(PartialMeta, ALargeRecordIsWrittenInPiecesAndItsSizeIsKnownBeforehand) {
  PartialMeta meta = sample_meta();
  for (int i = 0; i < 3000; ++i) {
    std::string rel = "A/" + std::to_string(i) + "\t\"\\/\xc3\xa9";
    rel.resize(100, 'r');
    meta.files.emplace_back(std::move(rel), static_cast<std::uint64_t>(i) * 1'000'003);
  }
  const std::string text = partial_meta_json(meta);
  ASSERT_GT(text.size(), 300'000u);
  TempDir dl;
  auto folder = create_resume_folder(dl.path(), "abcdefghjkmnpqrs-t-1");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  ASSERT_TRUE(write_partial_meta(*folder, meta).ok());
  EXPECT_TRUE(read_bytes(folder->path() + "/meta.json") == text);
  PartialMeta head = meta;
  head.files.clear();
  const Offer offer = offer_for(meta);
  ASSERT_TRUE(write_partial_meta(*folder, head, offer).ok());
  EXPECT_TRUE(read_bytes(folder->path() + "/meta.json") == text);

  PartialMeta longest = meta;
  for (auto& [offered, local] : longest.tops) local = std::string(kMaxNameBytes, 'n');
  longest.created = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(partial_meta_bound(offer, meta.sender_id), partial_meta_json(longest).size());
  Offer none = offer;
  none.files.clear();
  longest.files.clear();
  EXPECT_EQ(partial_meta_bound(none, meta.sender_id), partial_meta_json(longest).size());
}

// A record of many megabytes is never held whole while it is written, from
// its own list of files or from an offer's: writing it lifts the peak of
// memory by little more than a piece of its text, where the whole text
// would lift it by megabytes.
TEST(PartialMeta, ARecordOfManyMegabytesIsNeverHeldWholeWhileWritten) {
  PartialMeta meta = sample_meta();
  for (int i = 0; i < 4000; ++i) {
    std::string rel = "A/" + std::to_string(i) + "-";
    rel.resize(3000, 'r');
    meta.files.emplace_back(std::move(rel), static_cast<std::uint64_t>(i));
  }
  const Offer offer = offer_for(meta);
  const std::uint64_t text = partial_meta_bound(offer, meta.sender_id);
  ASSERT_GT(text, 12'000'000u);
  PartialMeta head = meta;
  head.files.clear();
  TempDir dl;
  auto folder = create_resume_folder(dl.path(), "abcdefghjkmnpqrs-t-1");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  struct Source {
    const char* what;
    std::function<Status()> write;
  };
  const Source sources[] = {
      {"from the record", [&] { return write_partial_meta(*folder, meta); }},
      {"from the offer", [&] { return write_partial_meta(*folder, head, offer); }},
  };
  for (const Source& source : sources) {
    // Measured on a second write, less what measuring lifts by itself: the
    // first brings the code into memory.
    const std::optional<long> growth = testing::held_at_peak_kib([&] {
      if (!source.write().ok()) std::abort();
    });
    ASSERT_TRUE(source.write().ok()) << source.what;
    EXPECT_TRUE(read_bytes(folder->path() + "/meta.json") == partial_meta_json(meta))
        << source.what;
    if (!growth) {
      std::cout << source.what << ": " << testing::kMemoryBoundsSkipped << "\n";
      continue;
    }
    std::cout << source.what << ": a record of " << text << " bytes lifted the peak by " << *growth
              << " KiB\n";
    EXPECT_LT(*growth, 2048) << source.what;
  }
}

// The record of a resumed transfer is read a piece at a time and compared
// with the offer as it is read: a record of the largest valid offer's paths
// (some 16 MB) makes its reader hold a few pieces of it and a path, where
// reading it whole into a tree and copying its paths held some 52 MB beside
// the offer's own. It answers as reading it whole and comparing does: the
// record without its files when it is this sender's record of exactly
// these files, nothing otherwise.
TEST(PartialMeta, AResumedTransfersRecordIsComparedWithItsOfferAPieceAtATime) {
  PartialMeta meta = sample_meta();
  meta.files.clear();
  for (int i = 0; i < 20000; ++i) {
    std::string rel = "A/" + std::to_string(i) + "-";
    rel.resize(800, 'r');
    meta.files.emplace_back(std::move(rel), static_cast<std::uint64_t>(i));
  }
  const Offer offer = offer_for(meta);
  PartialMeta head = meta;
  head.files.clear();
  TempDir dl;
  auto folder = create_resume_folder(dl.path(), "abcdefghjkmnpqrs-t-1");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  ASSERT_TRUE(write_partial_meta(*folder, meta).ok());
  const std::string text = partial_meta_json(meta);
  ASSERT_GT(text.size(), 16'000'000u);

  const std::optional<long> held = testing::held_at_peak_kib(
      [&] { (void)read_record_of_offer(*folder, meta.sender_id, offer); });
  if (held) {
    std::cout << "reading back a record of " << text.size() / 1024 << " KiB held " << *held
              << " KiB at the peak\n";
    EXPECT_LT(*held, 1024);
  } else {
    std::cout << testing::kMemoryBoundsSkipped << "\n";
  }

  EXPECT_EQ(read_record_of_offer(*folder, meta.sender_id, offer), std::optional(head));
  // Read for its head alone, as the cleaning of old records does: the
  // same record without its files, holding as little.
  const std::optional<long> head_held =
      testing::held_at_peak_kib([&] { (void)read_record_head(*folder); });
  if (head_held) {
    std::cout << "reading back its head held " << *head_held << " KiB at the peak\n";
    EXPECT_LT(*head_held, 1024);
  }
  EXPECT_EQ(read_record_head(*folder), std::optional(head));
  Offer fewer = offer;
  fewer.files.pop_back();
  Offer resized = offer;
  resized.files.back().size += 1;
  Offer renamed = offer;
  renamed.files[10000].rel.back() = 's';
  Offer more = offer;
  more.files.push_back({"A/more", 1});
  const struct {
    const char* what;
    std::string sender;
    const Offer& offer;
  } others[] = {
      {"another sender", "otherdevice", offer},
      {"a file fewer", meta.sender_id, fewer},
      {"a file more", meta.sender_id, more},
      {"the last file's size", meta.sender_id, resized},
      {"a path in the middle", meta.sender_id, renamed},
  };
  for (const auto& other : others) {
    EXPECT_FALSE(read_record_of_offer(*folder, other.sender, other.offer)) << other.what;
  }
  // A record cut short, or followed by more than white space, is none.
  write_bytes(folder->path() + "/meta.json", text.substr(0, text.size() - 1));
  EXPECT_FALSE(read_record_of_offer(*folder, meta.sender_id, offer));
  write_bytes(folder->path() + "/meta.json", text + "\n x");
  EXPECT_FALSE(read_record_of_offer(*folder, meta.sender_id, offer));
  write_bytes(folder->path() + "/meta.json", text + "\n ");
  EXPECT_EQ(read_record_of_offer(*folder, meta.sender_id, offer), std::optional(head));
}

TEST(PartialMeta, MatchesOnlyTheSameSenderAndFiles) {
  const PartialMeta meta = sample_meta();
  const Offer offer = offer_for(meta);
  EXPECT_TRUE(meta_matches_offer(meta, meta.sender_id, offer));
  EXPECT_FALSE(meta_matches_offer(meta, "otherdevice", offer));
  Offer resized = offer;
  resized.files[0].size = 4;
  EXPECT_FALSE(meta_matches_offer(meta, meta.sender_id, resized));
  Offer renamed = offer;
  renamed.files[1].rel = "N.txt";
  EXPECT_FALSE(meta_matches_offer(meta, meta.sender_id, renamed));
  Offer fewer = offer;
  fewer.files.pop_back();
  EXPECT_FALSE(meta_matches_offer(meta, meta.sender_id, fewer));
  Offer other_tid = offer;
  other_tid.tid = "t-2";  // the folder's name already carries the tid
  EXPECT_TRUE(meta_matches_offer(meta, meta.sender_id, other_tid));
}

TEST(PartialMeta, ResumedTopNamesInOfferOrderTheLaterPairWinning) {
  PartialMeta meta = sample_meta();
  meta.tops.push_back({"A", "lap__2024-05-01__A__2"});
  Offer offer = offer_for(meta);
  EXPECT_EQ(resumed_top_names(meta, offer),
            (std::vector<std::string>{"lap__2024-05-01__A__2", "lap__2024-05-01__n.txt"}));
  offer.tops.push_back({"new", false});
  EXPECT_FALSE(resumed_top_names(meta, offer).has_value());
}

TEST(DoneLog, LinesSignsCarriageReturnsAndRange) {
  EXPECT_EQ(parse_done_log("3\n\n 5 \r\n+7\n-1\nx\n99999999999\n3\n+\n4294967295"),
            (std::set<std::uint32_t>{3, 5, 7, 4294967295u}));
  EXPECT_TRUE(parse_done_log("3\n\xFF\n5\n").empty());
  EXPECT_TRUE(parse_done_log("").empty());

  TempDir dir;
  const OpenFolder folder = folder_at(dir.path());
  EXPECT_TRUE(read_done_log(folder, 10).empty());  // no log yet
  for (std::uint32_t i : {0u, 5u, 2u, 5u, 6u}) ASSERT_TRUE(append_done_log(folder, i).ok());
  EXPECT_EQ(read_bytes(dir / "done.log"), "0\n5\n2\n5\n6\n");
  // Indices the offer does not have are dropped.
  EXPECT_EQ(read_done_log(folder, 6), (std::set<std::uint32_t>{0, 2, 5}));
  EXPECT_EQ(read_done_log(folder, 7), (std::set<std::uint32_t>{0, 2, 5, 6}));
  EXPECT_TRUE(read_done_log(folder, 0).empty());
}

// Files of this process may grow to `bytes` at most while it lives: a
// write beyond is cut short at the limit and the next fails (EFBIG), as on
// a disk that fills up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
    if (old_signal_ != SIG_ERR) std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_ERR;
  bool set_ = false;
};

// The resume folder outlives a full disk: a line cut short must not stay
// for the next one to run on from.
TEST(DoneLog, ALineCutShortIsTakenBack) {
  TempDir dir;
  const OpenFolder folder = folder_at(dir.path());
  OpenLog log(folder, kDoneLogName);
  ASSERT_TRUE(log.append("0\n").ok());
  {
    // Room for two more bytes: "123\n" is cut after "12".
    FileSizeLimit limit(4);
    ASSERT_TRUE(limit.set());
    EXPECT_FALSE(log.append("123\n").ok());
  }
  EXPECT_EQ(read_bytes(dir / "done.log"), "0\n");
  ASSERT_TRUE(log.append("7\n").ok());
  EXPECT_EQ(read_done_log(folder, 200), (std::set<std::uint32_t>{0, 7}));
}

TEST(PartialFiles, LengthsAndContinuing) {
  TempDir dir;
  const OpenFolder folder = folder_at(dir.path());
  EXPECT_EQ(partial_file_length(folder, 0), 0u);
  auto fresh = open_partial_file(folder, 0, 0);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  platform::UniqueFd written(*fresh);
  ASSERT_EQ(::write(*fresh, "hello", 5), 5);
  written.reset();
  EXPECT_EQ(partial_file_length(folder, 0), 5u);

  auto more = open_partial_file(folder, 0, 3);  // cuts what lies beyond
  ASSERT_TRUE(more.ok()) << more.error().message();
  written.reset(*more);
  ASSERT_EQ(::write(*more, "PQ", 2), 2);
  written.reset();
  EXPECT_EQ(read_bytes(dir / "0.part"), "helPQ");

  EXPECT_FALSE(open_partial_file(folder, 0, 6).ok());  // holds only 5 bytes
  EXPECT_FALSE(open_partial_file(folder, 1, 1).ok());  // missing
  EXPECT_EQ(read_bytes(dir / "0.part"), "helPQ");
}

TEST(PartialFolders, ArePrivateTheDownloadFolderIsNot) {
  TempDir root;
  const mode_t old = ::umask(022);
  const std::string dl = root / "Downloads";
  auto folder = create_resume_folder(dl, "abcdefghjkmnpqrs-t-1");
  ::umask(old);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(mode_of(dl), 0755u);
  EXPECT_EQ(mode_of(partial_dir(dl)), 0700u);
  EXPECT_EQ(mode_of(folder->path()), 0700u);
  // A second transfer reuses the partial folder; an existing folder is kept.
  EXPECT_TRUE(create_resume_folder(dl, "abcdefghjkmnpqrs-t-2").ok());
  EXPECT_TRUE(create_resume_folder(dl, "abcdefghjkmnpqrs-t-1").ok());
}

// Transfers and uploads that run side by side: each makes its resume
// folder, and when it ends removes it and then the partial folder, if that
// is left empty. One may find the partial folder empty and remove it just
// after another has opened it to make its own folder there; that one is
// made all the same.
TEST(PartialFolders, AResumeFolderIsMadeWhileAnotherTransferRemovesTheEmptyPartialFolder) {
  TempDir root;
  const std::string dl = root / "Downloads";
  std::filesystem::create_directories(dl);
  const OpenFolder download = folder_at(dl);
  constexpr int kRounds = 5000;
  std::atomic<int> failures{0};
  std::string first_failure;
  auto transfers = [&](const std::string& prefix, bool record) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = prefix + std::to_string(i);
      Result<OpenFolder> folder = open_resume_folder(download, name, true);
      if (!folder) {
        if (failures.fetch_add(1) == 0 && record) first_failure = folder.error().full_text();
        continue;
      }
      if (auto partial = open_partial_folder(download, false)) {
        (void)platform::remove_tree_at(partial->fd(), name);
      }
      remove_partial_folder_if_empty(download);
    }
  };
  std::thread other([&] { transfers("other-", false); });
  transfers("web-", true);
  other.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A partial folder made by someone or something else: one of this user
// with a wider mode is made private again before it is used; one of
// another user is not used at all, since whoever owns it decides what lies
// in it. The same for a resume folder inside it.
struct ExistingFolderCase {
  const char* name;
  const char* folder;  // below the download folder
  mode_t mode;
  bool other_owner;
};

TEST(PartialFolders, AnExistingOneIsMadePrivateAndAnotherUsersIsRefused) {
  const ExistingFolderCase cases[] = {
      {"open to all", ".wobblefern-partial", 0777, false},
      {"readable by all", ".wobblefern-partial", 0755, false},
      {"resume folder open to all", ".wobblefern-partial/abcdefghjkmnpqrs-t-1", 0777, false},
      {"another user's", ".wobblefern-partial", 0777, true},
      {"another user's resume folder", ".wobblefern-partial/abcdefghjkmnpqrs-t-1", 0777, true},
  };
  for (const ExistingFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dl = root / "dl";
    const std::string folder = dl + "/" + c.folder;
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner && ::chown(folder.c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "changing a folder's owner needs root";
    }
    auto opened = create_resume_folder(dl, "abcdefghjkmnpqrs-t-1");
    if (c.other_owner) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(), folder + " belongs to another user");
      EXPECT_EQ(mode_of(folder), 0777u);  // left as its owner made it
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(mode_of(folder), 0700u);
  }
}

TEST(LocalNames, OnlySingleSafeNamesPass) {
  for (const char* ok : {"lap__2024-05-01__A", ".hidden", "a b.", "\xC3\xA9"}) {
    EXPECT_TRUE(is_safe_local_name(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "../x", "/etc", "a/b", "a\\b", "a:b", "nul\x01", "\xFF"}) {
    EXPECT_FALSE(is_safe_local_name(bad)) << bad;
  }
  EXPECT_TRUE(is_safe_local_name(std::string(255, 'n')));
  EXPECT_FALSE(is_safe_local_name(std::string(256, 'n')));
}

// Someone with access to the download folder plants a record and links
// while the node is not running. Nothing the node then does with the resume
// folder writes outside the download folder.
TEST(PlantedResumeFolder, WritesNothingOutsideTheDownloadFolder) {
  TempDir root;
  const std::string dl = root / "dl";
  const std::string outside = root / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string victim = outside + "/victim";
  write_bytes(victim, "precious");
  auto folder = create_resume_folder(dl, "abcdefghjkmnpqrs-t-1");
  ASSERT_TRUE(folder.ok());

  // A record that maps an item to a name outside the download folder is no
  // usable record, so a resumed transfer cannot take that name.
  const std::string path = folder->path();
  for (const char* local : {"../outside", "..", "/tmp/x", "a/../../outside"}) {
    PartialMeta meta = sample_meta();
    meta.tops[0].second = local;
    write_bytes(path + "/meta.json", partial_meta_json(meta));
    EXPECT_FALSE(read_partial_meta(*folder).has_value()) << local;
  }

  // Links where the partial files, the logs and the record go.
  ASSERT_EQ(::symlink(victim.c_str(), partial_file_path(path, 0).c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), partial_file_path(path, 1).c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + "/done.log").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + "/moves.log").c_str()), 0);
  const std::string temp = path + "/meta.tmp-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
  ASSERT_EQ(::unlink((path + "/meta.json").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + "/meta.json").c_str()), 0);

  EXPECT_FALSE(read_partial_meta(*folder).has_value());  // the record is a link
  EXPECT_EQ(partial_file_length(*folder, 0), 0u);        // a link counts as nothing received
  auto continued = open_partial_file(*folder, 1, 3);
  ASSERT_FALSE(continued.ok());
  EXPECT_EQ(continued.error().os_code(), ELOOP);
  const Status logged = append_done_log(*folder, 4);
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error().os_code(), ELOOP);
  EXPECT_TRUE(read_done_log(*folder, 10).empty());
  EXPECT_FALSE(append_move_note(*folder, MoveNote{1, 2, "x"}).ok());
  EXPECT_TRUE(read_move_notes(*folder).empty());

  // Starting afresh replaces the link by a file of its own.
  auto fresh = open_partial_file(*folder, 0, 0);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  platform::UniqueFd written(*fresh);
  ASSERT_EQ(::write(*fresh, "new", 3), 3);
  written.reset();
  ASSERT_TRUE(write_partial_meta(*folder, sample_meta()).ok());
  EXPECT_EQ(read_partial_meta(*folder), sample_meta());

  EXPECT_EQ(read_bytes(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(partial_file_path(path, 0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_bytes(partial_file_path(path, 0)), "new");
}

TEST(PlantedResumeFolder, PipesAreNotWaitedOn) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "meta.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "done.log").c_str(), 0600), 0);
  const OpenFolder folder = folder_at(dir.path());
  EXPECT_FALSE(read_partial_meta(folder).has_value());
  EXPECT_TRUE(read_done_log(folder, 10).empty());
  EXPECT_FALSE(append_done_log(folder, 1).ok());
}

TEST(PlantedResumeFolder, LinkedFoldersAreRefused) {
  TempDir root;
  const std::string outside = root / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root / "dl").c_str(), 0700), 0);

  // The resume folder itself is a link to a folder elsewhere.
  const OpenFolder dl = folder_at(root / "dl");
  ASSERT_TRUE(open_partial_folder(dl, true).ok());
  const std::string linked = partial_dir(root / "dl") + "/abcdefghjkmnpqrs-t-1";
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  write_bytes(outside + "/meta.json", partial_meta_json(sample_meta()));
  EXPECT_FALSE(open_resume_folder(dl, "abcdefghjkmnpqrs-t-1", false).ok());
  const auto refused = create_resume_folder(root / "dl", "abcdefghjkmnpqrs-t-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), linked + " is a symbolic link");

  // The partial folder is a link.
  ASSERT_EQ(::mkdir((root / "dl2").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), partial_dir(root / "dl2").c_str()), 0);
  EXPECT_FALSE(create_resume_folder(root / "dl2", "abcdefghjkmnpqrs-t-1").ok());
  EXPECT_FALSE(exists(outside + "/abcdefghjkmnpqrs-t-1"));
  // Removing a resume folder does not reach through it either.
  ASSERT_EQ(::mkdir((outside + "/abcdefghjkmnpqrs-t-2").c_str(), 0700), 0);
  remove_resume_folder(root / "dl2", "abcdefghjkmnpqrs-t-2");
  EXPECT_TRUE(exists(outside + "/abcdefghjkmnpqrs-t-2"));
}

}  // namespace
}  // namespace wf
