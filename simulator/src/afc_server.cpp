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
#include "mutate.h"
#include "plist_io.h"

namespace devicesim {
namespace {

constexpr size_t kHeaderSize = 40;
constexpr char kMagic[] = "CFA6LPAA";
// Handles one connection may hold open (each may hold a host descriptor), as a device limits them.
constexpr size_t kMaxOpenFiles = 1024;
// Reads are answered with at most this much, whatever the client asks for.
constexpr uint64_t kMaxReadChunk = 8u << 20;
// A write carries its bytes in the request; beyond this the connection closes, so that a garbage
// length does not allocate gigabytes.
constexpr uint64_t kMaxRequest = kMaxReadChunk + 4096;

enum Operation : uint64_t {
  kStatus = 0x01,
  kData = 0x02,
  kReadDir = 0x03,
  kTruncate = 0x07,
  kRemovePath = 0x08,
  kMakeDir = 0x09,
  kGetFileInfo = 0x0A,
  kGetDeviceInfo = 0x0B,
  kFileOpen = 0x0D,
  kFileOpenResult = 0x0E,
  kFileRead = 0x0F,
  kFileWrite = 0x10,
  kFileSeek = 0x11,
  kFileTell = 0x12,
  kFileTellResult = 0x13,
  kFileClose = 0x14,
  kFileSetSize = 0x15,
  kRenamePath = 0x18,
  kFileLock = 0x1B,
};

uint64_t load_le(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The index-th 8-byte number of the request's data; 0 when the request is shorter.
uint64_t number_at(const std::string& data, size_t index) {
  return data.size() >= 8 * (index + 1) ? load_le(data.data() + 8 * index) : 0;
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

bool send_packet(Tunnel& tunnel, Mangling& mangling, uint64_t number, uint64_t operation,
                 const std::string& this_part, const std::string& payload) {
  const uint64_t this_length = kHeaderSize + this_part.size();
  std::string reply(kMagic, 8);
  append_le(reply, this_length + payload.size());
  append_le(reply, this_length);
  append_le(reply, number);
  append_le(reply, operation);
  reply += this_part;
  reply += payload;
  const bool hang_up = mangling.afc_packet(reply);
  return tunnel.write_all(reply.data(), reply.size()) && !hang_up;
}

bool send_reply(Tunnel& tunnel, uint64_t number, uint64_t operation, const std::string& this_part,
                const std::string& payload = {}) {
  Mangling mangling = mangle_afc_reply(tunnel);
  return send_packet(tunnel, mangling, number, operation, this_part, payload);
}

bool send_status(Tunnel& tunnel, uint64_t number, uint64_t status) {
  std::string value;
  append_le(value, status);
  return send_reply(tunnel, number, kStatus, value);
}

bool send_strings(Tunnel& tunnel, uint64_t number, const std::vector<std::string>& strings) {
  Mangling mangling = mangle_afc_strings(tunnel, strings);
  return send_packet(tunnel, mangling, number, kData, {}, mangling.afc_strings(strings));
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

// An open handle: a host file opened read-only, or a file in memory with the handle's position.
struct OpenFile {
  std::unique_ptr<int, FdCloser> fd;  // the host file; null in memory
  std::shared_ptr<MemoryFile> memory;
  std::string path;
  AfcOpenMode mode;
  uint64_t position = 0;  // in memory
  uint64_t lock_owner = 0;
  uint64_t chunks = 0;
};

class AfcSession {
 public:
  AfcSession(Tunnel& tunnel, AfcTree& tree) : tunnel_(tunnel), tree_(tree) {}
  // Locks go with the handles that took them, as a device drops them with its connection.
  ~AfcSession() {
    for (const auto& [handle, file] : files_) tree_.release_locks(file.lock_owner);
  }
  AfcSession(const AfcSession&) = delete;
  AfcSession& operator=(const AfcSession&) = delete;
  // False when the connection is to close: the client left, or a fault drops it.
  bool handle(const Packet& packet);

 private:
  // Records the request; nullopt to answer it, else the fault's mode.
  std::optional<FailMode> begin(const char* request, std::map<std::string, std::string> fields) {
    return tunnel_.begin_request(request, std::move(fields));
  }
  // Records a request on a handle and finds its open file; null when the request is answered
  // already (a fault, an unknown handle), with *keep_open false when the connection is to close.
  OpenFile* on_handle(const char* request, const Packet& packet,
                      std::map<std::string, std::string> fields, uint64_t fault_status,
                      bool* keep_open);
  bool status(uint64_t value) { return send_status(tunnel_, number_, value); }
  bool strings(const AfcAnswer<std::vector<std::string>>& answer) {
    if (answer.status) return status(answer.status);
    return send_strings(tunnel_, number_, answer.value);
  }
  bool read_dir(const std::string& path);
  bool file_info(const std::string& path);
  bool remove_path(const std::string& path);
  bool make_directory(const std::string& path);
  bool rename_path(const Packet& packet);
  bool truncate_path(const Packet& packet);
  bool device_info();
  bool file_open(const Packet& packet);
  bool file_read(const Packet& packet);
  bool file_write(const Packet& packet);
  bool file_seek(const Packet& packet);
  bool file_tell(const Packet& packet);
  bool file_set_size(const Packet& packet);
  bool file_lock(const Packet& packet);
  bool file_close(const Packet& packet);
  bool read_host(OpenFile& file, uint64_t length);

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
    case kMakeDir:
      return make_directory(path);
    case kRenamePath:
      return rename_path(packet);
    case kTruncate:
      return truncate_path(packet);
    case kGetDeviceInfo:
      return device_info();
    case kFileOpen:
      return file_open(packet);
    case kFileRead:
      return file_read(packet);
    case kFileWrite:
      return file_write(packet);
    case kFileSeek:
      return file_seek(packet);
    case kFileTell:
      return file_tell(packet);
    case kFileSetSize:
      return file_set_size(packet);
    case kFileLock:
      return file_lock(packet);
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

OpenFile* AfcSession::on_handle(const char* request, const Packet& packet,
                                std::map<std::string, std::string> fields, uint64_t fault_status,
                                bool* keep_open) {
  const uint64_t handle = number_at(packet.data, 0);
  fields["Handle"] = std::to_string(handle);
  if (auto fault = begin(request, std::move(fields))) {
    *keep_open = *fault == FailMode::ErrorAnswer && status(fault_status);
    return nullptr;
  }
  auto found = files_.find(handle);
  if (found != files_.end()) return &found->second;
  *keep_open = status(kAfcInvalidArg);
  return nullptr;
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

bool AfcSession::make_directory(const std::string& path) {
  if (auto fault = begin("MAKE_DIR", {{"Path", path}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcWriteError);
  }
  return status(tree_.make_directory(canonical_afc_path(path)));
}

bool AfcSession::rename_path(const Packet& packet) {
  const std::string from = text_at(packet.data, 0);
  const std::string to = text_at(packet.data, from.size() + 1);
  if (auto fault = begin("RENAME_PATH", {{"From", from}, {"To", to}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcWriteError);
  }
  return status(tree_.rename(canonical_afc_path(from), canonical_afc_path(to)));
}

bool AfcSession::truncate_path(const Packet& packet) {
  const uint64_t size = number_at(packet.data, 0);
  const std::string path = text_at(packet.data, 8);
  if (auto fault = begin("TRUNCATE", {{"Path", path}, {"Size", std::to_string(size)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcWriteError);
  }
  return status(tree_.truncate(canonical_afc_path(path), size));
}

bool AfcSession::device_info() {
  if (auto fault = begin("GET_DEVINFO", {})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  return send_strings(tunnel_, number_, device_info_pairs(tunnel_.device()));
}

bool AfcSession::file_open(const Packet& packet) {
  const uint64_t mode_number = number_at(packet.data, 0);
  const std::string path = text_at(packet.data, 8);
  if (auto fault = begin("FILE_OPEN", {{"Path", path}, {"Mode", std::to_string(mode_number)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  const std::optional<AfcOpenMode> mode = afc_open_mode(mode_number);
  if (!mode) return status(kAfcInvalidArg);
  if (files_.size() >= kMaxOpenFiles) return status(kAfcNoResources);
  const std::string canonical = canonical_afc_path(path);
  const AfcAnswer<AfcHostEntry> found = tree_.open(canonical, *mode);
  if (found.status) return status(found.status);
  OpenFile file{nullptr, found.value.memory, canonical, *mode, 0, tree_.new_lock_owner(), 0};
  if (!found.value.in_memory) {
    // The served trees are only read: a host file is opened for reading alone.
    const int fd = open(found.value.host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return status(kAfcNotFound);
    file.fd.reset(new int(fd));
  }
  const uint64_t handle = next_handle_++;
  files_[handle] = std::move(file);
  std::string value;
  append_le(value, handle);
  return send_reply(tunnel_, number_, kFileOpenResult, value);
}

bool AfcSession::read_host(OpenFile& file, uint64_t length) {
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

bool AfcSession::file_read(const Packet& packet) {
  const uint64_t length = number_at(packet.data, 1);
  bool keep_open = true;
  OpenFile* file = on_handle("FILE_READ", packet, {{"Length", std::to_string(length)}},
                             kAfcReadError, &keep_open);
  if (!file) return keep_open;
  const auto& limit = tree_.rules(file->path).close_after_chunks;
  if (limit && file->chunks >= *limit) return false;  // the device went away mid-file
  if (!file->mode.read) return status(kAfcPermDenied);
  if (file->fd) return read_host(*file, length);
  const std::string chunk =
      tree_.read(*file->memory, file->position, std::min(length, kMaxReadChunk));
  file->position += chunk.size();
  if (!chunk.empty()) ++file->chunks;
  return send_reply(tunnel_, number_, kData, {}, chunk);
}

bool AfcSession::file_write(const Packet& packet) {
  const std::string bytes = packet.data.size() > 8 ? packet.data.substr(8) : std::string();
  bool keep_open = true;
  OpenFile* file = on_handle("FILE_WRITE", packet, {{"Length", std::to_string(bytes.size())}},
                             kAfcWriteError, &keep_open);
  if (!file) return keep_open;
  if (!file->mode.write) return status(kAfcPermDenied);
  const uint64_t at = file->mode.append ? tree_.size(*file->memory) : file->position;
  const uint64_t written = tree_.write(*file->memory, at, bytes);
  if (written == kAfcOk) file->position = at + bytes.size();
  return status(written);
}

// Below the start is refused; beyond the end is where the next write begins.
std::optional<uint64_t> sought(uint64_t base, int64_t offset) {
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) return std::nullopt;
  return base + static_cast<uint64_t>(offset);
}

bool AfcSession::file_seek(const Packet& packet) {
  const uint64_t whence = number_at(packet.data, 1);
  const int64_t offset = static_cast<int64_t>(number_at(packet.data, 2));
  bool keep_open = true;
  OpenFile* file = on_handle(
      "FILE_SEEK", packet, {{"Whence", std::to_string(whence)}, {"Offset", std::to_string(offset)}},
      kAfcReadError, &keep_open);
  if (!file) return keep_open;
  if (whence > SEEK_END) return status(kAfcInvalidArg);
  if (file->fd) {
    const bool moved = lseek(*file->fd, offset, static_cast<int>(whence)) >= 0;
    return status(moved ? kAfcOk : kAfcInvalidArg);
  }
  const uint64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? file->position
                                             : tree_.size(*file->memory);
  const std::optional<uint64_t> position = sought(base, offset);
  if (!position) return status(kAfcInvalidArg);
  file->position = *position;
  return status(kAfcOk);
}

bool AfcSession::file_tell(const Packet& packet) {
  bool keep_open = true;
  OpenFile* file = on_handle("FILE_TELL", packet, {}, kAfcReadError, &keep_open);
  if (!file) return keep_open;
  const uint64_t position =
      file->fd ? static_cast<uint64_t>(lseek(*file->fd, 0, SEEK_CUR)) : file->position;
  std::string value;
  append_le(value, position);
  return send_reply(tunnel_, number_, kFileTellResult, value);
}

bool AfcSession::file_set_size(const Packet& packet) {
  const uint64_t size = number_at(packet.data, 1);
  bool keep_open = true;
  OpenFile* file = on_handle("FILE_SET_SIZE", packet, {{"Size", std::to_string(size)}},
                             kAfcWriteError, &keep_open);
  if (!file) return keep_open;
  if (!file->mode.write) return status(kAfcPermDenied);
  return status(tree_.resize(*file->memory, size));
}

bool AfcSession::file_lock(const Packet& packet) {
  const uint64_t operation = number_at(packet.data, 1);
  bool keep_open = true;
  OpenFile* file = on_handle("FILE_LOCK", packet, {{"Operation", std::to_string(operation)}},
                             kAfcReadError, &keep_open);
  if (!file) return keep_open;
  return status(tree_.lock(file->path, file->lock_owner, operation));
}

bool AfcSession::file_close(const Packet& packet) {
  const uint64_t handle = number_at(packet.data, 0);
  if (auto fault = begin("FILE_CLOSE", {{"Handle", std::to_string(handle)}})) {
    return *fault == FailMode::ErrorAnswer && status(kAfcReadError);
  }
  auto found = files_.find(handle);
  if (found == files_.end()) return status(kAfcInvalidArg);
  tree_.release_locks(found->second.lock_owner);
  files_.erase(found);
  return status(kAfcOk);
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
