#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "core.h"
#include "devicesim/devicesim.h"
#include "usbmuxd.h"

namespace devicesim {

struct Simulator::Impl {
  std::string socket_path;
  Core core;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable idle;
  bool running = false;
  int listen_fd = -1;
  int wake_fd = -1;
  std::string tcp_host;  // empty: no TCP listener
  uint16_t tcp_port = 0;
  int tcp_fd = -1;
  int next_connection = 1;
  std::thread acceptor;
  std::map<int, int> open_fds;  // connection id -> socket
  std::map<int, std::thread> workers;
  std::vector<int> finished_workers;

  void accept_loop();
  void accept_one(int listener);
  void serve_connection(int id, int fd);
  void join_finished_workers();
  void join_all_workers();
};

namespace {

std::runtime_error socket_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path unusable (empty or longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes): " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A socket file that nobody answers on is left over from a server that died; one that answers
// belongs to a live server (another virtual device, or the system's usbmuxd), which must not be
// taken over: its clients would silently start talking to this one.
void remove_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw socket_error("cannot create socket for", path);
  const bool live =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  if (live) {
    throw std::runtime_error("socket " + path +
                             " is served by a running server (another virtual device or "
                             "usbmuxd); stop it or choose another path");
  }
  unlink(path.c_str());
}

int listen_on(const std::string& path) {
  sockaddr_un address = unix_address(path);
  remove_stale_socket(path, address);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw socket_error("cannot create socket for", path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    auto error = socket_error("cannot listen on", path);
    close(fd);
    throw error;
  }
  return fd;
}

// host is an IPv4 address or an IPv6 one in brackets; port 0 lets the kernel choose a free one.
sockaddr_storage tcp_address_of(const std::string& host, uint16_t port, socklen_t* length) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof *v4;
  } else if (bracketed &&
             inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof *v6;
  } else {
    throw std::runtime_error("not an IPv4 address or a bracketed IPv6 one: " + host);
  }
  return address;
}

int listen_on_tcp(const std::string& host, uint16_t port, uint16_t* bound) {
  socklen_t length = 0;
  sockaddr_storage address = tcp_address_of(host, port, &length);
  const std::string where = host + ":" + std::to_string(port);
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw socket_error("cannot create socket for", where);
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage chosen{};
  socklen_t chosen_length = sizeof chosen;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&chosen), &chosen_length) != 0) {
    auto error = socket_error("cannot listen on", where);
    close(fd);
    throw error;
  }
  *bound = ntohs(chosen.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&chosen)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&chosen)->sin6_port);
  return fd;
}

void assign_device_ids(std::vector<DeviceDescription>& devices) {
  std::set<uint32_t> used;
  for (const auto& device : devices) {
    if (device.device_id != 0 && !used.insert(device.device_id).second) {
      throw std::runtime_error("two devices share DeviceID " + std::to_string(device.device_id));
    }
  }
  uint32_t candidate = 1;
  for (auto& device : devices) {
    if (device.device_id != 0) continue;
    while (used.count(candidate)) ++candidate;
    device.device_id = candidate;
    used.insert(candidate);
  }
}

void check_unique_udids(const std::vector<DeviceDescription>& devices) {
  std::set<std::string> seen;
  for (const auto& device : devices) {
    if (device.udid.empty()) throw std::runtime_error("a device has an empty UDID");
    if (!seen.insert(device.udid).second) {
      throw std::runtime_error("two devices share UDID " + device.udid);
    }
  }
}

DevicePtr device_state(const Core& core, DeviceDescription description) {
  auto device = std::make_shared<DeviceState>();
  device->device_id = description.device_id;
  if (description.link) device->link = std::make_unique<DeviceLink>(*description.link);
  device->trust = std::make_unique<DeviceTrust>(description.trust, core.credentials);
  device->description = std::move(description);
  return device;
}

// A DeviceID the file asks for, if this run never gave it out; else one above every one given.
uint32_t fresh_device_id(const std::set<uint32_t>& used, const DeviceDescription& device) {
  if (device.device_id == 0) return used.empty() ? 1 : *used.rbegin() + 1;
  if (used.count(device.device_id)) {
    throw std::runtime_error("DeviceID " + std::to_string(device.device_id) +
                             " was given out already in this run");
  }
  return device.device_id;
}

