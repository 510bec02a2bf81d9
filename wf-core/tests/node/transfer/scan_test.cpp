/*
 * Checks scan_selection, which turns chosen paths into an OutgoingJob holding the folders, files,
 * top-level items, total size and label. Tests build a small tree in a temporary directory through
 * the Scan fixture, scan it with fixed ids, and compare the job or the failure's text. The
 * permission tests go through a forked child when run as root, since mode bits do not hold root
 * back. The relative path test changes the working directory of the whole process, so it has to
 * put it back.
 */
#include "transfer/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::TempDir;
using testing::write_bytes;

Result<OutgoingJob> scan(const std::vector<std::string>& paths) {
  return scan_selection("tid", "peer", "Peer", paths);
}

// An unexpected success gives a marker text, so the comparison fails readably instead of asking a
// good result for its error.
std::string failure(const std::vector<std::string>& paths) {
  auto job = scan(paths);
  return job.ok() ? std::string("(no failure)") : job.error().message();
}

std::vector<std::string> rels(const OutgoingJob& job) {
  std::vector<std::string> out;
  for (const ScannedFile& f : job.files) out.push_back(f.rel);
  return out;
}

class Scan : public ::testing::Test {
 protected:
  // Makes one level only, so parents must be made first. A failed ASSERT here returns from this
  // helper, not from the test that called it.
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((dir_ / rel).c_str(), 0755), 0) << rel; }
  void file(const std::string& rel, const std::string& bytes = "x") {
    write_bytes(dir_ / rel, bytes);
  }
  std::string at(const std::string& rel) const { return dir_ / rel; }
  TempDir dir_;
};

TEST_F(Scan, AFolderIsListedDepthFirstInByteOrder) {
  mkdir("A");
  file("A/b.txt", "bb");
  mkdir("A/a");
  file("A/a/z.txt", "zzz");
  file("A/c.txt", "c");
  file("A/B.txt", "B");  // upper case sorts first in byte order
  mkdir("A/a/empty");
  auto job = scan({at("A")});
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->dirs, (std::vector<std::string>{"A", "A/a", "A/a/empty"}));
  // The folder "a" is sorted among its sibling files: 'B' (0x42), 'a' (0x61), 'b' (0x62), 'c'
  // (0x63). Its contents therefore come before "A/b.txt".
  EXPECT_EQ(rels(*job), (std::vector<std::string>{"A/B.txt", "A/a/z.txt", "A/b.txt", "A/c.txt"}));
  EXPECT_EQ(job->files[1].abs, at("A/a/z.txt"));
  EXPECT_EQ(job->files[1].size, 3u);
  // 1 + 3 + 2 + 1 bytes, in the order of the files above; folders add nothing.
  EXPECT_EQ(job->total, 7u);
  EXPECT_EQ(job->label, "A (4 files)");
  ASSERT_EQ(job->tops.size(), 1u);
  EXPECT_EQ(job->tops[0], (ScannedTop{"A", true, at("A")}));
  EXPECT_EQ(job->tid, "tid");
  EXPECT_EQ(job->peer_id, "peer");
  EXPECT_EQ(job->peer_name, "Peer");
  // Both times are in milliseconds, so a minute's difference is allowed.
  EXPECT_LE(std::abs(job->created - now_millis()), 60'000);
}

TEST_F(Scan, AnEmptyFolderAndSeveralItems) {
  mkdir("E");
  auto empty = scan({at("E")});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dirs, std::vector<std::string>{"E"});
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(empty->total, 0u);
  EXPECT_EQ(empty->label, "E (0 files)");

  file("one.txt", "12345");
  auto single = scan({at("one.txt")});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->label, "one.txt");
  EXPECT_EQ(single->files, (std::vector<ScannedFile>{{"one.txt", at("one.txt"), 5}}));
  EXPECT_TRUE(single->dirs.empty());

  auto both = scan({at("one.txt"), at("E")});
  ASSERT_TRUE(both.ok());
  // The count is of files found, not of items chosen: the empty folder adds none.
  EXPECT_EQ(both->label, "2 items (1 file)");
  // Chosen items keep the order of the selection; byte order would put "E" first.
  EXPECT_EQ(both->tops[0].name, "one.txt");
  EXPECT_EQ(both->tops[1].name, "E");
}

