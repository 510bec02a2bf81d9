/*
 * Checks the text form of an outgoing job and the life of job files in the outbox folder. A job is
 * written by outgoing_job_json and read by read_outgoing_job, which accepts objects and arrays and
 * refuses bad input with an exact message. The Outbox fixture saves jobs into a temporary folder
 * and loads them with a clock value of the test's choosing. A load returns the usable jobs,
 * deletes old ones and leftovers, and moves unreadable job files aside, adding a notice for each
 * of these.
 */
#include "transfer/outgoing_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "store/read_case.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

using testing::exists;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Values that are easy to spoil in a text file: a name with a non-ASCII letter and quotes, the
// largest unsigned 64-bit size and a negative time. That size would not survive a detour through a
// double, which rounds it up by 1. The total is not the sum of the sizes, and neither writing nor
// reading objects to that.
OutgoingJob sample_job() {
  OutgoingJob job;
  job.tid = "0123456789abcdef0123456789abcdef";
  job.peer_id = "peerid";
  job.peer_name = "Zo\xC3\xAB's \"Mac\"";
  job.tops = {{"A", true, "/home/u/A"}, {"n.txt", false, "/home/u/n.txt"}};
  job.files = {{"A/x", "/home/u/A/x", 3}, {"n.txt", "/home/u/n.txt", 18446744073709551615u}};
  job.dirs = {"A"};
  job.total = 2;
  job.label = "2 items (2 files)";
  job.created = -5;
  return job;
}

TEST(OutgoingJob, PrettyFileText) {
  OutgoingJob job = sample_job();
  // One item and one file keep the expected text short, and the cleared list shows how an empty
  // array is written. Total and label keep the sample's values, so the text must show them as
  // stored, not worked out again.
  job.tops.resize(1);
  job.files.resize(1);
  job.dirs.clear();
  auto text = outgoing_job_json(job);
  ASSERT_TRUE(text.ok());
  // Compared byte for byte: field order, two spaces per level, the non-ASCII letter unescaped and
  // no newline at the end.
  EXPECT_EQ(*text,
            "{\n"
            "  \"tid\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"peer_id\": \"peerid\",\n"
            "  \"peer_name\": \"Zo\xC3\xAB's \\\"Mac\\\"\",\n"
            "  \"tops\": [\n"
            "    {\n"
            "      \"name\": \"A\",\n"
            "      \"dir\": true,\n"
            "      \"abs\": \"/home/u/A\"\n"
            "    }\n"
            "  ],\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"rel\": \"A/x\",\n"
            "      \"abs\": \"/home/u/A/x\",\n"
            "      \"size\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"dirs\": [],\n"
            "  \"total\": 2,\n"
            "  \"label\": \"2 items (2 files)\",\n"
            "  \"created\": -5\n"
            "}");
}

