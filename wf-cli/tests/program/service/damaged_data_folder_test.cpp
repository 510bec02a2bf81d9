// Damaged files of the data folder, against the real programs: the service
// program and a one-shot command that runs its node in its own process.
// Each damaged file (the settings, the saved state, an outbox job, the
// record of received transfers, the identity as a link to a disk that is
// not mounted) is told once, naming the file and where its bytes are kept;
// nothing else in the folder is rewritten, and no key is replaced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "node/node_fixture.h"
#include "run_program.h"
#include "store/config.h"
#include "store/state.h"
#include "store/temp_dir.h"
#include "transfer/finished_transfers.h"
#include "transfer/outgoing_job.h"
#include "transfer/transfer_fixture.h"

namespace wf {
namespace {

namespace fs = std::filesystem;
using testing::EnvChange;
using testing::ProgramRun;
using testing::TempDir;
using testing_support::tree_of;

constexpr std::string_view kJobTid = "0123456789abcdef0123456789abcdef";

// A data folder as a node leaves it: identity, settings, one saved device,
// one received transfer remembered, one job waiting in the outbox for a
// device that is not around, and the chats folder.
void fill(const std::string& dir, const std::string& downloads) {
  ASSERT_TRUE(load_or_create_identity(dir).ok());
  Config config;
  config.display_name = config.technical_name = "here";
  config.download_dir = downloads;
  config.tcp_port = testing_support::free_port();
  ASSERT_TRUE(save_config(dir, config).ok());
  State state;
  state.peers_seen[testing_support::test_device_id(7)] = testing_support::saved_device("away");
  ASSERT_TRUE(save_state(dir, state).ok());
  const FinishedTransfer received{testing_support::test_device_id(7), "t1", std::string(64, 'a'),
                                  now_millis()};
  testing::write_bytes(dir + "/received.json", finished_transfers_json({received}));
  fs::create_directories(dir + "/chats");
  fs::create_directories(outbox_dir(dir));
  OutgoingJob job;
  job.tid = std::string(kJobTid);
  job.peer_id = testing_support::test_device_id(7);
  job.peer_name = "away";
  job.label = "nothing";
  job.created = now_millis();
  ASSERT_TRUE(save_outgoing_job(dir, job).ok());
}

// What the folder holds, without the lock file and the socket, which a
// running node makes and takes away.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> tree = tree_of(dir, false);
  tree.erase("wf.lock");
  tree.erase("wf.sock");
  return tree;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What becomes of a damaged file besides its kept copy.
enum class Afterwards {
  Stays,        // left as it is (the defaults are used until the next save)
  SavedAtStop,  // written anew when the node stops
  MovedAside,   // gone from its name
};

struct Damage {
  std::string name;
  std::string file;  // relative to the data folder
  // Damages the file; the bytes it then holds (nothing for a link).
  std::function<std::string(const std::string& path)> make;
  std::string kept;  // where its bytes are kept; empty: the start fails
  Afterwards afterwards = Afterwards::Stays;
};

std::string write(const std::string& path, const std::string& bytes) {
  testing::write_bytes(path, bytes);
  return bytes;
}

TEST(DamagedDataFolder, EachDamagedFileIsToldWhereAndNothingElseIsRewritten) {
  const std::string job = "outbox/" + std::string(kJobTid) + ".json";
  const Damage cases[] = {
      {"cut settings", "config.json", [](auto& p) { return write(p, "{\"tcp_port\": 4"); },
       "config.damaged.json"},
      {"settings of the wrong types", "config.json",
       [](auto& p) { return write(p, "{\"auto_accept\": \"yes\"}"); }, "config.damaged.json"},
      {"random bytes for the saved state", "state.json",
       [](auto& p) { return write(p, std::string("\x9c\x01\xff{[\0", 6)); }, "state.damaged.json",
       Afterwards::SavedAtStop},
      {"an empty outbox job", job, [](auto& p) { return write(p, ""); },
       "outbox/" + std::string(kJobTid) + ".damaged.json", Afterwards::MovedAside},
      {"a cut record of received transfers", "received.json",
       [](auto& p) { return write(p, "[{\"sender_id\": "); }, "received.damaged.json",
       Afterwards::MovedAside},
      {"the identity as a link to a disk that is not mounted", "identity.json",
       [](auto& p) {
         fs::remove(p);
         fs::create_symlink("/nonexistent-wf-disk/identity.json", p);
         return std::string();
       },
       ""},
  };
  for (const Damage& c : cases) {
    for (const bool service : {true, false}) {
      SCOPED_TRACE(c.name + (service ? ", service" : ", wf peers in process"));
      TempDir data, home;
      fill(data.path(), home.path());
      const std::string path = data.path() + "/" + c.file;
      const std::string bytes = c.make(path);
      const std::map<std::string, std::string> before = contents(data.path());
      const std::vector<EnvChange> env = {
          {"WOBBLEFERN_DIR", data.path()}, {"WF_NO_DISCOVERY", "1"}, {"HOME", home.path()}};

      // The user is told where: the file, and where its bytes are.
      const std::string told =
          c.kept.empty() ? "cannot read identity file " + path + ": it is a symbolic link to " +
                               "/nonexistent-wf-disk/identity.json, which does not exist"
                         : path + " could not be read (";
      const std::string where =
          c.kept.empty() ? told : "Its old bytes are kept in " + data.path() + "/" + c.kept + ".";
      ProgramRun run;
      if (service) {
        testing::RunningProgram program = testing::start_program(WF_SERVICE_PROGRAM, {}, env);
        ASSERT_TRUE(program.started());
        // Told at start; a service that starts then runs on until it is
        // stopped, one that cannot start ends with what it told.
        const bool was_told = program.wait_for_output(where, 60'000, true);
        EXPECT_TRUE(was_told) << program.err();
        if (!c.kept.empty() || !was_told) program.send_signal(SIGTERM);
        run = program.wait();
        EXPECT_EQ(run.exit_status, c.kept.empty() ? 1 : 0) << run.err;
        EXPECT_EQ(count_of(run.err, "wobblefern-service: " + told), 1u) << run.err;
      } else {
        run = testing::run_program(WF_PROGRAM, {"peers"}, env);
        EXPECT_EQ(run.exit_status, c.kept.empty() ? 1 : 0) << run.err;
        EXPECT_EQ(count_of(run.err, "wf: " + told), 1u) << run.err;
      }
      EXPECT_EQ(count_of(run.err, where), 1u) << run.err;

      // Nothing else is rewritten: every other file holds what it held;
      // the damaged one is where the notice says, with its bytes.
      std::map<std::string, std::string> after = contents(data.path());
      if (c.kept.empty()) {
        EXPECT_EQ(fs::read_symlink(path), "/nonexistent-wf-disk/identity.json");
        EXPECT_EQ(after, before);
        continue;
      }
      EXPECT_EQ(after[c.kept], bytes);
      after.erase(c.kept);
      std::map<std::string, std::string> expected = before;
      if (c.afterwards != Afterwards::Stays) expected.erase(c.file);
      if (c.afterwards == Afterwards::SavedAtStop) after.erase(c.file);
      EXPECT_EQ(after, expected);
    }
  }
}

// Settings and saved state kept on a disk that is not mounted, behind
// links: the service and a command that runs its own node each tell both,
// with where the links lead, run on the defaults and leave the links as
// they are. The service writes neither file at stop, even when the disk is
// back by then: that would put its defaults in place of the user's files.
TEST(DamagedDataFolder, SettingsBehindLinksToADiskThatIsNotMountedAreToldAndLeftAlone) {
  const std::map<std::string, std::string_view> consequences = {
      {"config.json", kDamagedConfigConsequence}, {"state.json", kDamagedStateConsequence}};
  for (const bool service : {true, false}) {
    SCOPED_TRACE(service ? "service" : "wf peers in process");
    TempDir data, home, disk;
    fill(data.path(), home.path());
    const std::string mount = disk.path() + "/mnt";
    std::map<std::string, std::string> kept_on_disk;
    for (const auto& [name, consequence] : consequences) {
      kept_on_disk[name] = testing::read_bytes(data.path() + "/" + name);
      fs::remove(data.path() + "/" + name);
      fs::create_symlink(mount + "/" + name, data.path() + "/" + name);
    }
    // What the rest of the folder holds; the links are looked at below.
    // (A link that leads somewhere is listed by where it leads.)
    const auto rest_of = [&] {
      std::map<std::string, std::string> rest = contents(data.path());
      std::erase_if(rest, [&](const auto& entry) {
        return consequences.contains(entry.first) || entry.first.starts_with("../");
      });
      return rest;
    };
    const std::map<std::string, std::string> before = rest_of();
    const std::vector<EnvChange> env = {
        {"WOBBLEFERN_DIR", data.path()}, {"WF_NO_DISCOVERY", "1"}, {"HOME", home.path()}};
    const auto told = [&](const std::string& name) {
      return data.path() + "/" + name + " could not be read (it is a symbolic link to " + mount +
             "/" + name + ", which does not exist); " + std::string(consequences.at(name)) +
             ". The link is left as it is, and nothing is saved to it until Wobblefern starts "
             "again.";
    };

    ProgramRun run;
    std::string prefix;
    if (service) {
      testing::RunningProgram program = testing::start_program(WF_SERVICE_PROGRAM, {}, env);
      ASSERT_TRUE(program.started());
      EXPECT_TRUE(program.wait_for_output(told("state.json"), 60'000, true)) << program.err();
      // The disk comes back while the service runs on the defaults.
      fs::create_directories(mount);
      for (const auto& [name, bytes] : kept_on_disk)
        testing::write_bytes(mount + "/" + name, bytes);
      program.send_signal(SIGTERM);
      run = program.wait();
      prefix = "wobblefern-service: ";
    } else {
      run = testing::run_program(WF_PROGRAM, {"peers"}, env);
      prefix = "wf: ";
    }
    EXPECT_EQ(run.exit_status, 0) << run.err;
    for (const auto& [name, consequence] : consequences) {
      EXPECT_EQ(count_of(run.err, prefix + told(name)), 1u) << run.err;
      EXPECT_EQ(fs::read_symlink(data.path() + "/" + name), mount + "/" + name);
    }
    EXPECT_EQ(rest_of(), before);
    if (service) {
      EXPECT_EQ(tree_of(mount, false), kept_on_disk);
    } else {
      EXPECT_FALSE(fs::exists(mount));
    }
  }
}

}  // namespace
}  // namespace wf
