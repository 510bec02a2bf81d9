#include "store/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::TempDir;

TEST(RecordFile, Names) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string target, temp, damaged, damaged2;
  };
  const Case cases[] = {
      {"/d/config.json", "/d/config.tmp-" + pid, "/d/config.damaged.json",
       "/d/config.damaged-2.json"},
      {"d.v2/state.json", "d.v2/state.tmp-" + pid, "d.v2/state.damaged.json",
       "d.v2/state.damaged-2.json"},
      {"/d.x/noext", "/d.x/noext.tmp-" + pid, "/d.x/noext.damaged", "/d.x/noext.damaged-2"},
      {"/d/.hidden", "/d/.hidden.tmp-" + pid, "/d/.hidden.damaged", "/d/.hidden.damaged-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_path_for(c.target), c.temp);
    EXPECT_EQ(damaged_path(c.target, 0), c.damaged);
    EXPECT_EQ(damaged_path(c.target, 2), c.damaged2);
    EXPECT_TRUE(is_damaged_name(c.damaged));
    EXPECT_TRUE(is_damaged_name(c.damaged2));
    EXPECT_FALSE(is_damaged_name(c.target));
    EXPECT_FALSE(is_damaged_name(c.temp));
    const std::string name = c.target.substr(c.target.find_last_of('/') + 1);
    EXPECT_TRUE(is_temp_name_for(c.temp.substr(c.temp.find_last_of('/') + 1), name)) << c.temp;
  }
  for (const char* name : {"a.damaged-.json", "a.damaged-2x.json", "a.damagedx.json",
                           "/d.damaged/a.json", ".damaged.json", "a.damaged-2-x.json"}) {
    EXPECT_FALSE(is_damaged_name(name)) << name;
  }
  for (const char* name : {"config.tmp-", "config.tmp-12a", "xconfig.tmp-1", "config.tmp-1.json",
                           "config.json", "state.tmp-1"}) {
    EXPECT_FALSE(is_temp_name_for(name, "config.json")) << name;
  }
}

// A damaged file is kept once: keeping it again (a later load, then the
// save) finds it under its kept name, whether that is the same file or a
// copy of the same bytes; other bytes get the next free name.
TEST(RecordFile, ADamagedFileIsKeptOnce) {
  TempDir dir;
  const std::string target = dir / "state.json";
  const std::string bytes = "{broken";
  testing::write_bytes(target, bytes);
  for (int i = 0; i < 2; ++i) {
    auto kept = keep_damaged_file(target, &bytes);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, dir / "state.damaged.json");
  }
  ASSERT_EQ(::unlink((dir / "state.damaged.json").c_str()), 0);
  testing::write_bytes(dir / "state.damaged.json", bytes);  // a copy, not a link
  auto copy = keep_damaged_file(target, &bytes);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, dir / "state.damaged.json");
  EXPECT_FALSE(testing::exists(dir / "state.damaged-2.json"));

  const std::string other = "{other";
  testing::write_bytes(target, other);
  auto moved = move_damaged_file(target, &other);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, dir / "state.damaged-2.json");
  EXPECT_EQ(testing::read_bytes(*moved), other);
  EXPECT_EQ(testing::read_bytes(dir / "state.damaged.json"), bytes);
  EXPECT_FALSE(testing::exists(target));
}

const auto is_ok = [](std::string_view text) { return text == "ok"; };

// A file that does not read is kept before the first save replaces it;
// a second damaged file never replaces the first one kept.
TEST(RecordFile, DamagedFileIsKeptBeforeItIsReplaced) {
  TempDir dir;
  const std::string target = dir / "config.json";
  testing::write_bytes(target, "{\"display_name\": broken");
  ASSERT_TRUE(save_record_file(target, "ok", is_ok).ok());
  EXPECT_EQ(testing::read_bytes(target), "ok");
  EXPECT_EQ(testing::read_bytes(dir / "config.damaged.json"), "{\"display_name\": broken");

  // An intact file is simply replaced.
  ASSERT_TRUE(save_record_file(target, "ok", is_ok).ok());
  EXPECT_FALSE(testing::exists(dir / "config.damaged-2.json"));

  testing::write_bytes(target, "second damage");
  ASSERT_TRUE(save_record_file(target, "ok", is_ok).ok());
  EXPECT_EQ(testing::read_bytes(dir / "config.damaged.json"), "{\"display_name\": broken");
  EXPECT_EQ(testing::read_bytes(dir / "config.damaged-2.json"), "second damage");
  EXPECT_EQ(testing::mode_of(target), 0600u);
}

TEST(RecordFile, MissingFileIsNotKept) {
  TempDir dir;
  ASSERT_TRUE(save_record_file(dir / "state.json", "ok", is_ok).ok());
  EXPECT_FALSE(testing::exists(dir / "state.damaged.json"));
}

// The entries of a folder, each with what it holds: a link's destination
// ("-> ..."), a file's bytes.
std::map<std::string, std::string> entries_of(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    out[entry.path().filename().string()] =
        entry.is_symlink() ? "-> " + std::filesystem::read_symlink(path).string()
                           : testing::read_bytes(path);
  }
  return out;
}

