// The AFC file service over a host tree, through the real client library: listings, attribute
// lists, removals that last, file reads, the per-path faults of the device file, and paths that
// try to leave the tree.
#include <libimobiledevice/afc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

namespace fs = std::filesystem;

plist_t parse_xml(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node;
}

// A device whose MediaTree serves root, with the Paths rules given as plist XML dict content.
devicesim::DeviceDescription media_device(const std::string& root, const std::string& paths = "") {
  devicesim::DeviceDescription device = sample_iphone();
  const std::string xml = "<plist version=\"1.0\"><dict><key>Root</key><string>" + root +
                          "</string><key>Paths</key><dict>" + paths + "</dict></dict></plist>";
  device.extensions["MediaTree"].reset(parse_xml(xml));
  return device;
}

std::vector<std::string> strings(char** list) {
  std::vector<std::string> out;
  for (char** entry = list; entry && *entry; ++entry) out.emplace_back(*entry);
  afc_dictionary_free(list);
  return out;
}

class AfcServerTest : public SimulatorTest {
 protected:
  void SetUp() override {
    root_ = fs::path(tree_.path()) / "media";
    write_host_file(root_ / "b.txt", "hello");
    write_host_file(root_ / "a.txt", std::string(100000, 'x'));
    write_host_file(root_ / "D" / "x", "12");
    write_host_file(root_ / "D" / "y", "345");
    fs::create_directories(root_ / "D" / "s");
    write_host_file(root_ / "D" / "s" / "z", "6789");
    write_host_file(outside_ / "secret", "outside");
    fs::create_symlink("b.txt", root_ / "l");
    fs::create_symlink(outside_, root_ / "out");
  }

  afc_client_t connect() {
    idevice_t raw = nullptr;
    EXPECT_EQ(idevice_new(&raw, kIphoneUdid), IDEVICE_E_SUCCESS);
    device_.reset(raw);
    afc_client_t afc = nullptr;
    EXPECT_EQ(afc_client_start_service(device_.get(), &afc, "test"), AFC_E_SUCCESS);
    afc_.reset(afc);
    return afc;
  }
  void disconnect() {
    afc_.reset();
    device_.reset();
  }
  void TearDown() override {
    disconnect();
    SimulatorTest::TearDown();
  }

  std::vector<std::string> list(const char* path, afc_error_t expected = AFC_E_SUCCESS) {
    char** raw = nullptr;
    EXPECT_EQ(afc_read_directory(afc_.get(), path, &raw), expected) << path;
    return strings(raw);
  }
  std::vector<std::string> info(const char* path, afc_error_t expected = AFC_E_SUCCESS) {
    char** raw = nullptr;
    EXPECT_EQ(afc_get_file_info(afc_.get(), path, &raw), expected) << path;
    return strings(raw);
  }
  std::string value(const char* path, const std::string& key) {
    const std::vector<std::string> pairs = info(path);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i] == key) return pairs[i + 1];
    }
    return "(none)";
  }
  std::string read_all(const char* path, uint32_t chunk, afc_error_t* failure = nullptr) {
    uint64_t handle = 0;
    EXPECT_EQ(afc_file_open(afc_.get(), path, AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS) << path;
    std::string content;
    std::vector<char> buffer(chunk);
    for (;;) {
      uint32_t got = 0;
      const afc_error_t read = afc_file_read(afc_.get(), handle, buffer.data(), chunk, &got);
      if (read != AFC_E_SUCCESS) {
        if (failure) *failure = read;
        return content;
      }
      if (got == 0) break;
      content.append(buffer.data(), got);
    }
    EXPECT_EQ(afc_file_close(afc_.get(), handle), AFC_E_SUCCESS);
    return content;
  }

  TempDirectory tree_;
  fs::path root_;
  fs::path outside_ = fs::path(tree_.path()) / "outside";
  DevicePtr device_;
  AfcPtr afc_;
};

using Strings = std::vector<std::string>;

