// What clients change in an AFC tree, through the real client library: files opened in every
// mode, written, sought, told and truncated, directories made, paths renamed, file locks, and the
// tree's write capacity. Changes live in the Simulator's memory: the host tree is never written.
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so comparing with known content also
// shows that the file is still there.
std::string host_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the client library's list and frees it. A null list gives an empty result.
Strings strings(char** list) {
  Strings out;
  for (char** entry = list; entry && *entry; ++entry) out.emplace_back(*entry);
  afc_dictionary_free(list);
  return out;
}

// Gives each test a small host tree and helpers over AFC connections. Call start_media() before
// any helper that talks to the device: the first use of afc() opens a connection. Tests compare
// what clients see with what the host directory still holds.
class AfcWriteTest : public SimulatorTest {
 protected:
  void SetUp() override {
    write_host_file(root_ / "b.txt", "hello");
    write_host_file(root_ / "D" / "x", "12");
    fs::create_directories(root_ / "E");
    write_host_file(outside_ / "secret", "outside");
    fs::create_symlink(outside_, root_ / "out");
  }
  // Clients go before the devices they talk through, and both before the base fixture is taken
  // down.
  void TearDown() override {
    clients_.clear();
    devices_.clear();
    SimulatorTest::TearDown();
  }

  // The sample iPhone serving root_, with a WriteCapacity when one is given.
  void start_media(std::optional<uint64_t> capacity = std::nullopt) {
    devicesim::DeviceDescription device = sample_iphone();
    plist_t tree = plist_new_dict();
    // plist_dict_set_item takes over each new node, and the device then takes over the tree, so
    // nothing is freed here.
    plist_dict_set_item(tree, "Root", plist_new_string(root_.c_str()));
    // Without a capacity the key is left out altogether, so the simulator applies its own default.
    if (capacity) plist_dict_set_item(tree, "WriteCapacity", plist_new_uint(*capacity));
    device.extensions["MediaTree"].reset(tree);
    start({device});
  }

  // A new AFC connection; the first one is afc().
  afc_client_t connect() {
    // Each connection has a device handle of its own, stored before the client that uses it.
    // Earlier connections stay open, so a test can have several at once.
    idevice_t raw = nullptr;
    EXPECT_EQ(idevice_new(&raw, kIphoneUdid), IDEVICE_E_SUCCESS);
    devices_.emplace_back(raw);
    afc_client_t afc = nullptr;
    EXPECT_EQ(afc_client_start_service(raw, &afc, "test"), AFC_E_SUCCESS);
    clients_.emplace_back(afc);
    return afc;
  }
  // Connects when there is no client. After clients_.clear() the next helper call therefore works
  // over a fresh connection, which is how tests check what outlives the old one.
  afc_client_t afc() { return clients_.empty() ? connect() : clients_.front().get(); }

  // The handle is good only on the connection that opened it. write(), read() and tell() use
  // afc(), so a handle opened through another client must go to the library calls with that
  // client.
  uint64_t open(const char* path, afc_file_mode_t mode, afc_client_t client = nullptr) {
    uint64_t handle = 0;
    EXPECT_EQ(afc_file_open(client ? client : afc(), path, mode, &handle), AFC_E_SUCCESS) << path;
    return handle;
  }
  // Returns the status unchecked, because many tests expect a refusal.
  afc_error_t write(uint64_t handle, const std::string& bytes) {
    uint32_t written = 0;
    return afc_file_write(afc(), handle, bytes.data(), static_cast<uint32_t>(bytes.size()),
                          &written);
  }
  // A single read, cut to the bytes that came. An empty string means the end of the file.
  std::string read(uint64_t handle, uint32_t length = 4096) {
    std::string buffer(length, '\0');
    uint32_t got = 0;
    EXPECT_EQ(afc_file_read(afc(), handle, buffer.data(), length, &got), AFC_E_SUCCESS);
    buffer.resize(got);
    return buffer;
  }
  uint64_t tell(uint64_t handle) {
    uint64_t position = 0;
    EXPECT_EQ(afc_file_tell(afc(), handle, &position), AFC_E_SUCCESS);
    return position;
  }
  // The whole file, read on a handle of its own.
  std::string content(const char* path) {
    // A handle of its own starts at position 0 and leaves the position of other open handles
    // alone. The loop stops at the first empty chunk.
    const uint64_t handle = open(path, AFC_FOPEN_RDONLY);
    std::string whole;
    for (std::string chunk; !(chunk = read(handle)).empty();) whole += chunk;
    EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
    return whole;
  }
  Strings list(const char* path) {
    char** raw = nullptr;
    EXPECT_EQ(afc_read_directory(afc(), path, &raw), AFC_E_SUCCESS) << path;
    return strings(raw);
  }
  // Only the status is wanted. strings() is called to free the list.
  afc_error_t info(const char* path) {
    char** raw = nullptr;
    const afc_error_t result = afc_get_file_info(afc(), path, &raw);
    strings(raw);
    return result;
  }