TEST_F(Scan, LinksInsideAFolderAreSkippedAChosenLinkIsFollowed) {
  mkdir("A");
  file("A/real.txt");
  mkdir("target");
  file("target/inner.txt", "inner");
  ASSERT_EQ(::symlink(at("target").c_str(), at("A/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink(at("A/real.txt").c_str(), at("A/file-link").c_str()), 0);
  // A link to nothing must be skipped like the others, not reported as "not found".
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("A/dangling").c_str()), 0);
  auto job = scan({at("A")});
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(rels(*job), std::vector<std::string>{"A/real.txt"});
  EXPECT_EQ(job->dirs, std::vector<std::string>{"A"});

  ASSERT_EQ(::symlink(at("target").c_str(), at("chosen").c_str()), 0);
  auto chosen = scan({at("chosen")});
  ASSERT_TRUE(chosen.ok()) << chosen.error().message();
  // The link's own name and path are kept, and the files below it are named after the link, not
  // after "target".
  EXPECT_EQ(chosen->tops[0], (ScannedTop{"chosen", true, at("chosen")}));
  EXPECT_EQ(rels(*chosen), std::vector<std::string>{"chosen/inner.txt"});
}

TEST_F(Scan, FailureTexts) {
  mkdir("p1");
  mkdir("p1/Photos");
  mkdir("p2");
  mkdir("p2/Photos");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(failure({}), "nothing to send");
  EXPECT_EQ(failure({""}), ": cannot make an empty path absolute");
  EXPECT_EQ(failure({at("missing")}), "not found: " + at("missing"));
  EXPECT_EQ(failure({"/"}), "cannot send: /");
  // The path leads to an existing folder, but its last part is "..", which gives the item no name
  // of its own.
  EXPECT_EQ(failure({at("p1/..")}), "cannot send: " + at("p1/.."));
  // The folders differ, but top-level names must be unique, because the relative paths of both
  // would start with "Photos/".
  EXPECT_EQ(failure({at("p1/Photos"), at("p2/Photos")}),
            "two items in the selection share the name \"Photos\"");
  EXPECT_EQ(failure({at("pipe")}), "not a regular file or folder: " + at("pipe"));
  // The first failure ends the scan.
  EXPECT_EQ(failure({at("missing"), at("pipe")}), "not found: " + at("missing"));
}

TEST_F(Scan, RelativePathsAreMadeAbsoluteWithoutResolvingLinks) {
  mkdir("here");
  file("here/f.txt");
  const std::string old = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto job = scan({"./here//f.txt", "here/"});
  // None of these folders exist, so the result comes from the text and the working directory
  // alone. It must be computed before the directory is changed back.
  auto abs = absolute_path("a/./b/../c/");
  // Comes before the checks of the results, since a failed ASSERT leaves the test at once and
  // later tests would run in the wrong directory.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  ASSERT_TRUE(job.ok()) << job.error().message();
  // The system reports the working directory with links resolved, so the expected prefix must be
  // resolved too.
  const std::string cwd = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(job->tops[0].abs, cwd + "/here/f.txt");
  EXPECT_EQ(job->tops[1].abs, cwd + "/here/");
  EXPECT_EQ(job->tops[1].name, "here");
  ASSERT_TRUE(abs.ok());
  // "." is dropped but "b/.." stays: if "b" were a link, removing the pair could name another
  // folder.
  EXPECT_EQ(*abs, cwd + "/a/b/../c/");
}

TEST_F(Scan, NamesThatAreNotUtf8AreReplacedInTextsButNotInPaths) {
  mkdir("A");
  // The byte 0xFF never occurs in UTF-8.
  const std::string raw = "bad\xFFname";
  file("A/" + raw);
  auto job = scan({at("A")});
  ASSERT_TRUE(job.ok());
  // EF BF BD is U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(rels(*job), std::vector<std::string>{"A/bad\xEF\xBF\xBDname"});
  // The path keeps the raw byte, without which the file could not be opened.
  EXPECT_EQ(job->files[0].abs, at("A/" + raw));
}

// Runs `scan` where permissions hold: as root, in a child process that has
// given up its privileges. Returns the scan's failure text.
std::string unprivileged_failure(const std::vector<std::string>& paths) {
  if (::geteuid() != 0) return failure(paths);
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  platform::UniqueFd fds[2] = {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
  const pid_t child = ::fork();
  if (child == 0) {
    fds[0].reset();
    std::string text = "could not drop privileges";
    // The group goes first: once the user id is no longer root's, changing the group would be
    // refused.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) text = failure(paths);
    (void)!::write(fds[1].get(), text.data(), text.size());
    ::_exit(0);
  }
  // The parent's copy of the writing end must be closed, or the loop below would never see the end
  // of the pipe.
  fds[1].reset();
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0].get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  fds[0].reset();
  ::waitpid(child, nullptr, 0);
  return text;
}

TEST_F(Scan, AnUnreadableFolderInsideFailsTheScanWithTheChosenPath) {
  // Lets the unprivileged child pass through the temporary directory, so that only the locked
  // folder can stop it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  mkdir("A");
  mkdir("A/locked");
  file("A/locked/secret.txt");
  ASSERT_EQ(::chmod(at("A/locked").c_str(), 0), 0);
  // The text names the chosen folder "A", not "A/locked" where the error arose.
  EXPECT_EQ(unprivileged_failure({at("A")}), at("A") + ": Permission denied (os error 13)");
  // Gives the rights back so that a user other than root can remove the tree.
  ASSERT_EQ(::chmod(at("A/locked").c_str(), 0755), 0);
}

TEST_F(Scan, AFileWhoseMetadataCannotBeReadFailsTheScan) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  mkdir("B");
  mkdir("B/listable");
  file("B/listable/f.txt");
  // Readable but not searchable: the names list, their metadata does not.
  ASSERT_EQ(::chmod(at("B/listable").c_str(), 0444), 0);
  EXPECT_EQ(unprivileged_failure({at("B")}), at("B") + ": Permission denied (os error 13)");
  ASSERT_EQ(::chmod(at("B/listable").c_str(), 0755), 0);
}

}  // namespace
}  // namespace wf