TEST_F(AfcServerTest, ListsByNameWithDotEntriesAndReportsWhatADeviceReports) {
  start({media_device(root_.string())});
  connect();
  EXPECT_EQ(list(""), (Strings{".", "..", "D", "a.txt", "b.txt", "l", "out"}));
  EXPECT_EQ(list("/D"), (Strings{".", "..", "s", "x", "y"}));

  const Strings file = info("/a.txt");
  ASSERT_EQ(file.size(), 12u);
  EXPECT_EQ((Strings{file[0], file[2], file[4], file[6], file[8], file[10]}),
            (Strings{"st_size", "st_blocks", "st_nlink", "st_ifmt", "st_mtime", "st_birthtime"}));
  EXPECT_EQ(file[1], "100000");
  EXPECT_EQ(file[7], "S_IFREG");
  EXPECT_EQ(value("/D", "st_ifmt"), "S_IFDIR");
  EXPECT_EQ(value("/D", "st_size"), "64");
  EXPECT_EQ(value("/l", "st_ifmt"), "S_IFLNK");
  EXPECT_EQ(value("/l", "LinkTarget"), "b.txt");
  info("/missing", AFC_E_OBJECT_NOT_FOUND);
  list("/missing", AFC_E_OBJECT_NOT_FOUND);
  list("/b.txt", AFC_E_READ_ERROR);
}

TEST_F(AfcServerTest, PathsResolveThePosixWayAndNeverLeaveTheTree) {
  start({media_device(root_.string())});
  connect();
  for (const char* same :
       {"/b.txt", "//b.txt", "b.txt", "./b.txt", "/D/../b.txt", "/../b.txt", "/D/s/../../b.txt"}) {
    EXPECT_EQ(value(same, "st_size"), "5") << same;
  }
  EXPECT_EQ(list("//"), list(""));
  // Up from the root stays at the root; a link is reported, never followed.
  info("/../outside/secret", AFC_E_OBJECT_NOT_FOUND);
  info("/out/secret", AFC_E_OBJECT_NOT_FOUND);
  list("/out", AFC_E_READ_ERROR);
  uint64_t handle = 0;
  EXPECT_EQ(afc_file_open(afc_.get(), "/out/secret", AFC_FOPEN_RDONLY, &handle),
            AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(afc_file_open(afc_.get(), "/l", AFC_FOPEN_RDONLY, &handle), AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/out/secret"), AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/.."), AFC_E_PERM_DENIED);
  EXPECT_TRUE(fs::exists(outside_ / "secret"));
}

TEST_F(AfcServerTest, RemovalsLastAcrossConnectionsAndLeaveTheHostTreeAlone) {
  start({media_device(root_.string())});
  connect();
  EXPECT_EQ(afc_remove_path(afc_.get(), "/D"), AFC_E_DIR_NOT_EMPTY);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/D/s/z"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/D/s/z"), AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/D/s"), AFC_E_SUCCESS);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/"), AFC_E_PERM_DENIED);
  disconnect();
  connect();
  EXPECT_EQ(list("/D"), (Strings{".", "..", "x", "y"}));
  info("/D/s", AFC_E_OBJECT_NOT_FOUND);
  EXPECT_TRUE(fs::exists(root_ / "D" / "s" / "z"));
}

TEST_F(AfcServerTest, RemovalsPerConnectionStartEachConnectionFromTheWholeTree) {
  devicesim::DeviceDescription device = media_device(root_.string());
  plist_dict_set_item(device.extensions["MediaTree"].get(), "Removals",
                      plist_new_string("PerConnection"));
  start({device});
  connect();
  EXPECT_EQ(afc_remove_path(afc_.get(), "/b.txt"), AFC_E_SUCCESS);
  info("/b.txt", AFC_E_OBJECT_NOT_FOUND);
  disconnect();
  connect();
  EXPECT_EQ(value("/b.txt", "st_size"), "5");
}

TEST_F(AfcServerTest, FilesStreamInChunksWithAnEmptyDataAtTheEnd) {
  start({media_device(root_.string())});
  connect();
  EXPECT_EQ(read_all("/a.txt", 65536), std::string(100000, 'x'));
  EXPECT_EQ(read_all("//D/s/z", 3), "6789");
  uint64_t handle = 0;
  EXPECT_EQ(afc_file_open(afc_.get(), "/b.txt", static_cast<afc_file_mode_t>(7), &handle),
            AFC_E_INVALID_ARG);
  EXPECT_EQ(afc_file_open(afc_.get(), "/D", AFC_FOPEN_RDONLY, &handle), AFC_E_OBJECT_IS_DIR);
  EXPECT_EQ(afc_file_close(afc_.get(), 77), AFC_E_INVALID_ARG);
}