TEST(OutgoingJob, RoundTripsAndRefusesPathsThatAreNotUtf8) {
  const OutgoingJob job = sample_job();
  auto text = outgoing_job_json(job);
  ASSERT_TRUE(text.ok());
  auto back = read_outgoing_job(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, job);

  OutgoingJob bad = job;
  // The byte FF occurs nowhere in valid UTF-8. The job is refused when it is written, so no file
  // arises that names a different path.
  bad.files[0].abs = "/home/u/\xFF";
  auto refused = outgoing_job_json(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

TEST(OutgoingJob, ReadingRules) {
  // The members stand in another order than the writer's, and the file below is in array form, so
  // the good object covers both liberties.
  const std::string tops = R"([{"abs":"/a","dir":true,"name":"a"}])";
  const std::string files = R"([["a/x","/a/x",1]])";
  auto object = [&](const std::string& extra) {
    // `extra` goes in just before the closing brace. The raw string needs its own delimiter j,
    // because the label ends in a parenthesis and a quote, which would end a plain one early.
    return R"({"tid":"t","peer_id":"p","peer_name":"n","tops":)" + tops + R"(,"files":)" + files +
           R"j(,"dirs":["a"],"total":1,"label":"a (1 file)")j" + extra + "}";
  };
  struct Case {
    std::string input;
    std::string error;  // empty: read
  };
  // Unknown fields and white space at the end are accepted, a repeated field is not, even with
  // another value. The object with "created":7 is 168 bytes long, so an x after it stands in
  // column 169. The two long numbers are the smallest signed 64-bit value, which reads, and one
  // more than the largest, which does not.
  const Case cases[] = {
      {object(R"(,"created":7)"), ""},
      {object(R"(,"created":7,"later":{"x":[1]})"), ""},
      {R"(["t","p","n",)" + tops + "," + files + R"j(,["a"],1,"a (1 file)",7])j", ""},
      {object(R"(,"created":7)") + " \n", ""},
      {object(""), "missing field `created`"},
      {object(R"(,"created":7,"tid":"u")"), "duplicate field `tid`"},
      {object(R"(,"created":7)") + "x", "trailing characters at line 1 column 169"},
      {object(R"(,"created":-9223372036854775808)"), ""},
      {object(R"(,"created":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["t","p","n",[["a",true]],[],[],0,"l",1])",
       "invalid length 2, expected struct ScannedTop with 3 elements"},
      {R"(["t","p","n",[],[{"rel":"a","abs":"/a"}],[],0,"l",1])", "missing field `size`"},
      {R"(["t","p","n",[],[["a","/a",-1]],[],0,"l",1])",
       "invalid value: integer `-1`, expected u64"},
      {R"(["t","p","n",[],[],[],0,"l"])",
       "invalid length 8, expected struct OutgoingJob with 9 elements"},
      {"7", "invalid type: integer `7`, expected struct OutgoingJob"},
  };
  for (const Case& c : cases) {
    testing::expect_read(read_outgoing_job(c.input), c.input, c.error,
                         [](const OutgoingJob& job) { return job.tid == "t"; });
  }
}

// Gives each test a data folder of its own, with the outbox folder already in it.
class Outbox : public ::testing::Test {
 protected:
  // Saving does not create the folder, so without this each save in the tests would fail.
  void SetUp() override { ASSERT_EQ(::mkdir(outbox_dir(data_.path()).c_str(), 0700), 0); }

  OutgoingJob job_made_at(const std::string& tid, std::int64_t created) {
    OutgoingJob job = sample_job();
    job.tid = tid;
    job.created = created;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return
    // the job.
    EXPECT_TRUE(save_outgoing_job(data_.path(), job).ok());
    return job;
  }
  std::string in_outbox(const std::string& name) const {
    return outbox_dir(data_.path()) + "/" + name;
  }

  std::vector<OutgoingJob> load(std::int64_t now) {
    // load_outbox is handed the same list each time; emptying it first leaves only the notices of
    // the latest load.
    notices_.clear();
    return load_outbox(data_.path(), now, notices_);
  }

  TempDir data_;
  std::vector<std::string> notices_;
  // A fixed time in milliseconds, the unit of kJobMaxAgeMs, so that no test depends on the real
  // clock.
  static constexpr std::int64_t kNow = 1'700'000'000'000;
};

TEST_F(Outbox, SavesDeletesAndKeepsOnlyJobsUnder24Hours) {
  // One millisecond below the age limit is kept; the next job, exactly at the limit, is deleted. A
  // job dated ahead of the clock counts as not old.
  const OutgoingJob fresh = job_made_at("fresh", kNow - (kJobMaxAgeMs - 1));
  job_made_at("old", kNow - kJobMaxAgeMs);
  job_made_at("future", kNow + 1000);
  EXPECT_EQ(outbox_job_path(data_.path(), "fresh"), in_outbox("fresh.json"));
  EXPECT_TRUE(exists(in_outbox("fresh.json")));

  std::vector<OutgoingJob> jobs = load(kNow);
  // Sorted by id so that the checks do not rest on the order in which the folder is listed.
  std::sort(jobs.begin(), jobs.end(), [](auto& a, auto& b) { return a.tid < b.tid; });
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], fresh);
  EXPECT_EQ(jobs[1].tid, "future");
  EXPECT_FALSE(exists(in_outbox("old.json")));
  // Deleting a job for its age is routine and gives no notice, unlike a file that does not read.
  EXPECT_TRUE(notices_.empty());

  delete_outgoing_job(data_.path(), "fresh");
  EXPECT_FALSE(exists(in_outbox("fresh.json")));
  delete_outgoing_job(data_.path(), "fresh");  // already gone: nothing happens
}

// A job's age is the difference of two 64-bit times that a damaged file or
// a wild clock can put at either end of the range: it never wraps into a
// young age.
TEST_F(Outbox, ExtremeTimesNeverMakeAJobYoung) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::int64_t created;
    bool kept;
  };
  // In the first three cases the difference does not fit in 64 bits: kMax - (-1) would wrap to the
  // smallest value, and kMax - kMin to -1, both of which look younger than any limit. In the last
  // it fits and is truly negative.
  const Case cases[] = {
      {kNow, kMin, false},
      {kMax, -1, false},
      {kMax, kMin, false},
      {kNow, kMax, true},  // made in the future: not old
  };
  for (const Case& c : cases) {
    // Each case saves under the same id, so it replaces whatever the case before left.
    job_made_at("job", c.created);
    const std::vector<OutgoingJob> jobs = load(c.now);
    EXPECT_EQ(jobs.size(), c.kept ? 1u : 0u) << c.now << " - " << c.created;
    EXPECT_EQ(exists(in_outbox("job.json")), c.kept) << c.now << " - " << c.created;
  }
}

