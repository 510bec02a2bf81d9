/*
 * Checks how a key pair is kept in identity.json: made when nothing is at the path, loaded when
 * the file holds a matching pair, and otherwise refused with the file left alone. The fixture
 * gives each test a temporary folder; the test puts something there, calls load_or_create_identity
 * on the folder and then looks at both the result and the disk.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "secure/device_id.h"
#include "store/atomic_file.h"
#include "store/ids_and_text.h"
#include "store/temp_dir.h"

namespace wf {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with paths built on
  // an empty folder name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  void write(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0644)) {
    testing::write_bytes(dir_ / name, text);
    // Set after the write, so the bits hold whatever the process's umask is.
    fs::permissions(dir_ / name, perms);
  }
  std::string contents() const { return read_file(path_).value_or("<unreadable>"); }
  unsigned mode() const { return testing::mode_of(path_); }

  // Must stay above path_, which is built from it; members are initialised in the order they are
  // declared.
  testing::TempDir dir_;
  const std::string path_ = dir_ / "identity.json";
};

TEST_F(IdentityTest, MissingFileIsCreatedPrivateAndLoadsAgain) {
  // A stale temporary file with wide bits, and a mask that takes nothing
  // away, must still give a file only its owner can read.
  write("identity.tmp", "stale", fs::perms(0666));
  // The mask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto created = load_or_create_identity(dir_.path());
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error().full_text();
  EXPECT_EQ(mode(), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "identity.tmp"));
  // Compared byte for byte: private key first, no blanks and no line end.
  EXPECT_EQ(contents(), R"({"private":")" + hex_encode(created->private_key) + R"(","public":")" +
                            hex_encode(created->public_key) + R"("})");
  EXPECT_EQ(created->public_key, x25519_public_key(created->private_key));
  EXPECT_EQ(created->device_id, device_id_from_key(created->public_key));

  auto loaded = load_or_create_identity(dir_.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(loaded->device_id, created->device_id);
  // A second call that made a new key instead of loading would give other bytes here.
  EXPECT_EQ(loaded->private_key, created->private_key);
}

TEST_F(IdentityTest, StoredForms) {
  // The first two bytes are set and the rest are zero. X25519 clears the low three bits of a
  // scalar's first byte when it computes (0x42 becomes 0x40), so the check on private_key below
  // also shows that the key comes back as stored, not as used.
  const Key32 private_key = {0x42, 0x17};
  const std::string priv = hex_encode(private_key);
  const std::string pub = hex_encode(x25519_public_key(private_key));
  std::string upper_pub = pub;
  for (char& c : upper_pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other_pub = pub;
  // Changes one digit and keeps the text 64 valid hex digits, so only a comparison with the key
  // derived from the private half can refuse it.
  other_pub[0] = other_pub[0] == '0' ? '1' : '0';

  struct Case {
    std::string text;
    bool loads;
  };
  // A key is 32 bytes, so 64 hex digits: 62, 66, or 63 and a `g` are refused. Members may come in
  // either order with unknown ones between them, an array holds the private key first, and
  // upper-case digits and outer blanks are fine. A repeated member is refused even when both
  // values agree.
  const Case cases[] = {
      {R"({"private":")" + priv + R"(","public":")" + pub + R"("})", true},
      {R"({"public":")" + pub + R"(","x":[1,{}],"private":")" + priv + R"("})", true},
      {" \n[\"" + priv + "\",\"" + upper_pub + "\"]\n", true},
      {"", false},
      {"   ", false},
      {R"({"private":")" + priv.substr(2) + R"(","public":")" + pub + R"("})", false},  // 62 digits
      {R"({"private":")" + priv + R"(","public":")" + pub.substr(0, 63) + R"(g"})", false},
      {R"({"private":")" + priv + R"(","public":")" + pub + pub.substr(0, 2) + R"("})", false},
      {R"({"private":")" + priv + R"(","public":")" + other_pub + R"("})", false},  // not its key
      {R"({"private":")" + priv + R"(","private":")" + priv + R"(","public":")" + pub + R"("})",
       false},
      {R"({"private":")" + priv + R"("})", false},
      {R"({"private":")" + priv + R"(","public":7})", false},
      {R"({"private":")" + priv + R"(","public":")" + pub + R"("} x)", false},
      {"[\"" + priv + "\",\"" + pub + "\",\"" + pub + "\"]", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    write("identity.json", c.text);
    auto got = load_or_create_identity(dir_.path());
    if (c.loads) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().full_text();
      EXPECT_EQ(got->private_key, private_key);
      EXPECT_EQ(got->device_id, device_id_from_key(x25519_public_key(private_key)));
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), "corrupt identity file: " + path_) << c.text;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidData);
      EXPECT_EQ(contents(), c.text) << "the file is left as it was";
    }
  }
}

// Only a name with nothing at it is a missing key. Anything else that does
// not read (a link to a key on a disk that is not mounted, a folder, a link
// to itself) is an error that names the file, and no new key is written
// over it.
TEST_F(IdentityTest, AnUnreadableFileIsAnErrorAndNeverReplaced) {
  const std::string what = "cannot read identity file " + path_ + ": ";
  struct Case {
    std::string name;
    // Puts the entry at path_ only when its case runs; the loop removes it again, so the next case
    // starts with nothing there.
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a link to nothing", [&] { fs::create_symlink(dir_ / "unmounted/identity.json", path_); },
       what + "it is a symbolic link to " + (dir_ / "unmounted/identity.json") +
           ", which does not exist"},
      {"a folder", [&] { fs::create_directory(path_); }, what + "Is a directory (os error 21)"},
      {"a link to itself", [&] { fs::create_symlink("identity.json", path_); },
       what + "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    c.make();
    // Looks at the entry itself. fs::status would follow the link and report the dangling one as
    // not found.
    const fs::file_status before = fs::symlink_status(path_);
    auto got = load_or_create_identity(dir_.path());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().full_text(), c.error) << c.name;
    EXPECT_EQ(fs::symlink_status(path_).type(), before.type()) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "unmounted/identity.json")) << c.name;
    // Asked through symlink_status, so that even a dangling link left under the temporary name
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "identity.tmp"))) << c.name;
    // Removes a link and not its target, and removes the folder because it is empty.
    fs::remove(path_);
  }
}

}  // namespace
}  // namespace wf
