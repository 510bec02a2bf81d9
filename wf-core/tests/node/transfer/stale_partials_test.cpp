// The clean-up at node start: resume folders older than a day or without a
// readable record go, everything else in the partial folder stays, and
// nothing is reached through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "store/temp_dir.h"
#include "transfer/cleanup.h"
#include "transfer/resume_folder.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Passed in as the current time, so ages are exact to the millisecond and the result does not
// depend on the machine's clock.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Subtracting this from kNow does not fit in 64 bits, so the far-past case needs an age check that
// holds up without a plain signed difference.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

enum class Entry { Record, NoRecord, DamagedRecord, PlainFile, LinkToOutside };

// One entry of the partial folder before the clean-up, and whether it must still be there
// afterwards.
struct StaleCase {
  const char* name;  // the entry's name in the partial folder
  Entry kind;
  std::int64_t created;  // of a record
  bool stays;
};

// The folder must already exist. Every record gets the same tid, whatever its folder is called, so
// records differ only in their creation time.
void write_record(const std::string& folder, std::int64_t created) {
  PartialMeta meta;
  meta.tid = "t";
  meta.sender_id = "abcdefghjkmnpqrstuvwxyz234";
  meta.created = created;
  write_bytes(folder + "/meta.json", partial_meta_json(meta));
}

// Lists a link under its own name, without following it. A missing folder makes the iterator
// throw, so a call also requires that the folder is there.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The limit itself still stays: a record aged exactly kPartialMaxAgeMs is kept, one a millisecond
// older goes. A creation time after kNow counts as not yet old.
TEST(CleanStalePartials, RemovesWhatIsADayOldOrUnreadableAndNothingElse) {
  const StaleCase cases[] = {
      {"a-day-old", Entry::Record, kNow - kPartialMaxAgeMs, true},
      {"a-day-and-a-millisecond-old", Entry::Record, kNow - kPartialMaxAgeMs - 1, false},
      {"from-the-future", Entry::Record, kNow + 1000, true},
      {"from-the-far-future", Entry::Record, kMax, true},
      {"from-the-far-past", Entry::Record, kMin, false},
      {"without-record", Entry::NoRecord, 0, false},
      {"web-abc123", Entry::NoRecord, 0, false},  // a cut-off browser upload
      {"damaged-record", Entry::DamagedRecord, 0, false},
      {"plain-file", Entry::PlainFile, 0, true},
      {"link", Entry::LinkToOutside, 0, false},
  };
  TempDir root;
  const std::string dl = root / "dl";
  const std::string partial = partial_dir(dl);
  const std::string outside = root / "outside";
  fs::create_directories(partial);
  fs::create_directories(outside);
  write_bytes(outside + "/keep", "keep");
  std::set<std::string> staying;
  for (const StaleCase& c : cases) {
    const std::string path = partial + "/" + c.name;
    switch (c.kind) {
      case Entry::Record:
        fs::create_directory(path);
        write_record(path, c.created);
        // Leaves the folder with more than its record, so removing it has to take its contents
        // too.
        write_bytes(path + "/0.part", "data");
        break;
      case Entry::NoRecord:
        fs::create_directory(path);
        write_bytes(path + "/data", "data");
        break;
      case Entry::DamagedRecord:
        fs::create_directory(path);
        // JSON cut off after the first key: the record exists but cannot be parsed.
        write_bytes(path + "/meta.json", "{\"tid\":");
        break;
      case Entry::PlainFile: write_bytes(path, "someone's"); break;
      // Asserted because a link that was never made would look the same as one removed.
      case Entry::LinkToOutside: ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); break;
    }
    if (c.stays) staying.insert(c.name);
  }

  clean_stale_partials(dl, kNow);
  // Comparing whole sets catches both an entry wrongly removed and one wrongly left.
  EXPECT_EQ(names_in(partial), staying);
  EXPECT_EQ(read_bytes(partial + "/plain-file"), "someone's");
  // The link goes, its target keeps its file.
  EXPECT_EQ(names_in(outside), std::set<std::string>{"keep"});
}

TEST(CleanStalePartials, ThePartialFolderGoesOnceEmpty) {
  TempDir root;
  const std::string dl = root / "dl";
  clean_stale_partials(dl, kNow);  // no download folder: nothing to do
  fs::create_directories(dl);
  clean_stale_partials(dl, kNow);  // no partial folder: nothing to do
  EXPECT_EQ(names_in(dl), std::set<std::string>{});

  // Has no record, so it goes whatever its age; the stray file beside it then keeps the partial
  // folder in place.
  fs::create_directories(partial_dir(dl) + "/old");
  write_bytes(partial_dir(dl) + "/stray", "x");
  clean_stale_partials(dl, kNow);
  EXPECT_EQ(names_in(partial_dir(dl)), std::set<std::string>{"stray"});
  fs::remove(partial_dir(dl) + "/stray");
  // The earlier call removed this folder, so it is made anew as the last entry to go.
  fs::create_directories(partial_dir(dl) + "/old");
  clean_stale_partials(dl, kNow);
  EXPECT_FALSE(exists(partial_dir(dl)));
}

// The partial folder itself replaced by a link to a folder elsewhere: the
// folders there hold no records, and none of them is removed.
TEST(CleanStalePartials, NothingIsRemovedThroughALinkedPartialFolder) {
  TempDir root;
  const std::string dl = root / "dl";
  const std::string outside = root / "outside";
  fs::create_directories(dl);
  fs::create_directories(outside + "/projects");
  write_bytes(outside + "/projects/notes.txt", "notes");
  // Needs the download folder to exist and the partial folder not to, or the link cannot be made.
  ASSERT_EQ(::symlink(outside.c_str(), partial_dir(dl).c_str()), 0);

  clean_stale_partials(dl, kNow);
  EXPECT_EQ(read_bytes(outside + "/projects/notes.txt"), "notes");
}

}  // namespace
}  // namespace wf