TEST_F(Outbox, OnlyFilesNamedLikeAJobAreTakenForJobs) {
  const OutgoingJob kept = job_made_at("kept", kNow);
  const std::string job_text = *outgoing_job_json(kept);
  // A temporary file left by a save that did not finish, with a whole job
  // inside: taking it would send the same transfer twice.
  write_bytes(in_outbox("kept.tmp-4711"), job_text);
  // Deleted too, though no finished job file stands beside it.
  write_bytes(in_outbox("other.tmp-4711"), job_text);
  // A job under another job's name.
  write_bytes(in_outbox("mismatch.json"), job_text);
  // The name could be a job's, but the content cannot be read, so this one is kept aside.
  write_bytes(in_outbox("broken.json"), "{");
  // An underscore is not allowed in a transfer id, so this cannot be a job's file name: it is
  // deleted, whole job or not.
  write_bytes(in_outbox("bad_id.json"), job_text);

  const std::vector<OutgoingJob> jobs = load(kNow);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], kept);
  for (const char* gone : {"kept.tmp-4711", "other.tmp-4711", "bad_id.json"}) {
    EXPECT_FALSE(exists(in_outbox(gone))) << gone;
  }
  EXPECT_TRUE(exists(in_outbox("kept.json")));
  // Job files that do not read are kept aside (below).
  EXPECT_EQ(notices_.size(), 2u);
  // The text reads well, but the id inside is "kept" and not "mismatch". It is treated like a
  // damaged file, with its bytes unchanged.
  EXPECT_EQ(read_bytes(in_outbox("mismatch.damaged.json")), job_text);
  EXPECT_EQ(read_bytes(in_outbox("broken.damaged.json")), "{");
}

// A job file that does not read is not deleted in silence: it is moved
// aside, one notice names it, and from then on it is neither listed, nor
// tried, nor deleted, however old.
TEST_F(Outbox, ADamagedJobIsMovedAsideNamedAndLeftAlone) {
  // The text has 26 bytes and stops where a value should begin, hence column 26 in the notice.
  const std::string damaged = "{\"tid\": \"job\", \"peer_id\": ";
  write_bytes(in_outbox("job.json"), damaged);
  EXPECT_TRUE(load(kNow).empty());
  EXPECT_EQ(notices_, std::vector<std::string>{
                          in_outbox("job.json") +
                          " could not be read (EOF while parsing a value at line 1 column 26); " +
                          std::string(kDamagedJobConsequence) + ". Its old bytes are kept in " +
                          in_outbox("job.damaged.json") + "."});
  EXPECT_FALSE(exists(in_outbox("job.json")));
  EXPECT_EQ(read_bytes(in_outbox("job.damaged.json")), damaged);

  // Damaged again under the same name: kept beside the first one.
  write_bytes(in_outbox("job.json"), "");
  // The clock is now two age limits ahead, yet the file set aside earlier stays and gives no new
  // notice.
  EXPECT_TRUE(load(kNow + 2 * kJobMaxAgeMs).empty());
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(read_bytes(in_outbox("job.damaged-2.json")), "");
  // A second load finds nothing left under a job's name, so the notice is given once and not at
  // each start.
  EXPECT_TRUE(load(kNow + 2 * kJobMaxAgeMs).empty());
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(read_bytes(in_outbox("job.damaged.json")), damaged);
  EXPECT_TRUE(exists(in_outbox("job.damaged-2.json")));
}

// Does not use the Outbox fixture, which would create the folder. A missing one is an empty outbox
// when loading, without a notice, but an error when saving.
TEST(OutboxFolder, AMissingFolderGivesNoJob) {
  TempDir data;
  std::vector<std::string> notices;
  EXPECT_TRUE(load_outbox(data.path(), 0, notices).empty());
  EXPECT_TRUE(notices.empty());
  // Saving needs the folder, which the node creates at start.
  EXPECT_FALSE(save_outgoing_job(data.path(), sample_job()).ok());
}

}  // namespace
}  // namespace wf