// A symbolic link at a file's name (the file kept on another disk) is
// never replaced by a file: a save lands in the file it leads to, and a
// damaged file there is kept first, beside the link, as a file of its own.
// A link that leads nowhere (a disk that is not mounted) or round in a
// loop fails the save and stays as it was; nothing is made behind it.
TEST(RecordFile, ALinkIsSavedThroughAndNeverReplaced) {
  TempDir dir;
  const std::string data = dir / "data", disk = dir / "disk";
  const std::string target = data + "/config.json", behind = disk + "/config.json";
  const auto intact = [](std::string_view text) { return text == "intact" || text == "saved"; };
  struct Case {
    std::string name;
    std::map<std::string, std::string> links;  // in the data folder: name -> destination
    std::optional<std::string> there;          // what `behind` holds; nothing: no file
    std::string error;                         // the save's; empty: it is saved
  };
  const Case cases[] = {
      {"a link to a file on another disk", {{"config.json", behind}}, "intact", ""},
      {"a relative link", {{"config.json", "../disk/config.json"}}, "intact", ""},
      {"a link to a link", {{"config.json", "hop"}, {"hop", behind}}, "intact", ""},
      {"a link to a damaged file", {{"config.json", behind}}, "broken", ""},
      {"a link to nothing",
       {{"config.json", behind}},
       std::nullopt,
       target + ": it is a symbolic link to " + behind + ", which does not exist"},
      {"a link to a link to nothing",
       {{"config.json", "hop"}, {"hop", behind}},
       std::nullopt,
       target + ": it is a symbolic link to hop, which does not exist"},
      {"a link to itself",
       {{"config.json", "config.json"}},
       std::nullopt,
       target + ": Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(disk);
    ASSERT_TRUE(create_dir_all(data).ok());
    ASSERT_TRUE(create_dir_all(disk).ok());
    for (const auto& [name, destination] : c.links) {
      ASSERT_EQ(::symlink(destination.c_str(), (data + "/" + name).c_str()), 0);
    }
    if (c.there) testing::write_bytes(behind, *c.there);
    const std::map<std::string, std::string> links_before = entries_of(data);

    const Status saved = save_record_file(target, "saved", intact);

    std::map<std::string, std::string> in_data = entries_of(data);
    if (c.there == "broken") {
      EXPECT_EQ(in_data["config.damaged.json"], "broken");  // a file, not a second link
      in_data.erase("config.damaged.json");
    }
    EXPECT_EQ(in_data, links_before);
    if (c.error.empty()) {
      EXPECT_TRUE(saved.ok()) << saved.error().full_text();
      EXPECT_EQ(entries_of(disk), (std::map<std::string, std::string>{{"config.json", "saved"}}));
      EXPECT_EQ(testing::mode_of(behind), 0600u);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().full_text(), c.error);
      EXPECT_TRUE(entries_of(disk).empty());
    }
  }
}

// A damaged file that cannot be kept is not replaced: the save fails.
// (Its kept name is one byte too long for the system, while the target and
// the temporary name fit.)
TEST(RecordFile, SaveFailsWhenTheDamagedFileCannotBeKept) {
  TempDir dir;
  const std::string target = dir / (std::string(243, 'c') + ".json");
  testing::write_bytes(target, "broken");
  Status st = save_record_file(target, "ok", is_ok);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "could not keep damaged file " + target);
  EXPECT_EQ(testing::read_bytes(target), "broken");
}

// A rename that fails leaves no temporary file behind.
TEST(AtomicFile, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "config.json";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  testing::write_bytes(target + "/inside", "x");  // a folder that is not empty
  ASSERT_FALSE(write_file_atomically(target, "ok").ok());
  EXPECT_FALSE(testing::exists(temp_path_for(target)));
}

// The new contents reach the disk before the rename makes them the file: a
// crash right after the rename must not leave an empty or partial file. A
// flush that fails leaves the old file in place.
TEST(AtomicFile, FlushesTheNewContentsBeforeTheRename) {
  TempDir dir;
  const std::string target = dir / "state.json";
  testing::write_bytes(target, "old");
  struct Flush {
    std::string flushed;  // what the flushed file held
    std::string target;   // what the target held meanwhile
  };
  std::vector<Flush> flushes;
  Status answer;
  platform::replace_full_sync([&](int fd) -> Status {
    // The file is open for writing only; its name in /proc reads it.
    const std::string held = testing::read_bytes("/proc/self/fd/" + std::to_string(fd));
    flushes.push_back({held, testing::read_bytes(target)});
    return answer;
  });
  const Status written = write_file_atomically(target, "new contents");
  answer = Error::from_errno(EIO);
  const Status failed = write_file_atomically(target, "never seen");
  platform::replace_full_sync(nullptr);

  EXPECT_TRUE(written.ok());
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].flushed, "new contents");
  EXPECT_EQ(flushes[0].target, "old");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), Error::from_errno(EIO).message());
  EXPECT_EQ(testing::read_bytes(target), "new contents");
  EXPECT_FALSE(testing::exists(temp_path_for(target)));
}

TEST(RecordFile, ParseRecordText) {
  EXPECT_TRUE(parse_record_text(" {\"a\": [1]}\r\n\t").ok());
  for (const std::string text : {"", "{} {}", "\xEF\xBB\xBF{}", "\"\xC3\""}) {
    EXPECT_FALSE(parse_record_text(text).ok()) << text;
  }
}

}  // namespace
}  // namespace wf
