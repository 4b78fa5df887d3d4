// The Mutate fault, seen on the wire by a raw client (the real device stack would not survive
// these answers): each mutation mangles the answer of its kind as its name says, and a seed
// replays the same answers.
#include <arpa/inet.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sim_test_support.h"

namespace devicesim_test {
namespace {

namespace fs = std::filesystem;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct Received {
  std::string bytes;
};

// Sends the request bytes, ends the client's side, and reads until the device hangs up: every
// service ends its connection when the client's side ends, so no answer is cut short by a timer.
Received talk_to(const std::string& socket_path, const std::string& request) {
  Fd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(fd.fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  shutdown(fd.fd, SHUT_WR);
  Received got;
  char buffer[65536];
  pollfd ready{fd.fd, POLLIN, 0};
  while (poll(&ready, 1, 10000) > 0) {
    const ssize_t n = recv(fd.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.bytes.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

plist_t parse(const std::string& bytes) {
  plist_t node = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  return node;
}

std::string xml_of(plist_t node) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &raw, &length);
  std::string text(raw ? raw : "", raw ? length : 0);
  free(raw);
  return text;
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  if (bytes.size() >= at + 4) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

uint64_t le64_at(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0 && bytes.size() >= at + 8; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::vector<std::string> nul_separated(const std::string& payload) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find('\0', start);
    if (end == std::string::npos) end = payload.size();
    parts.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string plist_text(const std::string& dict_content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + dict_content +
         "</dict></plist>";
}

std::string mux_message(const std::string& dict_content, uint32_t tag = 7) {
  const std::string body = plist_text(dict_content);
  const uint32_t header[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, tag};
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + body;
}

std::string connect_message(uint16_t port) {
  return mux_message(
      "<key>MessageType</key><string>Connect</string><key>DeviceID</key><integer>1</integer>"
      "<key>PortNumber</key><integer>" +
      std::to_string(htons(port)) + "</integer>");
}

std::string framed(const std::string& dict_content) {
  const std::string body = plist_text(dict_content);
  const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

std::string afc_packet(uint64_t operation, const std::string& path) {
  std::string packet("CFA6LPAA", 8);
  const uint64_t length = 40 + path.size() + 1;
  for (uint64_t value : {length, length, uint64_t{1}, operation}) {
    for (int i = 0; i < 8; ++i) packet += static_cast<char>(value >> (8 * i) & 0xFF);
  }
  return packet + path + '\0';
}

// What came through a tunnel after usbmuxd's answer to its Connect.
Received after_connect_answer(const Received& got) {
  const uint32_t length = u32_at(got.bytes, 0);
  if (length < 16 || length > got.bytes.size()) return got;
  return {got.bytes.substr(length)};
}

constexpr uint16_t kLockdownPort = 62078;

// A client that speaks each protocol by hand, so that it reads any bytes the device sends.
class RawClient {
 public:
  explicit RawClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  Received usbmuxd(const std::string& dict_content) {
    return talk_to(socket_path_, mux_message(dict_content));
  }
  Received lockdown(const std::string& dict_content) {
    return after_connect_answer(
        talk_to(socket_path_, connect_message(kLockdownPort) + framed(dict_content)));
  }
  // AFC packets on a tunnel to the AFC service that lockdown starts.
  Received afc(const std::string& packets) {
    const Received started = lockdown(
        "<key>Request</key><string>StartService</string>"
        "<key>Service</key><string>com.apple.afc</string>");
    plist_t reply = parse(started.bytes.size() > 4 ? started.bytes.substr(4) : "");
    uint64_t port = 0;
    if (plist_t item = reply ? plist_dict_get_item(reply, "Port") : nullptr) {
      plist_get_uint_val(item, &port);
    }
    plist_free(reply);
    return after_connect_answer(
        talk_to(socket_path_, connect_message(static_cast<uint16_t>(port)) + packets));
  }

 private:
  std::string socket_path_;
};

constexpr char kListDevices[] = "<key>MessageType</key><string>ListDevices</string>";
constexpr char kGetValue[] =
    "<key>Request</key><string>GetValue</string>"
    "<key>Domain</key><string>com.apple.mobile.battery</string>";
constexpr uint64_t kReadDir = 0x03;
constexpr uint64_t kGetFileInfo = 0x0A;

// The answer of one kind that a case looks at, clean and mangled.
enum class Answer { Usbmuxd, Lockdown, Listing, FileInfo };

struct Exchange {
  Received clean;
  Received mangled;
};

using Check = std::function<bool(const Exchange&)>;

struct MutationCase {
  const char* mutation;
  Answer answer;
  Check holds;
};

std::string afc_payload(const Received& got) {
  const uint64_t this_length = le64_at(got.bytes, 16);
  return got.bytes.size() > 40 ? got.bytes.substr(this_length > 40 ? this_length : 40) : "";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool any_string(const Exchange& e, const std::function<bool(const std::string&)>& test) {
  for (const std::string& name : nul_separated(afc_payload(e.mangled))) {
    if (test(name)) return true;
  }
  return false;
}

// Lengths that the wire shows, for each protocol's header.
uint64_t afc_entire(const Exchange& e) { return le64_at(e.mangled.bytes, 8); }
uint64_t afc_this(const Exchange& e) { return le64_at(e.mangled.bytes, 16); }
uint32_t frame_length(const Exchange& e) { return ntohl(u32_at(e.mangled.bytes, 0)); }
std::string frame_body(const Received& got) {
  return got.bytes.size() > 4 ? got.bytes.substr(4) : "";
}
std::string mux_body(const Received& got) {
  return got.bytes.size() > 16 ? got.bytes.substr(16) : "";
}

bool unparsable(const std::string& body) {
  plist_t node = parse(body);
  plist_free(node);
  return node == nullptr;
}

bool parses_otherwise(const std::string& body, const std::string& clean_body) {
  plist_t node = parse(body);
  plist_t clean = parse(clean_body);
  const bool differs = node && xml_of(node) != xml_of(clean);
  plist_free(node);
  plist_free(clean);
  return differs;
}

const MutationCase kCases[] = {
    {"EntireTooLarge", Answer::Listing,
     [](const Exchange& e) { return afc_entire(e) > e.mangled.bytes.size(); }},
    {"EntireHuge", Answer::Listing,
     [](const Exchange& e) { return afc_entire(e) >= (uint64_t{1} << 32); }},
    {"EntireTooSmall", Answer::Listing,
     [](const Exchange& e) {
       return afc_entire(e) >= 40 && afc_entire(e) < e.mangled.bytes.size();
     }},
    {"EntireZero", Answer::Listing, [](const Exchange& e) { return afc_entire(e) == 0; }},
    {"EntireBelowHeader", Answer::Listing,
     [](const Exchange& e) { return afc_entire(e) > 0 && afc_entire(e) < 40; }},
    {"ThisTooLarge", Answer::Listing,
     [](const Exchange& e) { return afc_this(e) > afc_entire(e); }},
    {"ThisTooSmall", Answer::Listing, [](const Exchange& e) { return afc_this(e) < 40; }},
    {"ThisZero", Answer::Listing, [](const Exchange& e) { return afc_this(e) == 0; }},
    {"ThisBelowHeader", Answer::Listing,
     [](const Exchange& e) { return afc_this(e) > 0 && afc_this(e) < 40; }},
    {"WrongOperation", Answer::Listing,
     [](const Exchange& e) { return le64_at(e.mangled.bytes, 32) != 0x02; }},
    {"ShortBody", Answer::FileInfo,
     [](const Exchange& e) {
       return e.mangled.bytes.size() >= 40 && e.mangled.bytes.size() < afc_entire(e);
     }},
    {"NoNul", Answer::Listing,
     [](const Exchange& e) { return !e.mangled.bytes.empty() && e.mangled.bytes.back() != '\0'; }},
    {"SlashName", Answer::Listing,
     [](const Exchange& e) {
       const std::vector<std::string> names = nul_separated(afc_payload(e.mangled));
       for (size_t i = 2; i < names.size(); ++i) {
         if (names[i].find('/') != std::string::npos || names[i] == "..") return true;
       }
       return false;
     }},
    {"LongName", Answer::Listing,
     [](const Exchange& e) {
       return any_string(e, [](const std::string& name) { return name.size() == 5000; });
     }},
    {"NotUtf8", Answer::Listing,
     [](const Exchange& e) {
       return any_string(e, [](const std::string& name) {
         for (char c : name) {
           if (static_cast<unsigned char>(c) >= 0x80) return true;
         }
         return false;
       });
     }},
    {"NotUtf8", Answer::FileInfo,
     [](const Exchange& e) {
       return any_string(e, [](const std::string& value) {
         for (char c : value) {
           if (static_cast<unsigned char>(c) >= 0x80) return true;
         }
         return false;
       });
     }},
    {"LinkTargetOnFile", Answer::FileInfo,
     [](const Exchange& e) {
       const std::vector<std::string> pairs = nul_separated(afc_payload(e.mangled));
       bool regular = false, link = false;
       for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
         regular = regular || (pairs[i] == "st_ifmt" && pairs[i + 1] == "S_IFREG");
         link = link || pairs[i] == "LinkTarget";
       }
       return regular && link;
     }},
    {"OddAttributes", Answer::FileInfo,
     [](const Exchange& e) { return nul_separated(afc_payload(e.mangled)).size() % 2 == 1; }},
    {"BadAttributeValue", Answer::FileInfo,
     [](const Exchange& e) {
       const auto clean = nul_separated(afc_payload(e.clean));
       const auto mangled = nul_separated(afc_payload(e.mangled));
       if (clean.size() != mangled.size()) return false;
       int differing = 0;
       for (size_t i = 0; i < clean.size(); ++i) differing += clean[i] != mangled[i];
       return differing == 1;
     }},
    {"MalformedXml", Answer::Lockdown,
     [](const Exchange& e) { return unparsable(frame_body(e.mangled)); }},
    {"MalformedBinary", Answer::Lockdown,
     [](const Exchange& e) {
       const std::string body = frame_body(e.mangled);
       return body.compare(0, 8, "bplist00") == 0 &&
              (unparsable(body) || parses_otherwise(body, frame_body(e.clean)));
     }},
    {"WrongType", Answer::Lockdown,
     [](const Exchange& e) {
       return parses_otherwise(frame_body(e.mangled), frame_body(e.clean));
     }},
    {"Nesting20k", Answer::Lockdown,
     [](const Exchange& e) {
       const std::string body = frame_body(e.mangled);
       const size_t levels = count_of(body, "<array>") + count_of(body, "<key>k</key>");
       return levels >= 20000 && levels < 20100;
     }},
    {"Nesting200k", Answer::Lockdown,
     [](const Exchange& e) {
       const std::string body = frame_body(e.mangled);
       const size_t levels = count_of(body, "<array>") + count_of(body, "<key>k</key>");
       return levels >= 200000 && levels < 200100;
     }},
    {"FrameLengthTooLarge", Answer::Lockdown,
     [](const Exchange& e) { return frame_length(e) > e.mangled.bytes.size() - 4; }},
    {"FrameLengthTooSmall", Answer::Lockdown,
     [](const Exchange& e) {
       return frame_length(e) > 0 && frame_length(e) < e.mangled.bytes.size() - 4;
     }},
    {"FrameLengthZero", Answer::Lockdown, [](const Exchange& e) { return frame_length(e) == 0; }},
    {"FrameLengthHuge", Answer::Lockdown,
     [](const Exchange& e) { return frame_length(e) >= 0x7FFFFFFFu; }},
    {"MuxLengthTooLarge", Answer::Usbmuxd,
     [](const Exchange& e) { return u32_at(e.mangled.bytes, 0) > e.mangled.bytes.size(); }},
    {"MuxLengthTooSmall", Answer::Usbmuxd,
     [](const Exchange& e) {
       const uint32_t length = u32_at(e.mangled.bytes, 0);
       return length >= 16 && length < e.mangled.bytes.size();
     }},
    {"MuxLengthZero", Answer::Usbmuxd,
     [](const Exchange& e) { return u32_at(e.mangled.bytes, 0) == 0; }},
    {"MuxLengthBelowHeader", Answer::Usbmuxd,
     [](const Exchange& e) {
       const uint32_t length = u32_at(e.mangled.bytes, 0);
       return length > 0 && length < 16;
     }},
    {"MuxWrongVersion", Answer::Usbmuxd,
     [](const Exchange& e) { return u32_at(e.mangled.bytes, 4) != 1; }},
    {"MuxWrongMessage", Answer::Usbmuxd,
     [](const Exchange& e) { return u32_at(e.mangled.bytes, 8) != 8; }},
    {"MuxWrongTag", Answer::Usbmuxd,
     [](const Exchange& e) { return u32_at(e.mangled.bytes, 12) != 7; }},
    {"MuxMalformedBody", Answer::Usbmuxd,
     [](const Exchange& e) { return unparsable(mux_body(e.mangled)); }},
    {"MuxWrongType", Answer::Usbmuxd,
     [](const Exchange& e) { return parses_otherwise(mux_body(e.mangled), mux_body(e.clean)); }},
};

class MutateTest : public SimulatorTest {
 protected:
  void SetUp() override {
    root_ = fs::path(tree_.path()) / "media";
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "a.txt") << "hello";
    std::ofstream(root_ / "sub" / "b.txt") << "world";
  }

  devicesim::DeviceDescription device(devicesim::MutateFault fault) {
    devicesim::DeviceDescription device = sample_iphone();
    device.session_tls = false;
    const std::string xml = "<plist version=\"1.0\"><dict><key>Root</key><string>" +
                            root_.string() + "</string></dict></plist>";
    plist_t tree = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &tree);
    device.extensions["MediaTree"].reset(tree);
    device.mutate = std::move(fault);
    return device;
  }

  // The answer of that kind from a fresh device with the fault.
  Received answer(Answer kind, devicesim::MutateFault fault) {
    start({device(std::move(fault))});
    RawClient client(socket_path());
    Received got;
    switch (kind) {
      case Answer::Usbmuxd:
        got = client.usbmuxd(kListDevices);
        break;
      case Answer::Lockdown:
        got = client.lockdown(kGetValue);
        break;
      case Answer::Listing:
        got = client.afc(afc_packet(kReadDir, "/"));
        break;
      case Answer::FileInfo:
        got = client.afc(afc_packet(kGetFileInfo, "/a.txt"));
        break;
    }
    return got;
  }

  struct Conversation {
    std::vector<std::string> answers;
    std::vector<std::string> mutations;  // the transcript's lines of mangled answers
  };
  // A fixed conversation touching every kind of answer; what came back, in order.
  Conversation conversation(devicesim::MutateFault fault) {
    start({device(std::move(fault))});
    RawClient client(socket_path());
    Conversation talk;
    for (int round = 0; round < 4; ++round) {
      talk.answers.push_back(client.usbmuxd(kListDevices).bytes);
      talk.answers.push_back(client.lockdown(kGetValue).bytes);
      talk.answers.push_back(
          client.afc(afc_packet(kReadDir, "/sub") + afc_packet(kGetFileInfo, "/a.txt")).bytes);
    }
    talk.mutations = mutations();
    stop_device();
    return talk;
  }

  void stop_device() { TearDown(); }

  std::vector<std::string> mutations() {
    std::vector<std::string> lines;
    for (const devicesim::Event& event : sim().transcript()) {
      if (event.kind == devicesim::Event::Kind::Mutated)
        lines.push_back(devicesim::format_event(event));
    }
    return lines;
  }

  TempDirectory tree_;
  fs::path root_;
};

TEST_F(MutateTest, EachMutationManglesItsAnswerAsNamed) {
  for (const MutationCase& mutation : kCases) {
    SCOPED_TRACE(mutation.mutation);
    for (uint64_t seed : {1u, 2u, 3u}) {
      Exchange exchange;
      exchange.clean = answer(mutation.answer, {});
      stop_device();
      exchange.mangled = answer(mutation.answer, {seed, 1.0, {mutation.mutation}});
      EXPECT_TRUE(mutation.holds(exchange))
          << "seed " << seed << ", " << exchange.mangled.bytes.size() << " bytes";
      const std::vector<std::string> recorded = mutations();
      ASSERT_FALSE(recorded.empty());
      EXPECT_NE(recorded.back().find(std::string(" ") + mutation.mutation + " Answer="),
                std::string::npos)
          << recorded.back();
      stop_device();
    }
  }
}

TEST_F(MutateTest, ASeedReplaysTheSameAnswersAndAnotherSeedOthers) {
  const devicesim::MutateFault fault{20240601, 0.5, {}};
  const Conversation first = conversation(fault);
  EXPECT_GE(first.mutations.size(), 4u);
  const Conversation again = conversation(fault);
  EXPECT_EQ(again.answers, first.answers);
  EXPECT_EQ(again.mutations, first.mutations);
  EXPECT_NE(conversation({20240602, 0.5, {}}).answers, first.answers);
  const Conversation clean = conversation({});
  EXPECT_TRUE(clean.mutations.empty());
  EXPECT_EQ(conversation({20240601, 0, {}}).answers, clean.answers);
}

TEST_F(MutateTest, TargetsLimitWhatIsMangled) {
  const Conversation talk = conversation({5, 1.0, {"AfcStrings"}});
  ASSERT_FALSE(talk.mutations.empty());
  for (const std::string& line : talk.mutations) {
    EXPECT_NE(line.find(" mutated com.apple.afc "), std::string::npos) << line;
    EXPECT_EQ(line.find("Entire"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace devicesim_test
