// AFC packets: a 40-byte little-endian header (magic, entire length, this length, packet number,
// operation) and data. Replies echo the packet number, carry STATUS and FILE_OPEN_RES values in
// the "this" part and DATA as payload (the client reads the "this" part with one receive, so a
// large one would arrive short), and go out with one write each.
#include "afc_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "afc_tree.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr size_t kHeaderSize = 40;
constexpr char kMagic[] = "CFA6LPAA";
// Far above any request the client sends; a garbage length must not allocate gigabytes.
constexpr uint64_t kMaxRequest = 1u << 20;
// Reads are answered with at most this much, whatever the client asks for.
constexpr uint64_t kMaxReadChunk = 8u << 20;

enum Operation : uint64_t {
  kStatus = 0x01,
  kData = 0x02,
  kReadDir = 0x03,
  kRemovePath = 0x08,
  kGetFileInfo = 0x0A,
  kGetDeviceInfo = 0x0B,
  kFileOpen = 0x0D,
  kFileOpenResult = 0x0E,
  kFileRead = 0x0F,
  kFileClose = 0x14,
};

uint64_t load_le(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

void append_le(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

struct Packet {
  uint64_t number = 0;
  uint64_t operation = 0;
  std::string data;  // "this" part and payload together
};

bool read_packet(Tunnel& tunnel, Packet& packet) {
  char header[kHeaderSize];
  if (!tunnel.read_exact(header, sizeof header)) return false;
  const uint64_t entire = load_le(header + 8);
  if (entire < kHeaderSize || entire - kHeaderSize > kMaxRequest) return false;
  packet.number = load_le(header + 24);
  packet.operation = load_le(header + 32);
  packet.data.assign(entire - kHeaderSize, '\0');
  return packet.data.empty() || tunnel.read_exact(packet.data.data(), packet.data.size());
}

bool send_reply(Tunnel& tunnel, uint64_t number, uint64_t operation, const std::string& this_part,
                const std::string& payload = {}) {
  const uint64_t this_length = kHeaderSize + this_part.size();
  std::string reply(kMagic, 8);
  append_le(reply, this_length + payload.size());
  append_le(reply, this_length);
  append_le(reply, number);
  append_le(reply, operation);
  reply += this_part;
  reply += payload;
  return tunnel.write_all(reply.data(), reply.size());
}

bool send_status(Tunnel& tunnel, uint64_t number, uint64_t status) {
  std::string value;
  append_le(value, status);
  return send_reply(tunnel, number, kStatus, value);
}

bool send_strings(Tunnel& tunnel, uint64_t number, const std::vector<std::string>& strings) {
  std::string payload;
  for (const std::string& text : strings) payload.append(text).push_back('\0');
  return send_reply(tunnel, number, kData, {}, payload);
}

// The text up to the first NUL: a path as the client sends it.
std::string text_at(const std::string& data, size_t offset) {
  if (offset >= data.size()) return {};
  return std::string(data.c_str() + offset);
}

// What GET_DEVINFO tells of the device, as its lockdown domains do: the model is the default
// domain's ProductType, the sizes are those of the data partition in com.apple.disk_usage (AFC's
// trees live on it). A value the device file lacks is left out.
std::vector<std::string> device_info_pairs(const DeviceDescription& device) {
  std::vector<std::string> pairs;
  if (auto model = dict_string(device.default_domain.get(), "ProductType")) {
    pairs.insert(pairs.end(), {"Model", *model});
  }
  auto disk_usage = device.domains.find("com.apple.disk_usage");
  plist_t sizes = disk_usage == device.domains.end() ? nullptr : disk_usage->second.get();
  for (const auto& [name, key] : {std::pair{"FSTotalBytes", "TotalDataCapacity"},
                                  std::pair{"FSFreeBytes", "TotalDataAvailable"}}) {
    if (auto bytes = dict_uint(sizes, key))
      pairs.insert(pairs.end(), {name, std::to_string(*bytes)});
  }
  pairs.insert(pairs.end(), {"FSBlockSize", "4096"});
  return pairs;
}

struct FdCloser {
  void operator()(const int* fd) const {
    close(*fd);
    delete fd;
  }
};

struct OpenFile {
  std::unique_ptr<int, FdCloser> fd;
  std::string path;
  uint64_t chunks = 0;
};

class AfcSession {
 public:
  AfcSession(Tunnel& tunnel, AfcTree& tree) : tunnel_(tunnel), tree_(tree) {}
  // False when the connection is to close: the client left, or a fault drops it.
  bool handle(const Packet& packet);

 private:
  // Records the request; nullopt to answer it, else the fault's mode.
  std::optional<FailMode> begin(const char* request, std::map<std::string, std::string> fields) {
    return tunnel_.begin_request(request, std::move(fields));
  }
  bool status(uint64_t value) { return send_status(tunnel_, number_, value); }
  bool strings(const AfcAnswer<std::vector<std::string>>& answer) {
    if (answer.status) return status(answer.status);
    return send_strings(tunnel_, number_, answer.value);
  }
  bool read_dir(const std::string& path);
  bool file_info(const std::string& path);
  bool remove_path(const std::string& path);
  bool device_info();
  bool file_open(const Packet& packet);
  bool file_read(const Packet& packet);
  bool file_close(const Packet& packet);

  Tunnel& tunnel_;
  AfcTree& tree_;
  uint64_t number_ = 0;
  uint64_t next_handle_ = 1;  // the client takes a zero handle for a failed open
  std::map<uint64_t, OpenFile> files_;
};

bool AfcSession::handle(const Packet& packet) {
  number_ = packet.number;
  const std::string path = text_at(packet.data, 0);
  switch (packet.operation) {
    case kReadDir:
      return read_dir(path);
    case kGetFileInfo:
      return file_info(path);
    case kRemovePath:
      return remove_path(path);
    case kGetDeviceInfo:
      return device_info();
    case kFileOpen:
      return file_open(packet);
    case kFileRead:
      return file_read(packet);
    case kFileClose:
      return file_close(packet);
    default:
      if (begin("OPERATION", {{"Code", std::to_string(packet.operation)}}) ==
          FailMode::CloseConnection) {
        return false;
      }
      return status(kAfcNotSupported);
  }
}

bool AfcSession::read_dir(const std::string& path) {
  if (auto fault = begin("READ_DIR", {{"Path", path}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  return strings(tree_.list(canonical_afc_path(path)));
}

bool AfcSession::file_info(const std::string& path) {
  if (auto fault = begin("GET_FILE_INFO", {{"Path", path}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  return strings(tree_.file_info(canonical_afc_path(path)));
}

bool AfcSession::remove_path(const std::string& path) {
  if (auto fault = begin("REMOVE_PATH", {{"Path", path}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcPermDenied);
  }
  return status(tree_.remove(canonical_afc_path(path)));
}

bool AfcSession::device_info() {
  if (auto fault = begin("GET_DEVINFO", {})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  return send_strings(tunnel_, number_, device_info_pairs(tunnel_.device()));
}

bool AfcSession::file_open(const Packet& packet) {
  const uint64_t mode = packet.data.size() >= 8 ? load_le(packet.data.data()) : 0;
  const std::string path = text_at(packet.data, 8);
  if (auto fault = begin("FILE_OPEN", {{"Path", path}, {"Mode", std::to_string(mode)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  // The served trees are read-only: a host file is never written.
  if (mode != 1 /* AFC_FOPEN_RDONLY */) return status(kAfcPermDenied);
  const std::string canonical = canonical_afc_path(path);
  const AfcAnswer<AfcHostEntry> found = tree_.open_for_reading(canonical);
  if (found.status) return status(found.status);
  const int fd = open(found.value.host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return status(kAfcNotFound);
  const uint64_t handle = next_handle_++;
  files_[handle] = OpenFile{std::unique_ptr<int, FdCloser>(new int(fd)), canonical, 0};
  std::string value;
  append_le(value, handle);
  return send_reply(tunnel_, number_, kFileOpenResult, value);
}

bool AfcSession::file_read(const Packet& packet) {
  const uint64_t handle = packet.data.size() >= 8 ? load_le(packet.data.data()) : 0;
  const uint64_t length = packet.data.size() >= 16 ? load_le(packet.data.data() + 8) : 0;
  if (auto fault = begin(
          "FILE_READ", {{"Handle", std::to_string(handle)}, {"Length", std::to_string(length)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  auto found = files_.find(handle);
  if (found == files_.end()) return status(kAfcInvalidArg);
  OpenFile& file = found->second;
  const auto& limit = tree_.rules(file.path).close_after_chunks;
  if (limit && file.chunks >= *limit) return false;  // the device went away mid-file
  std::string chunk(std::min(length, kMaxReadChunk), '\0');
  size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = read(*file.fd, chunk.data() + got, chunk.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status(kAfcReadError);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  chunk.resize(got);
  if (got > 0) ++file.chunks;
  // End of file is an empty DATA: a STATUS 0 would reach the caller as eight zero bytes.
  return send_reply(tunnel_, number_, kData, {}, chunk);
}

bool AfcSession::file_close(const Packet& packet) {
  const uint64_t handle = packet.data.size() >= 8 ? load_le(packet.data.data()) : 0;
  if (auto fault = begin("FILE_CLOSE", {{"Handle", std::to_string(handle)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  return status(files_.erase(handle) ? kAfcOk : kAfcInvalidArg);
}

class AfcService : public Service {
 public:
  explicit AfcService(std::string device_key) : device_key_(std::move(device_key)) {}

  void serve(Tunnel& tunnel) override {
    std::shared_ptr<AfcTree> tree = lasting_afc_tree(tunnel, device_key_);
    std::unique_ptr<AfcTree> own;
    if (tree->config().removals_per_connection) own = std::make_unique<AfcTree>(tree->config());
    AfcSession session(tunnel, own ? *own : *tree);
    Packet packet;
    while (read_packet(tunnel, packet) && session.handle(packet)) {
    }
  }

 private:
  std::string device_key_;
};

}  // namespace

std::shared_ptr<AfcTree> lasting_afc_tree(Tunnel& tunnel, const std::string& device_key) {
  return lasting_state<AfcTree>(tunnel, "afc:" + device_key, [&] {
    return std::make_shared<AfcTree>(read_afc_tree_config(tunnel.device(), device_key));
  });
}

ServiceKind afc_service(const std::string& device_key) {
  return {
      [device_key] { return std::make_unique<AfcService>(device_key); },
      {device_key},
      [device_key](const DeviceDescription& device) { read_afc_tree_config(device, device_key); }};
}

}  // namespace devicesim