Event connection_event(Event::Kind kind, const Connection& connection) {
  Event event;
  event.kind = kind;
  event.connection = connection.id;
  event.udid = connection.udid;
  event.service = connection.service;
  event.tls = connection.tls;
  return event;
}

}  // namespace

void Simulator::Impl::accept_loop() {
  for (;;) {
    // Without a TCP listener its entry is -1, which poll passes over.
    pollfd watched[3] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {tcp_fd, POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents != 0) accept_one(listen_fd);
    if (watched[2].revents != 0) accept_one(tcp_fd);
    join_finished_workers();
  }
}

void Simulator::Impl::accept_one(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up already, or a transient error
  std::lock_guard<std::mutex> lock(mutex);
  int id = next_connection++;
  open_fds[id] = fd;
  core.transcript.record(connection_event(Event::Kind::Opened, Connection{id, fd}));
  workers[id] = std::thread(&Impl::serve_connection, this, id, fd);
}

void Simulator::Impl::serve_connection(int id, int fd) {
  Connection connection{id, fd};
  try {
    serve_usbmuxd(core, connection);
  } catch (const std::exception& error) {
    // A throwing service must not take the simulator down; the client sees a closed stream.
    std::fprintf(stderr, "devicesim: connection %d (%s): %s\n", id, connection.service.c_str(),
                 error.what());
  }
  // Recorded before the count drops, so an idle Simulator has a complete transcript.
  core.transcript.record(connection_event(Event::Kind::Closed, connection));
  remove_tunnel(core, connection);
  // Notified under the lock: a waiter that has just seen the count still non-zero is then
  // certain to be waiting when the notification comes, and helgrind can see why it is safe.
  std::lock_guard<std::mutex> lock(mutex);
  open_fds.erase(id);
  close(fd);
  finished_workers.push_back(id);
  idle.notify_all();
}

void Simulator::Impl::join_finished_workers() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int id : finished_workers) {
      done.push_back(std::move(workers[id]));
      workers.erase(id);
    }
    finished_workers.clear();
  }
  for (auto& worker : done) worker.join();
}

void Simulator::Impl::join_all_workers() {
  std::map<int, std::thread> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes every worker blocked in a read; each then closes its own socket.
    for (const auto& [id, fd] : open_fds) shutdown(fd, SHUT_RDWR);
    remaining.swap(workers);
    finished_workers.clear();
  }
  for (auto& [id, worker] : remaining) worker.join();
}

Simulator::Simulator(std::string socket_path, std::vector<DeviceDescription> devices)
    : impl_(std::make_unique<Impl>()) {
  impl_->socket_path = std::move(socket_path);
  check_unique_udids(devices);
  assign_device_ids(devices);
  for (auto& description : devices) {
    impl_->core.faults.set(description.udid, description.request_fault);
    impl_->core.used_device_ids.insert(description.device_id);
    impl_->core.devices.push_back(device_state(impl_->core, std::move(description)));
  }
  register_builtin_services(*this);
}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->running) return;
  for (const auto& device : impl_->core.devices) {
    check_claimed_keys(impl_->core, *device);
    check_link(*device);
  }
  impl_->listen_fd = listen_on(impl_->socket_path);
  if (!impl_->tcp_host.empty()) {
    try {
      impl_->tcp_fd = listen_on_tcp(impl_->tcp_host, impl_->tcp_port, &impl_->tcp_port);
    } catch (const std::runtime_error&) {
      close(impl_->listen_fd);
      unlink(impl_->socket_path.c_str());
      throw;
    }
  }
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) {
    close(impl_->listen_fd);
    if (impl_->tcp_fd >= 0) close(impl_->tcp_fd);
    unlink(impl_->socket_path.c_str());
    throw socket_error("cannot create wake-up descriptor for", impl_->socket_path);
  }
  for (auto& device : impl_->core.devices) device->trust->attached();
  impl_->running = true;
  impl_->acceptor = std::thread(&Impl::accept_loop, impl_.get());
}

