// The USB link of a device (DeviceDescription::link), through the real client library: what the
// device sends crosses it at its rate in a steady stream, every answer waits for its latency, the
// device's tunnels share it without one holding up another, and nothing else waits for it.
#include <arpa/inet.h>
#include <libimobiledevice/afc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "sim_test_support.h"
#include "support/media_tree.h"
#include "support/virtual_device.h"

namespace devicesim_test {
namespace {

using Clock = std::chrono::steady_clock;
using devicesim::DeviceDescription;
using devicesim::Link;
using devicesim::PlistPtr;
using std::chrono::milliseconds;

struct AfcFree {
  void operator()(afc_client_t afc) const { afc_client_free(afc); }
};
using AfcPtr = std::unique_ptr<afc_client_private, AfcFree>;

constexpr uint64_t kRate = 150000;  // bytes per second
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBigFile = 600 * 1024;  // about 4 s at kRate

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// One client of one device: its lockdown session, and the services started through it.
class Client {
 public:
  explicit Client(const char* udid = kIphoneUdid) {
    idevice_t raw_device = nullptr;
    EXPECT_EQ(idevice_new(&raw_device, udid), IDEVICE_E_SUCCESS);
    device_.reset(raw_device);
    lockdownd_client_t raw_lockdown = nullptr;
    EXPECT_EQ(lockdownd_client_new_with_handshake(device_.get(), &raw_lockdown, "link-test"),
              LOCKDOWN_E_SUCCESS);
    lockdown_.reset(raw_lockdown);
  }
  ~Client() {
    if (lockdown_) lockdownd_client_free(lockdown_.release());
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool get_value(const char* domain, const char* key) {
    plist_t raw_value = nullptr;
    const lockdownd_error_t result = lockdownd_get_value(lockdown_.get(), domain, key, &raw_value);
    PlistPtr value(raw_value);
    return result == LOCKDOWN_E_SUCCESS && value;
  }
  AfcPtr afc() {
    afc_client_t raw = nullptr;
    EXPECT_EQ(afc_client_start_service(device_.get(), &raw, "link-test"), AFC_E_SUCCESS);
    return AfcPtr(raw);
  }
  // A raw connection to a service started through lockdown; null when it failed.
  idevice_connection_t connect(const char* service_name) {
    lockdownd_service_descriptor_t raw_service = nullptr;
    if (lockdownd_start_service(lockdown_.get(), service_name, &raw_service) != 0) return nullptr;
    ServiceDescriptorPtr service(raw_service);
    idevice_connection_t connection = nullptr;
    idevice_connect(device_.get(), service->port, &connection);
    return connection;
  }

 private:
  DevicePtr device_;
  LockdownPtr lockdown_;
};

// Reads a whole file in chunks, noting when each chunk came; stop, when set, ends it early.
// chunks and finished may be watched from another thread while it runs, the rest afterwards.
struct Transfer {
  size_t bytes = 0;
  std::vector<Clock::time_point> arrivals;
  Clock::duration longest_gap{};
  std::atomic<int> chunks{0};
  std::atomic<bool> finished{false};