// A dictionary of per-path rules, and what the client then sees.
TEST_F(AfcServerTest, PerPathRulesOfTheDeviceFile) {
  const std::string rules =
      "<key>/</key><dict><key>Order</key><array><string>l</string><string>b.txt</string>"
      "<string>gone</string></array></dict>"
      "<key>D</key><dict><key>Size</key><integer>96</integer><key>ListError</key>"
      "<integer>10</integer></dict>"
      "<key>/D/x</key><dict><key>InfoError</key><integer>8</integer><key>RemoveError</key>"
      "<integer>17</integer></dict>"
      "<key>/D/y</key><dict><key>AppendInfo</key><array><string>st_size</string>"
      "<string>70</string><string>st_ifmt</string></array></dict>"
      "<key>/D/s</key><dict><key>Type</key><string>S_IFREG</string></dict>"
      "<key>/b.txt</key><dict><key>Size</key><integer>9</integer><key>OpenError</key>"
      "<integer>10</integer></dict>"
      "<key>/a.txt</key><dict><key>CloseAfterChunks</key><integer>1</integer></dict>";
  start({media_device(root_.string(), rules)});
  connect();
  EXPECT_EQ(list("/"), (Strings{".", "..", "l", "b.txt", "D", "a.txt", "out"}));
  EXPECT_EQ(value("/D", "st_size"), "96");
  list("/D", AFC_E_PERM_DENIED);
  info("/D/x", AFC_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(afc_remove_path(afc_.get(), "/D/x"), AFC_E_OBJECT_BUSY);
  const Strings y = info("/D/y");
  ASSERT_EQ(y.size(), 15u);
  EXPECT_EQ((Strings{y[12], y[13], y[14]}), (Strings{"st_size", "70", "st_ifmt"}));
  EXPECT_EQ(value("/D/s", "st_ifmt"), "S_IFREG");
  EXPECT_EQ(value("/b.txt", "st_size"), "9");
  uint64_t handle = 0;
  EXPECT_EQ(afc_file_open(afc_.get(), "/b.txt", AFC_FOPEN_RDONLY, &handle), AFC_E_PERM_DENIED);
  afc_error_t failure = AFC_E_SUCCESS;
  EXPECT_EQ(read_all("/a.txt", 65536, &failure), std::string(65536, 'x'));
  EXPECT_EQ(failure, AFC_E_MUX_ERROR) << "the connection drops after one chunk";
}

TEST_F(AfcServerTest, ADeviceWithoutATreeServesAnEmptyRoot) {
  devicesim::DeviceDescription device = sample_iphone();
  device.extensions.erase("MediaTree");
  start({device});
  connect();
  EXPECT_EQ(list(""), (Strings{".", ".."}));
  EXPECT_EQ(value("/", "st_ifmt"), "S_IFDIR");
  info("/x", AFC_E_OBJECT_NOT_FOUND);
}

TEST_F(AfcServerTest, TheSamplePhoneServesTheShippedMediaTree) {
  start({sample_iphone()});
  connect();
  EXPECT_EQ(list(""),
            (Strings{".", "..", "DCIM", "Downloads", "PhotoData", "Recordings", "iTunes_Control"}));
  EXPECT_EQ(value("/DCIM/100APPLE/IMG_0003.MOV", "st_size"), "15872301");
  EXPECT_EQ(value("/Recordings/latest.m4a", "LinkTarget"), "20240101 081500.m4a");
}

// GET_DEVINFO tells what the device's lockdown domains tell: its model, and the size and free space
// of its data partition as com.apple.disk_usage gives them.
TEST_F(AfcServerTest, DeviceInfoAgreesWithTheDeviceFile) {
  devicesim::DeviceDescription without_sizes = sample_iphone();
  without_sizes.udid = "1111111111111111111111111111111111111111";
  without_sizes.domains.erase("com.apple.disk_usage");
  start({sample_iphone(), sample_ipad(), without_sizes});
  const auto device_info = [](const char* udid) {
    idevice_t raw = nullptr;
    EXPECT_EQ(idevice_new(&raw, udid), IDEVICE_E_SUCCESS);
    DevicePtr device(raw);
    afc_client_t afc = nullptr;
    EXPECT_EQ(afc_client_start_service(device.get(), &afc, "test"), AFC_E_SUCCESS);
    AfcPtr client(afc);
    char** pairs = nullptr;
    EXPECT_EQ(afc_get_device_info(client.get(), &pairs), AFC_E_SUCCESS);
    return strings(pairs);
  };
  EXPECT_EQ(device_info(kIphoneUdid),
            (Strings{"Model", "iPhone9,1", "FSTotalBytes", "28379455488", "FSFreeBytes",
                     "20478181376", "FSBlockSize", "4096"}));
  EXPECT_EQ(device_info(kIpadUdid), (Strings{"Model", "iPad4,1", "FSTotalBytes", "29481025536",
                                             "FSFreeBytes", "4504629248", "FSBlockSize", "4096"}));
  EXPECT_EQ(device_info(without_sizes.udid.c_str()),
            (Strings{"Model", "iPhone9,1", "FSBlockSize", "4096"}));
  EXPECT_EQ(request_names(sim().transcript(), "com.apple.afc"),
            (Strings{"GET_DEVINFO", "GET_DEVINFO", "GET_DEVINFO"}));
}

TEST_F(AfcServerTest, EveryRequestCountsAndCanBeFailed) {
  start({media_device(root_.string())});
  connect();
  sim().set_request_fault(kIphoneUdid, {2, devicesim::FailMode::ErrorAnswer});
  info("/b.txt");
  info("/b.txt", AFC_E_READ_ERROR);
  EXPECT_EQ(request_names(sim().transcript(), "com.apple.afc"),
            (Strings{"GET_FILE_INFO", "GET_FILE_INFO"}));
  EXPECT_EQ(requests(sim().transcript(), "com.apple.afc")[0].fields.at("Path"), "/b.txt");
  sim().set_request_fault(kIphoneUdid, {1, devicesim::FailMode::CloseConnection});
  list("", AFC_E_MUX_ERROR);
}

TEST_F(AfcServerTest, ATranscriptNotKeptStillCounts) {
  start({media_device(root_.string())});
  sim().keep_transcript(false);
  connect();
  const int before = sim().request_count(kIphoneUdid);
  info("/b.txt");
  list("/D");
  EXPECT_EQ(sim().request_count(kIphoneUdid), before + 2);
  EXPECT_TRUE(sim().transcript().empty());
  sim().keep_transcript(true);
}

struct BadTree {
  const char* name;
  const char* paths;
  const char* named;               // in the message besides the file
  const char* removals = nullptr;  // the tree's Removals key, when given
};

class AfcBadTreeTest : public ::testing::TestWithParam<BadTree> {};

TEST_P(AfcBadTreeTest, StopsStartWithTheFileAndTheKey) {
  TempDirectory dir;
  devicesim::DeviceDescription device = media_device(dir.path(), GetParam().paths);
  device.source_file = "phone.plist";
  if (GetParam().removals) {
    plist_dict_set_item(device.extensions["MediaTree"].get(), "Removals",
                        plist_new_string(GetParam().removals));
  }
  devicesim::Simulator sim(dir.path() + "/usbmuxd.sock", {device});
  std::string problem;
  try {
    sim.start();
  } catch (const std::runtime_error& error) {
    problem = error.what();
  }
  EXPECT_NE(problem.find("phone.plist"), std::string::npos) << problem;
  EXPECT_NE(problem.find(GetParam().named), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, AfcBadTreeTest,
    testing::Values(
        BadTree{"MisspeltRule", "<key>/x</key><dict><key>Sise</key><integer>1</integer></dict>",
                "Sise"},
        BadTree{"ZeroStatus", "<key>/x</key><dict><key>ListError</key><integer>0</integer></dict>",
                "ListError"},
        BadTree{"UnknownRemovals", "", "Sometimes", "Sometimes"},
        BadTree{"WrongType", "<key>/x</key><dict><key>Order</key><string>a</string></dict>",
                "Order"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AfcTreeRootTest, MissingRootDirectoryStopsStart) {
  TempDirectory dir;
  devicesim::DeviceDescription device = media_device(dir.path() + "/nowhere");
  devicesim::Simulator sim(dir.path() + "/usbmuxd.sock", {device});
  EXPECT_THROW(sim.start(), std::runtime_error);
}

}  // namespace
}  // namespace devicesim_test