void Simulator::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->running = false;
  }
  uint64_t one = 1;
  if (write(impl_->wake_fd, &one, sizeof one) < 0) std::perror("devicesim: wake acceptor");
  impl_->acceptor.join();
  impl_->join_all_workers();
  close(impl_->listen_fd);
  close(impl_->wake_fd);
  if (impl_->tcp_fd >= 0) close(impl_->tcp_fd);
  impl_->listen_fd = impl_->wake_fd = impl_->tcp_fd = -1;
  unlink(impl_->socket_path.c_str());
}

std::string Simulator::socket_address() const { return "UNIX:" + impl_->socket_path; }

void Simulator::listen_tcp(std::string host, uint16_t port) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tcp_host = std::move(host);
  impl_->tcp_port = port;
}

std::string Simulator::tcp_address() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->tcp_fd < 0) return "";
  return impl_->tcp_host + ":" + std::to_string(impl_->tcp_port);
}

std::vector<Event> Simulator::transcript() const { return impl_->core.transcript.snapshot(); }

void Simulator::clear_transcript() { impl_->core.transcript.clear(); }

void Simulator::keep_transcript(bool kept) { impl_->core.transcript.set_kept(kept); }

void Simulator::set_event_observer(std::function<void(const Event&)> observer) {
  impl_->core.transcript.set_observer(std::move(observer));
}

int Simulator::open_connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->open_fds.size());
}

bool Simulator::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->idle.wait_for(lock, limit, [this] { return impl_->open_fds.empty(); });
}

void Simulator::set_request_fault(const std::string& udid, RequestFault fault) {
  impl_->core.faults.set(udid, fault);
}

void Simulator::attach(DeviceDescription description) {
  Core& core = impl_->core;
  if (description.udid.empty()) throw std::runtime_error("the device has an empty UDID");
  DevicePtr device = device_state(impl_->core, std::move(description));
  check_claimed_keys(core, *device);
  check_link(*device);
  std::lock_guard<std::recursive_mutex> lock(core.devices_mutex);
  const std::string& udid = device->description.udid;
  for (const auto& attached : core.devices) {
    if (attached->description.udid == udid) {
      throw std::runtime_error("a device with UDID " + udid + " is attached already");
    }
  }
  device->device_id = device->description.device_id =
      fresh_device_id(core.used_device_ids, device->description);
  core.used_device_ids.insert(device->device_id);
  core.faults.set(udid, device->description.request_fault);
  core.devices.push_back(device);
  announce_attached(core, *device);
}

bool Simulator::detach(const std::string& udid) {
  Core& core = impl_->core;
  DevicePtr device;
  {
    std::lock_guard<std::recursive_mutex> lock(core.devices_mutex);
    auto found = std::find_if(core.devices.begin(), core.devices.end(),
                              [&udid](const DevicePtr& d) { return d->description.udid == udid; });
    if (found == core.devices.end()) return false;
    device = *found;
    core.devices.erase(found);
    announce_detached(core, *device);
  }
  // As an unplug: each tunnel's client sees its stream end; its thread then closes the socket.
  std::lock_guard<std::mutex> lock(device->mutex);
  device->unplugged = true;
  for (const auto& [id, fd] : device->tunnels) shutdown(fd, SHUT_RDWR);
  return true;
}

std::vector<std::string> Simulator::attached_udids() const {
  std::vector<std::string> udids;
  for (const auto& device : attached_devices(impl_->core)) {
    udids.push_back(device->description.udid);
  }
  return udids;
}

void Simulator::forget_lasting_state() {
  for (auto& device : attached_devices(impl_->core)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->lasting.clear();
    device->trust->reset();
  }
}

int Simulator::request_count(const std::string& udid) const {
  return impl_->core.faults.count(udid);
}

void Simulator::register_service(std::string name, ServiceFactory factory,
                                 std::vector<std::string> device_keys,
                                 std::function<void(const DeviceDescription&)> check_device) {
  impl_->core.services.add(std::move(name), std::move(factory), std::move(device_keys),
                           std::move(check_device));
}

}  // namespace devicesim