  void run(afc_client_t afc, const char* path, const std::atomic<bool>* stop = nullptr) {
    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(afc, path, AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
    std::vector<char> buffer(kChunk);
    arrivals.push_back(Clock::now());
    while (!(stop && *stop)) {
      uint32_t got = 0;
      ASSERT_EQ(afc_file_read(afc, handle, buffer.data(), kChunk, &got), AFC_E_SUCCESS);
      arrivals.push_back(Clock::now());
      longest_gap = std::max(longest_gap, arrivals.back() - arrivals[arrivals.size() - 2]);
      if (got == 0) break;
      bytes += got;
      ++chunks;
    }
    finished = !(stop && *stop);
    afc_file_close(afc, handle);
  }
  Clock::duration elapsed() const { return arrivals.back() - arrivals.front(); }
};

struct TransferCase {
  const char* name;
  std::optional<Link> link;
  bool afc_tls;  // the AFC tunnel runs TLS (ServiceTLS)
  double fastest_s;
  double slowest_s;
};

class LinkTransferTest : public SimulatorTest,
                         public ::testing::WithParamInterface<TransferCase> {};

// 600 KiB at 150 kB/s is 4.1 s; a link that sent once a second what it owes would leave gaps of a
// second between chunks.
TEST_P(LinkTransferTest, AfcFileCrossesTheLinkAtItsRateInASteadyStream) {
  const TransferCase& c = GetParam();
  tw_test::MediaTree tree;
  tree.file("big", kBigFile);
  DeviceDescription device = tree.device();
  device.link = c.link;
  if (c.afc_tls) device.tls_services.insert("com.apple.afc");
  start({device});
  Transfer transfer;
  {
    Client client;
    AfcPtr afc = client.afc();
    transfer.run(afc.get(), "/big");
  }
  EXPECT_EQ(transfer.bytes, kBigFile);
  EXPECT_GE(seconds(transfer.elapsed()), c.fastest_s);
  EXPECT_LE(seconds(transfer.elapsed()), c.slowest_s);
  EXPECT_LE(seconds(transfer.longest_gap), 0.5) << "of chunks of " << kChunk << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTransferTest,
    ::testing::Values(TransferCase{"NoLink", std::nullopt, false, 0, 1.5},
                      TransferCase{"RateLimited", Link{kRate, {}}, false, 3, 8},
                      TransferCase{"RateLimitedInsideTls", Link{kRate, {}}, true, 3, 8},
                      TransferCase{"LatencyOnly", Link{0, milliseconds(1)}, false, 0, 1.5}),
    [](const auto& info) { return std::string(info.param.name); });

// The echo service's answer to a framed plist request of a Text of size bytes, received as it
// arrives: when each receive returned, and how much it brought.
struct Arrivals {
  std::vector<std::pair<Clock::duration, size_t>> pieces;  // since the request went out
  size_t total() const {
    size_t bytes = 0;
    for (const auto& piece : pieces) bytes += piece.second;
    return bytes;
  }
  Clock::duration longest_gap() const {
    Clock::duration longest{};
    for (size_t i = 1; i < pieces.size(); ++i) {
      longest = std::max(longest, pieces[i].first - pieces[i - 1].first);
    }
    return longest;
  }
};

std::string framed_echo_request(size_t size) {
  PlistPtr request(plist_new_dict());
  plist_dict_set_item(request.get(), "Command", plist_new_string("Echo"));
  plist_dict_set_item(request.get(), "Text", plist_new_string(std::string(size, 'x').c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(request.get(), &xml, &length);
  const uint32_t length_be = htonl(length);
  std::string frame(reinterpret_cast<const char*>(&length_be), sizeof length_be);
  frame.append(xml, length);
  free(xml);
  return frame;
}

Arrivals receive_echo(idevice_connection_t connection, const std::string& request) {
  Arrivals arrivals;
  uint32_t sent = 0;
  EXPECT_EQ(idevice_connection_send(connection, request.data(),
                                    static_cast<uint32_t>(request.size()), &sent),
            IDEVICE_E_SUCCESS);
  const Clock::time_point sent_at = Clock::now();
  std::vector<char> buffer(1 << 20);
  while (arrivals.total() < request.size()) {
    uint32_t got = 0;
    if (idevice_connection_receive_timeout(connection, buffer.data(),
                                           static_cast<uint32_t>(buffer.size()), &got,
                                           5000) != IDEVICE_E_SUCCESS) {
      break;
    }
    arrivals.pieces.emplace_back(Clock::now() - sent_at, got);
  }
  return arrivals;
}

class LinkTest : public SimulatorTest {};

// One answer of 150 kB at 150 kB/s takes a second, delivered in pieces as it crosses; its latency
// comes once, before the first byte, not before every piece.
TEST_F(LinkTest, OneLongAnswerArrivesInPiecesAfterItsLatency) {
  const milliseconds latency(50);
  start({tw_test::withLink(sample_iphone(), Link{kRate, latency})});
  Client client;
  idevice_connection_t connection = client.connect(kEchoService);
  ASSERT_TRUE(connection);
  const std::string request = framed_echo_request(kRate);
  const Arrivals arrivals = receive_echo(connection, request);
  idevice_disconnect(connection);

  ASSERT_EQ(arrivals.total(), request.size()) << "the echo is the request";
  const double expected_s = double(request.size()) / kRate;
  EXPECT_GE(arrivals.pieces.front().first, latency);
  EXPECT_GE(seconds(arrivals.pieces.back().first), expected_s - 0.05);
  EXPECT_LE(seconds(arrivals.pieces.back().first), expected_s + 0.5);
  EXPECT_GE(arrivals.pieces.size(), 20u);
  EXPECT_LE(arrivals.longest_gap(), milliseconds(100));
}

class LinkLatencyTest : public SimulatorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkLatencyTest, EveryAnswerWaitsForTheLatency) {
  constexpr int kRequests = 5;
  const milliseconds latency(20);
  DeviceDescription device = tw_test::withLink(sample_iphone(), Link{0, latency});
  device.session_tls = GetParam();
  start({device});
  Client client;
  const Clock::time_point begun = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(client.get_value("com.apple.mobile.battery", "BatteryCurrentCapacity"));
  }
  const Clock::duration elapsed = Clock::now() - begun;
  EXPECT_GE(elapsed, kRequests * latency);
  EXPECT_LT(elapsed, kRequests * latency + milliseconds(1000));
}

INSTANTIATE_TEST_SUITE_P(Sessions, LinkLatencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// While one tunnel of a slow device carries a long file, short answers on another tunnel of the
// same device go out between its pieces, and a device without a link answers as fast as ever.
TEST_F(LinkTest, ALongTransferHoldsUpNoOtherTunnelOrDevice) {
  tw_test::MediaTree tree;
  tree.file("big", kBigFile);
  start({tw_test::withLink(tree.device(), Link{kRate, {}}), sample_ipad()});
  std::atomic<bool> stop{false};
  Transfer transfer;
  std::thread transferring([&] {
    Client client;
    AfcPtr afc = client.afc();
    transfer.run(afc.get(), "/big", &stop);
  });
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (transfer.chunks == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GT(transfer.chunks, 0) << "the transfer is under way";

  const Clock::time_point begun = Clock::now();
  for (const char* udid : {kIpadUdid, kIphoneUdid}) {
    Client client(udid);
    EXPECT_TRUE(client.get_value(nullptr, "ProductVersion")) << udid;
  }
  const Clock::duration elapsed = Clock::now() - begun;
  const bool still_transferring = !transfer.finished;
  stop = true;
  transferring.join();
  EXPECT_TRUE(still_transferring) << "the lockdown sessions waited for the whole transfer";
  EXPECT_LT(seconds(elapsed), 1.5);
}

// The client reads the head of an AFC answer (header and status, 48 bytes) with one receive, so on
// a link that carries 20 bytes in a piece's time the head must still come whole.
TEST_F(LinkTest, AnswersOfAVerySlowLinkComeWithTheirHeadWhole) {
  tw_test::MediaTree tree;
  tree.file("small", 100);
  DeviceDescription device = tw_test::withLink(tree.device(), Link{1000, {}});
  device.session_tls = false;  // a TLS handshake would take seconds on this link
  start({device});
  Client client;
  EXPECT_TRUE(client.get_value(nullptr, "ProductVersion"));
  AfcPtr afc = client.afc();
  char** info = nullptr;
  EXPECT_EQ(afc_get_file_info(afc.get(), "/small", &info), AFC_E_SUCCESS);
  afc_dictionary_free(info);
  Transfer transfer;
  transfer.run(afc.get(), "/small");
  EXPECT_EQ(transfer.bytes, 100u);
}

// The Simulator shuts every socket down when it stops; a tunnel waiting for its link gives up then
// rather than when the link would have carried its answer.
TEST_F(LinkTest, StoppingDoesNotWaitForTheLink) {
  // Long enough that a Simulator waiting for it fails the test, short enough not to hang it.
  start({tw_test::withLink(sample_iphone(), Link{0, std::chrono::seconds(3)})});
  std::thread client([] {
    idevice_t raw_device = nullptr;
    ASSERT_EQ(idevice_new(&raw_device, kIphoneUdid), IDEVICE_E_SUCCESS);
    DevicePtr device(raw_device);
    lockdownd_client_t raw_lockdown = nullptr;
    EXPECT_NE(lockdownd_client_new_with_handshake(device.get(), &raw_lockdown, "link-test"),
              LOCKDOWN_E_SUCCESS);
    LockdownPtr lockdown(raw_lockdown);
  });
  // The QueryType request has come, and its answer waits for the link.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (sim().request_count(kIphoneUdid) < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(sim().request_count(kIphoneUdid), 2);
  const Clock::time_point begun = Clock::now();
  sim().stop();
  EXPECT_LT(Clock::now() - begun, milliseconds(1000));
  client.join();
}

TEST(LinkCheckTest, StartRefusesANegativeLatencyBuiltInCode) {
  TempDirectory dir;
  devicesim::Simulator sim(dir.path() + "/mux.sock",
                           {tw_test::withLink(sample_iphone(), Link{kRate, milliseconds(-1)})});
  try {
    sim.start();
    FAIL() << "started with a negative latency";
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("sample-iphone.plist"), std::string::npos) << message;
    EXPECT_NE(message.find("Link latency"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace devicesim_test