  // root_ and outside_ are built from tree_.path(), so tree_ has to be declared first.
  TempDirectory tree_;
  fs::path root_ = fs::path(tree_.path()) / "media";
  fs::path outside_ = fs::path(tree_.path()) / "outside";
  std::vector<DevicePtr> devices_;
  std::vector<AfcPtr> clients_;  // freed before devices_
};

// Follows one handle through its position. Writing "hello world" leaves it at 11, and reading from
// 6 gives "world". 5 back from the end is 6, and 1 back from there is 5.
TEST_F(AfcWriteTest, WrittenFileSeeksTellsTruncatesAndLasts) {
  start_media();
  const uint64_t handle = open("/new.txt", AFC_FOPEN_WR);
  EXPECT_EQ(write(handle, "hello world"), AFC_E_SUCCESS);
  EXPECT_EQ(tell(handle), 11u);
  EXPECT_EQ(afc_file_seek(afc(), handle, 6, SEEK_SET), AFC_E_SUCCESS);
  EXPECT_EQ(read(handle), "world");
  EXPECT_EQ(afc_file_seek(afc(), handle, -5, SEEK_END), AFC_E_SUCCESS);
  EXPECT_EQ(tell(handle), 6u);
  EXPECT_EQ(afc_file_seek(afc(), handle, -1, SEEK_CUR), AFC_E_SUCCESS);
  EXPECT_EQ(tell(handle), 5u);
  // 6 back from position 5 would be -1, before the start of the file.
  EXPECT_EQ(afc_file_seek(afc(), handle, -6, SEEK_CUR), AFC_E_INVALID_ARG);
  EXPECT_EQ(afc_file_truncate(afc(), handle, 5), AFC_E_SUCCESS);
  // Beyond the end, a write leaves zeros before it.
  EXPECT_EQ(afc_file_seek(afc(), handle, 7, SEEK_SET), AFC_E_SUCCESS);
  // The file was cut to the 5 bytes of "hello". Writing at 7 fills places 5 and 6 with zeros and
  // makes it 8 bytes long.
  EXPECT_EQ(write(handle, "!"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(content("/new.txt"), std::string("hello\0\0!", 8));
  EXPECT_EQ(afc_truncate(afc(), "/new.txt", 4), AFC_E_SUCCESS);
  EXPECT_EQ(list("/"), (Strings{".", "..", "D", "E", "b.txt", "new.txt", "out"}));
  // Clients see new.txt in the listing, yet the host directory never gets it.
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  // Another connection sees the same tree.
  clients_.clear();
  // content() finds no client and connects anew. The first 4 bytes of "hello" are left by the
  // truncation.
  EXPECT_EQ(content("/new.txt"), "hell");
}

// One open mode on one path. When opened is a failure, written and read are not looked at, and
// such cases leave them empty.
struct ModeCase {
  const char* name;
  afc_file_mode_t mode;
  const char* path;
  afc_error_t opened;
  afc_error_t written;  // of "XY" right after the open, then a seek to 0 and "Z"
  afc_error_t read;     // of one byte after that
  const char* content;  // afterwards, as read on a handle of its own; null: still missing
};

class AfcModeTest : public AfcWriteTest, public ::testing::WithParamInterface<ModeCase> {};

// Writes "XY", seeks to 0, writes "Z" and reads one byte. On "hello" opened for reading and
// writing this gives "XYllo" and then "ZYllo". An append mode puts each write at the end whatever
// the seek did, which gives "helloXYZ".
TEST_P(AfcModeTest, OpensAsFopenDoes) {
  const ModeCase& c = GetParam();
  start_media();
  uint64_t handle = 0;
  ASSERT_EQ(afc_file_open(afc(), c.path, c.mode, &handle), c.opened);
  if (c.opened == AFC_E_SUCCESS) {
    // Both writes must give the same status: a handle that may not write refuses each of them.
    EXPECT_EQ(write(handle, "XY"), c.written);
    EXPECT_EQ(afc_file_seek(afc(), handle, 0, SEEK_SET), AFC_E_SUCCESS);
    EXPECT_EQ(write(handle, "Z"), c.written);
    char byte = 0;
    uint32_t got = 0;
    // Only the status is checked, since after an append the position is at the end and there is no
    // byte left to read.
    EXPECT_EQ(afc_file_read(afc(), handle, &byte, 1, &got), c.read);
    EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
  }
  if (c.content) {
    // Read after the handle is closed, through the same path, so a path such as "/../../m.txt"
    // must resolve to the same file both times.
    EXPECT_EQ(content(c.path), c.content);
  } else {
    EXPECT_EQ(info(c.path), AFC_E_OBJECT_NOT_FOUND);
  }
  // These hold for every mode, also for those that change b.txt or create m.txt for the client.
  EXPECT_EQ(host_content(root_ / "b.txt"), "hello");
  EXPECT_FALSE(fs::exists(root_ / "m.txt"));
}

// The contents tell the modes apart. AFC_FOPEN_RW keeps what is there ("ZYllo") and creates a
// missing file, while AFC_FOPEN_WRONLY empties the file first ("ZY"). The write-only and
// append-only handles refuse the read.
INSTANTIATE_TEST_SUITE_P(
    Modes, AfcModeTest,
    ::testing::Values(
        ModeCase{"ReadOnly", AFC_FOPEN_RDONLY, "/b.txt", AFC_E_SUCCESS, AFC_E_PERM_DENIED,
                 AFC_E_SUCCESS, "hello"},
        ModeCase{
            "ReadOnlyMissing", AFC_FOPEN_RDONLY, "/m.txt", AFC_E_OBJECT_NOT_FOUND, {}, {}, nullptr},
        ModeCase{"ReadWrite", AFC_FOPEN_RW, "/b.txt", AFC_E_SUCCESS, AFC_E_SUCCESS, AFC_E_SUCCESS,
                 "ZYllo"},
        ModeCase{"ReadWriteMissing", AFC_FOPEN_RW, "/m.txt", AFC_E_SUCCESS, AFC_E_SUCCESS,
                 AFC_E_SUCCESS, "ZY"},
        ModeCase{"WriteOnly", AFC_FOPEN_WRONLY, "/b.txt", AFC_E_SUCCESS, AFC_E_SUCCESS,
                 AFC_E_PERM_DENIED, "ZY"},
        ModeCase{"WriteRead", AFC_FOPEN_WR, "/m.txt", AFC_E_SUCCESS, AFC_E_SUCCESS, AFC_E_SUCCESS,
                 "ZY"},
        ModeCase{"Append", AFC_FOPEN_APPEND, "/b.txt", AFC_E_SUCCESS, AFC_E_SUCCESS,
                 AFC_E_PERM_DENIED, "helloXYZ"},
        ModeCase{"ReadAppend", AFC_FOPEN_RDAPPEND, "/b.txt", AFC_E_SUCCESS, AFC_E_SUCCESS,
                 AFC_E_SUCCESS, "helloXYZ"},
        ModeCase{
            "ThroughALink", AFC_FOPEN_WR, "/out/secret", AFC_E_OBJECT_NOT_FOUND, {}, {}, nullptr},
        ModeCase{
            "UnderAFile", AFC_FOPEN_WR, "/b.txt/m.txt", AFC_E_OBJECT_NOT_FOUND, {}, {}, nullptr},
        ModeCase{"UpAndOutStaysInside", AFC_FOPEN_WR, "/../../m.txt", AFC_E_SUCCESS, AFC_E_SUCCESS,
                 AFC_E_SUCCESS, "ZY"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call, or a short sequence of calls, of which the last status is the one compared.
struct PathCase {
  const char* name;
  std::function<afc_error_t(afc_client_t)> call;
  afc_error_t expected;
};

class AfcPathTest : public AfcWriteTest, public ::testing::WithParamInterface<PathCase> {};

// The host files must be untouched whether the call was refused or, like the truncation of /b.txt,
// accepted.
TEST_P(AfcPathTest, AnswersAsADeviceDoes) {
  start_media();
  EXPECT_EQ(GetParam().call(afc()), GetParam().expected);
  EXPECT_EQ(host_content(root_ / "b.txt"), "hello");
  EXPECT_EQ(host_content(root_ / "D" / "x"), "12");
}

// Making a directory that already exists succeeds, but a file in its place is an error. A missing
// parent, a file as parent and a link as parent all count as not found. The root, links and host
// directories with content cannot be renamed, and no rename may land on a directory.
INSTANTIATE_TEST_SUITE_P(
    Bad, AfcPathTest,
    ::testing::Values(
        PathCase{"MakeExistingDirectory",
                 [](afc_client_t c) { return afc_make_directory(c, "/D"); }, AFC_E_SUCCESS},
        PathCase{"MakeDirectoryOverAFile",
                 [](afc_client_t c) { return afc_make_directory(c, "/b.txt"); },
                 AFC_E_OBJECT_EXISTS},
        PathCase{"MakeDirectoryInAMissingOne",
                 [](afc_client_t c) { return afc_make_directory(c, "/M/N"); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"MakeDirectoryUnderAFile",
                 [](afc_client_t c) { return afc_make_directory(c, "/b.txt/N"); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"MakeDirectoryThroughALink",
                 [](afc_client_t c) { return afc_make_directory(c, "/out/N"); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"OpenADirectoryForWriting",
                 [](afc_client_t c) {
                   uint64_t handle = 0;
                   return afc_file_open(c, "/D", AFC_FOPEN_WR, &handle);
                 },
                 AFC_E_OBJECT_IS_DIR},
        PathCase{"MakeDirectoryWithAnOverlongName",
                 [](afc_client_t c) {
                   // The temporary string lives until the call returns, so its c_str() stays valid
                   // for it.
                   return afc_make_directory(c, ("/" + std::string(1100, 'n')).c_str());
                 },
                 AFC_E_INVALID_ARG},
        PathCase{"OpenMoreHandlesThanADeviceGives",
                 [](afc_client_t c) {
                   // The handles stay open on purpose: 1024 of them must be granted and the next
                   // one refused. A refusal before that returns a different error, so a limit set
                   // too low fails the case as well.
                   uint64_t handle = 0;
                   for (int i = 0; i < 1024; ++i) {
                     if (afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
                       return AFC_E_UNKNOWN_ERROR;
                     }
                   }
                   return afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle);
                 },
                 AFC_E_NO_RESOURCES},
        PathCase{"RenameMissing", [](afc_client_t c) { return afc_rename_path(c, "/m", "/n"); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"RenameIntoAMissingDirectory",
                 [](afc_client_t c) { return afc_rename_path(c, "/b.txt", "/M/b.txt"); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"RenameADirectoryIntoItself",
                 [](afc_client_t c) { return afc_rename_path(c, "/E", "/E/F"); },
                 AFC_E_INVALID_ARG},
        PathCase{"RenameOntoADirectory",
                 [](afc_client_t c) { return afc_rename_path(c, "/b.txt", "/E"); },
                 AFC_E_OBJECT_EXISTS},
        PathCase{"RenameTheRoot", [](afc_client_t c) { return afc_rename_path(c, "/", "/R"); },
                 AFC_E_PERM_DENIED},
        PathCase{"RenameAHostDirectoryWithContent",
                 [](afc_client_t c) { return afc_rename_path(c, "/D", "/R"); }, AFC_E_PERM_DENIED},
        PathCase{"RenameALink", [](afc_client_t c) { return afc_rename_path(c, "/out", "/o2"); },
                 AFC_E_PERM_DENIED},
        PathCase{"TruncateMissing", [](afc_client_t c) { return afc_truncate(c, "/m", 1); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"TruncateADirectory", [](afc_client_t c) { return afc_truncate(c, "/D", 1); },
                 AFC_E_OBJECT_IS_DIR},
        PathCase{"TruncateThroughALink",
                 [](afc_client_t c) { return afc_truncate(c, "/out/secret", 1); },
                 AFC_E_OBJECT_NOT_FOUND},
        PathCase{"TruncateAHostFile", [](afc_client_t c) { return afc_truncate(c, "/b.txt", 2); },
                 AFC_E_SUCCESS},
        PathCase{"WriteOnAReadOnlyHandle",
                 [](afc_client_t c) {
                   uint64_t handle = 0;
                   afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle);
                   uint32_t written = 0;
                   // The refusal comes from the mode of the handle, since the same file accepts
                   // writes when opened with AFC_FOPEN_RW.
                   return afc_file_write(c, handle, "x", 1, &written);
                 },
                 AFC_E_PERM_DENIED},
        PathCase{"TruncateAReadOnlyHandle",
                 [](afc_client_t c) {
                   uint64_t handle = 0;
                   afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle);
                   // Truncation counts as writing, so a read-only handle may not do it, not even
                   // to 0.
                   return afc_file_truncate(c, handle, 0);
                 },
                 AFC_E_PERM_DENIED},
        PathCase{"SeekAnUnknownHandle",
                 [](afc_client_t c) { return afc_file_seek(c, 99, 0, SEEK_SET); },
                 AFC_E_INVALID_ARG},
        PathCase{"SeekFromNowhere",
                 [](afc_client_t c) {
                   uint64_t handle = 0;
                   afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle);
                   // 7 is none of SEEK_SET, SEEK_CUR and SEEK_END.
                   return afc_file_seek(c, handle, 0, 7);
                 },
                 AFC_E_INVALID_ARG},
        PathCase{"LockAnUnknownOperation",
                 [](afc_client_t c) {
                   uint64_t handle = 0;
                   afc_file_open(c, "/b.txt", AFC_FOPEN_RDONLY, &handle);
                   // The client's lock operations are those of flock with the nonblocking bit 4
                   // added. Here that bit is set, but 16 is neither shared, exclusive nor unlock.
                   return afc_file_lock(c, handle, static_cast<afc_lock_op_t>(16 | 4));
                 },
                 AFC_E_INVALID_ARG}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes a directory, files and an empty host directory through renames, each step building on the
// one before.
TEST_F(AfcWriteTest, DirectoriesAreMadeAndPathsRenamed) {
  start_media();
  EXPECT_EQ(afc_make_directory(afc(), "/N"), AFC_E_SUCCESS);
  const uint64_t handle = open("/N/f", AFC_FOPEN_WRONLY);
  EXPECT_EQ(write(handle, "in N"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
  EXPECT_EQ(afc_rename_path(afc(), "/N", "/M"), AFC_E_SUCCESS);
  EXPECT_EQ(list("/M"), (Strings{".", "..", "f"}));
  EXPECT_EQ(info("/N"), AFC_E_OBJECT_NOT_FOUND);
  // The rename carried the file along with its directory, so its content is found under the new
  // name.
  EXPECT_EQ(content("/M/f"), "in N");
  // A host file moves in memory; on the host it stays.
  EXPECT_EQ(afc_rename_path(afc(), "/b.txt", "/M/b.txt"), AFC_E_SUCCESS);
  EXPECT_EQ(content("/M/b.txt"), "hello");
  // The old name is gone for clients, although the file is still on the host, as the last checks
  // show.
  EXPECT_EQ(info("/b.txt"), AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(list("/M"), (Strings{".", "..", "b.txt", "f"}));
  // A file replaces a file.
  EXPECT_EQ(afc_rename_path(afc(), "/M/f", "/M/b.txt"), AFC_E_SUCCESS);
  // /M/f took the place of the old b.txt, so /M now holds one entry. Removing that one is enough
  // to empty the directory.
  EXPECT_EQ(content("/M/b.txt"), "in N");
  EXPECT_EQ(afc_remove_path(afc(), "/M"), AFC_E_DIR_NOT_EMPTY);
  EXPECT_EQ(afc_remove_path(afc(), "/M/b.txt"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_remove_path(afc(), "/M"), AFC_E_SUCCESS);
  // An empty host directory moves too.
  EXPECT_EQ(afc_rename_path(afc(), "/E", "/F"), AFC_E_SUCCESS);
  // E could move because it is empty; D, which holds x, would be refused.
  EXPECT_EQ(list("/"), (Strings{".", "..", "D", "F", "out"}));
  EXPECT_TRUE(fs::exists(root_ / "b.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "E"));
  // An iterator equal to the end iterator means that the host directory is still empty.
  EXPECT_EQ(fs::directory_iterator(tree_.path() + "/media/E"), fs::directory_iterator());
}

// Two connections hold a handle each on the same file. An exclusive lock shuts out a shared one,
// while two shared locks go together. The answers come at once: a lock that cannot be had is
// refused instead of waited for.
TEST_F(AfcWriteTest, LocksExcludeOtherHandlesUntilReleased) {
  start_media();
  afc_client_t first = afc();
  afc_client_t second = connect();
  const uint64_t mine = open("/b.txt", AFC_FOPEN_RDONLY, first);
  const uint64_t theirs = open("/b.txt", AFC_FOPEN_RDONLY, second);
  EXPECT_EQ(afc_file_lock(first, mine, AFC_LOCK_EX), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_lock(second, theirs, AFC_LOCK_SH), AFC_E_OP_WOULD_BLOCK);
  EXPECT_EQ(afc_file_lock(first, mine, AFC_LOCK_UN), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_lock(second, theirs, AFC_LOCK_SH), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_lock(first, mine, AFC_LOCK_SH), AFC_E_SUCCESS);
  // The other handle still has its shared lock, so this one cannot go from shared to exclusive.
  // Once the other is closed, the same request succeeds.
  EXPECT_EQ(afc_file_lock(first, mine, AFC_LOCK_EX), AFC_E_OP_WOULD_BLOCK);
  // A closed handle lets its locks go, and so does a connection that ends.
  EXPECT_EQ(afc_file_close(second, theirs), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_lock(first, mine, AFC_LOCK_EX), AFC_E_SUCCESS);
  clients_.clear();
  // The server has to notice the end of the connections before their locks are gone. Without this
  // wait, the new connection could ask too early and be refused.
  ASSERT_TRUE(sim().wait_until_idle(kIdleLimit));
  afc_client_t later = connect();
  const uint64_t again = open("/b.txt", AFC_FOPEN_RDONLY, later);
  EXPECT_EQ(afc_file_lock(later, again, AFC_LOCK_EX), AFC_E_SUCCESS);
}

// With 1000 bytes allowed, /big holds 600. Another 600 would make 1200, and truncating to 2000
// would also pass the limit, so both are refused.
TEST_F(AfcWriteTest, WritesStopAtTheTreesCapacityAndRemovalsGiveItBack) {
  start_media(1000);
  const uint64_t handle = open("/big", AFC_FOPEN_WR);
  EXPECT_EQ(write(handle, std::string(600, 'a')), AFC_E_SUCCESS);
  EXPECT_EQ(write(handle, std::string(600, 'b')), AFC_E_NO_SPACE_LEFT);
  EXPECT_EQ(afc_file_truncate(afc(), handle, 2000), AFC_E_NO_SPACE_LEFT);
  // Seeking far past the end takes no room and succeeds. The write of one byte is refused, because
  // the gap before it would have to be filled too.
  EXPECT_EQ(afc_file_seek(afc(), handle, int64_t{1} << 40, SEEK_SET), AFC_E_SUCCESS);
  EXPECT_EQ(write(handle, "x"), AFC_E_NO_SPACE_LEFT);
  // Copying a host file into memory counts too.
  uint64_t copy = 0;
  // Opening for writing is enough to bring the 5 bytes of "hello" into memory, without any write.
  EXPECT_EQ(afc_file_open(afc(), "/b.txt", AFC_FOPEN_RW, &copy), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_close(afc(), copy), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
  EXPECT_EQ(afc_remove_path(afc(), "/big"), AFC_E_SUCCESS);
  const uint64_t again = open("/big", AFC_FOPEN_WR);
  // Removing /big gave its 600 bytes back, but the copy of b.txt keeps its 5. 990 more make 995,
  // which fits; 10 beyond that would make 1005.
  EXPECT_EQ(write(again, std::string(990, 'c')), AFC_E_SUCCESS);
  EXPECT_EQ(write(again, std::string(10, 'c')), AFC_E_NO_SPACE_LEFT);
  EXPECT_EQ(afc_file_close(afc(), again), AFC_E_SUCCESS);
}

// Builds an AFC packet by hand: 8 bytes of magic and four 64-bit numbers make a header of 40
// bytes, and the data follows. Both lengths are the same, so all the data counts as parameters and
// none as a payload. With 4 bytes of data, each is 44.
std::string raw_packet(uint64_t number, uint64_t operation, const std::string& data) {
  std::string packet("CFA6LPAA", 8);
  const uint64_t length = 40 + data.size();
  for (uint64_t value : {length, length, number, operation}) {
    // The numbers go out lowest byte first, whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) packet += static_cast<char>(value >> (8 * i) & 0xFF);
  }
  return packet + data;
}

// Requests cut short, with no handle, path or NUL where the client would put them: each gets a
// STATUS answer of its own number and the connection goes on.
TEST_F(AfcWriteTest, RequestsCutShortAreAnsweredAndTheConnectionGoesOn) {
  // The AFC client would not send such packets, so the test starts the service through lockdown
  // and talks over the bare connection.
  start_media();
  idevice_t raw_device = nullptr;
  ASSERT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
  devices_.emplace_back(raw_device);
  lockdownd_client_t raw_lockdown = nullptr;
  ASSERT_EQ(lockdownd_client_new_with_handshake(raw_device, &raw_lockdown, "test"),
            LOCKDOWN_E_SUCCESS);
  LockdownPtr lockdown(raw_lockdown);
  lockdownd_service_descriptor_t raw_service = nullptr;
  ASSERT_EQ(lockdownd_start_service(lockdown.get(), "com.apple.afc", &raw_service),
            LOCKDOWN_E_SUCCESS);
  ServiceDescriptorPtr service(raw_service);
  // The descriptor is an allocation of its own and still gives the port after the lockdown client
  // is closed.
  lockdown.reset();
  idevice_connection_t connection = nullptr;
  ASSERT_EQ(idevice_connect(raw_device, service->port, &connection), IDEVICE_E_SUCCESS);
  uint64_t number = 0;
  // Eight operations with four payloads each make 32 requests on one connection, so an answer that
  // was missing or too long would upset the ones after it.
  for (uint64_t operation : {0x07, 0x09, 0x10, 0x11, 0x12, 0x15, 0x18, 0x1B}) {
    // The payloads are nothing at all, half of an 8 byte handle, a handle of all one bits with 4
    // bytes over, and 20 letters with no NUL to end a path.
    for (const std::string& data :
         {std::string(), std::string(4, '\1'), std::string(12, '\xff'), std::string(20, 'a')}) {
      const std::string packet = raw_packet(++number, operation, data);
      uint32_t sent = 0;
      ASSERT_EQ(idevice_connection_send(connection, packet.data(),
                                        static_cast<uint32_t>(packet.size()), &sent),
                IDEVICE_E_SUCCESS);
      // A STATUS answer is the 40 byte header and an 8 byte code. An answer of less than that
      // fails the size check.
      char reply[48] = {};
      uint32_t got = 0;
      ASSERT_EQ(idevice_connection_receive_timeout(connection, reply, sizeof reply, &got, 5000),
                IDEVICE_E_SUCCESS);
      ASSERT_EQ(got, sizeof reply) << "operation " << operation << ", " << data.size() << " bytes";
      // The packet number starts at byte 24, after the magic and the two lengths. It goes no
      // higher than 32, so its lowest byte is all there is to compare. The operation follows at
      // byte 32.
      EXPECT_EQ(static_cast<unsigned char>(reply[24]), number);
      // FILE_TELL answers an unknown handle with a STATUS too.
      EXPECT_EQ(reply[32], 0x01) << "operation " << operation;
    }
  }
  idevice_disconnect(connection);
}

// The transcript is compared whole, so each call here must make exactly one request. Helpers such
// as content() and list() would add entries of their own. Truncating through a handle and
// truncating by path are two different requests, FILE_SET_SIZE and TRUNCATE.
TEST_F(AfcWriteTest, EveryChangeIsARequestOfTheTranscript) {
  start_media();
  const uint64_t handle = open("/t", AFC_FOPEN_WR);
  EXPECT_EQ(write(handle, "abc"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_seek(afc(), handle, 1, SEEK_SET), AFC_E_SUCCESS);
  tell(handle);
  EXPECT_EQ(afc_file_truncate(afc(), handle, 1), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_lock(afc(), handle, AFC_LOCK_EX), AFC_E_SUCCESS);
  EXPECT_EQ(afc_file_close(afc(), handle), AFC_E_SUCCESS);
  EXPECT_EQ(afc_make_directory(afc(), "/u"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_rename_path(afc(), "/t", "/u/t"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_truncate(afc(), "/u/t", 0), AFC_E_SUCCESS);
  EXPECT_EQ(request_names(sim().transcript(), "com.apple.afc"),
            (Strings{"FILE_OPEN", "FILE_WRITE", "FILE_SEEK", "FILE_TELL", "FILE_SET_SIZE",
                     "FILE_LOCK", "FILE_CLOSE", "MAKE_DIR", "RENAME_PATH", "TRUNCATE"}));
}

}  // namespace
}  // namespace devicesim_test
