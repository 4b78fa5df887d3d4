// Virtual usbmuxd plus virtual devices, reached by the real client library through
// USBMUXD_SOCKET_ADDRESS=UNIX:<path>.
//
//   devicesim::Simulator sim(dir + "/mux.sock", {devicesim::load_device_file(path)});
//   sim.start();
//   setenv("USBMUXD_SOCKET_ADDRESS", sim.socket_address().c_str(), 1);
//
// Request numbering (what request_count() reports and RequestFault::index selects), per counter,
// starting at 1 when the Simulator starts and again whenever set_request_fault() is called for
// that counter, in arrival order over all connections:
//   counter <udid>: usbmuxd Connect to that device's DeviceID; usbmuxd ReadPairRecord,
//                   SavePairRecord and DeletePairRecord whose PairRecordID is that device; every
//                   lockdown request on its tunnels; every request a service records through
//                   Tunnel::begin_request().
//   counter "":     usbmuxd requests that concern no single known device: ListDevices, Listen,
//                   ReadBUID, Connect to an unknown DeviceID, pair-record requests of an unknown
//                   UDID, unknown or unparsable usbmuxd messages.
// A fault fires once, when its counter reaches the index; the request is still recorded.
#pragma once

#include <plist/plist.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devicesim {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
// plist_t is void*, so this owns one plist node (and its children).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Stall: the request is read and never answered; the connection stays open until the client
// closes it or the Simulator stops, and then closes as CloseConnection does.
enum class FailMode { ErrorAnswer, CloseConnection, Stall };
struct RequestFault {
  int index = 0;  // 0 = no fault
  FailMode mode = FailMode::ErrorAnswer;
};

// How a device's TLS goes wrong, for every tunnel that runs TLS (ClearText: service tunnels only).
enum class TlsFault {
  None,
  CloseMidHandshake,    // the device closes the tunnel after the client's first record
  UnusableCertificate,  // the device certificate reaches the client unparsable (TLS 1.2 at most)
  ClearText,            // StartService answers EnableServiceSSL true, then the service skips TLS
  SilentMidHandshake,   // the device reads the client's first record, then sends nothing more
};

// The device mangles its own answers, reproducibly from seed: each answer that leaves through one
// of the targeted send paths is mangled with probability rate, in a way the seed picks. Targets
// are group names ("AfcHeader", "AfcStrings", "Plist", "Framing", "Usbmuxd") or single mutation
// names (simulator/README.md lists them); empty: every mutation. rate 0: off.
struct MutateFault {
  uint64_t seed = 0;
  double rate = 0;
  std::set<std::string> targets;
};

// A started service whose port is no good: usbmuxd refuses the Connect to the port handed out,
// or the StartService answer carries no Port at all (the client reads port 0).
enum class PortFault { ConnectionRefused, NoPort };

// The USB link between host and device. Every byte the device sends on any of its tunnels (lockdown
// and every service, in plain text or TLS) crosses it at most bytes_per_second, in small pieces,
// and each answer's first byte waits latency. The device's tunnels share the link; usbmuxd's own
// answers do not cross it.
struct Link {
  uint64_t bytes_per_second = 0;  // 0: the rate is not limited
  std::chrono::microseconds latency{0};
};

// What the person holding the device answers when a host asks to pair.
enum class DialogAnswer { Trust, DontTrust, Ignore };

// The device file's Trust dictionary. Without one the device is paired with the host and unlocked.
struct TrustDescription {
  // False: the device has no pairing for the record usbmuxd holds (it was reset, or the host
  // removed the pairing on its side only), so lockdown answers that host InvalidHostID.
  bool paired = true;
  bool locked = false;  // PasswordProtected for sessions and Pair while locked
  // The device unlocks itself this long after it was attached (the Simulator started); absent:
  // it stays as Locked says.
  std::optional<double> unlock_after_seconds;
  DialogAnswer dialog = DialogAnswer::Trust;
  double dialog_after_seconds = 0;  // how long the person takes to answer the dialog
};

struct DeviceDescription {
  std::string udid;        // listed as SerialNumber
  uint32_t device_id = 0;  // 0 = assigned automatically: 1, 2, 3... in device order
  uint32_t product_id = 0x12a8;
  PlistPtr default_domain;  // lockdown GetValue without Domain; null = empty dictionary
  std::map<std::string, PlistPtr> domains;  // lockdown GetValue with Domain
  // StartSession answers EnableSessionSSL true and the lockdown tunnel goes on as a TLS server,
  // as on real devices.
  bool session_tls = false;
  // Services whose StartService answers EnableServiceSSL true; their tunnels run TLS.
  std::set<std::string> tls_services;
  // Seconds the device clock is ahead of the host's (negative: behind). The default domain's
  // TimeIntervalSince1970, where it has one, is answered from the host clock plus this.
  double clock_offset = 0;
  // Absent: the device's bytes go out as fast as the host takes them.
  std::optional<Link> link;
  TrustDescription trust;

  // Faults. Error strings are lockdown Error values, e.g. "InvalidHostID" (client -21),
  // "GetProhibited" (-13), "InvalidService" (-27).
  std::string handshake_error;                         // non-empty: StartSession is refused with it
  std::map<std::string, std::string> refused_domains;  // "" = the default domain
  std::map<std::string, std::string> refused_services;
  std::map<std::string, PortFault> port_faults;  // by service name
  RequestFault request_fault;
  TlsFault tls_fault = TlsFault::None;
  MutateFault mutate;

  // Top-level keys of the device file that belong to services. Each must be claimed by a
  // registered service (Simulator::register_service); start() refuses a key nobody claims.
  std::map<std::string, PlistPtr> extensions;
  // Directory of the device file (empty when built in code), for resolving file names in
  // extensions (resolve_data_file).
  std::string base_directory;
  // The device file it was read from, for messages (empty when built in code).
  std::string source_file;

  DeviceDescription() = default;
  DeviceDescription(const DeviceDescription& other);  // deep copy of every plist
  DeviceDescription& operator=(const DeviceDescription& other);
  DeviceDescription(DeviceDescription&&) noexcept = default;
  DeviceDescription& operator=(DeviceDescription&&) noexcept = default;
  ~DeviceDescription() = default;
};

// Reads a device file (format in simulator/README.md). Throws std::runtime_error naming the file
// and the problem.
DeviceDescription load_device_file(const std::string& path);

// A data file named in a device file: relative names are looked up next to the device file, then
// in the sample data folder (so a device file copied elsewhere still finds the shipped data).
// Absolute names are used as they are. Returns the first candidate that exists, else the first.
std::string resolve_data_file(const DeviceDescription& device, const std::string& name);
// The sample data folder that resolve_data_file falls back to.
std::string sample_data_directory();

struct Event {
  // Tls: a tunnel's TLS handshake ended; fields hold Version on success, Error otherwise.
  // Mutated: the device mangled an answer (MutateFault); request names the mutation, fields hold
  // Answer, the answer's number among the device's answers.
  enum class Kind { Opened, Closed, Request, Tls, Mutated };
  Kind kind = Kind::Request;
  int connection = 0;   // unique within the Simulator, from 1
  std::string udid;     // empty for usbmuxd connections not tied to one device
  std::string service;  // "usbmuxd", "lockdown", or the service name of a service tunnel
  std::string request;  // usbmuxd MessageType, lockdown Request, service request; empty otherwise
  // Top-level keys of the request: strings as-is, integers in decimal, booleans "true"/"false",
  // other types by name ("dict", "array", "data", "real", "date", "uid").
  std::map<std::string, std::string> fields;
  // The connection runs TLS at this point: the request came in (the close happened) inside it.
  bool tls = false;
};
// One line, e.g. "#3 request lockdown 0123... GetValue Domain=com.apple.mobile.battery", with
// "tls" after the service for what happened inside TLS.
std::string format_event(const Event& event);

// A connection after usbmuxd Connect: the raw stream between the client and one device service.
// Services block only inside read_* calls, which return end-of-stream when the Simulator stops.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual const DeviceDescription& device() const = 0;
  virtual const std::string& service() const = 0;
  virtual int connection() const = 0;

  virtual bool read_exact(void* buffer, size_t length) = 0;   // false at end of stream
  virtual size_t read_some(void* buffer, size_t length) = 0;  // 0 at end of stream
  // Writes everything with one send (the client reads headers with one receive), or over the
  // device's link in pieces, the first of which holds the headers; false when the peer is gone.
  // Never raises SIGPIPE.
  virtual bool write_all(const void* data, size_t length) = 0;

  // Counts a request against this device, records it in the transcript, and tells whether the
  // fault table wants it failed. On CloseConnection the service returns from serve() without
  // answering; on ErrorAnswer it sends its own plausible error.
  virtual std::optional<FailMode> begin_request(const std::string& request,
                                                std::map<std::string, std::string> fields) = 0;

  // This device's lasting object under key: made by make() for the first connection that asks,
  // then the same object for every later connection of the device until the Simulator ends.
  // Connections run on threads of their own, so the object guards itself. See lasting_state().
  virtual std::shared_ptr<void> lasting(const std::string& key,
                                        const std::function<std::shared_ptr<void>()>& make) = 0;
};

// Typed access to Tunnel::lasting(), e.g. an AFC tree that removals change:
//   auto tree = lasting_state<MediaTree>(tunnel, "afc.media", [&] {
//     return std::make_shared<MediaTree>(tunnel.device()); });
template <typename T, typename Make>
std::shared_ptr<T> lasting_state(Tunnel& tunnel, const std::string& key, Make make) {
  return std::static_pointer_cast<T>(
      tunnel.lasting(key, [&]() -> std::shared_ptr<void> { return make(); }));
}

enum class PlistFormat { Xml, Binary };
// 4-byte big-endian length, then an XML or binary plist. Null at end of stream or on garbage.
PlistPtr read_framed_plist(Tunnel& tunnel);
bool write_framed_plist(Tunnel& tunnel, plist_t message, PlistFormat format = PlistFormat::Xml);
// Event::fields of a dictionary's top-level keys (empty for anything else).
std::map<std::string, std::string> describe_fields(plist_t dict);

class Service {
 public:
  virtual ~Service() = default;
  // Serves one tunnel until the client closes it; the Simulator closes the socket afterwards.
  virtual void serve(Tunnel& tunnel) = 0;
};
// Called once per service connection, on that connection's thread; the service finds its device
// through the tunnel (Tunnel::device()). State shared between connections (an AFC tree that
// removals change) lives in lasting_state(), one object per device and key.
using ServiceFactory = std::function<std::unique_ptr<Service>()>;

class Simulator {
 public:
  Simulator(std::string socket_path, std::vector<DeviceDescription> devices);
  ~Simulator();  // stops, joins, removes the socket file
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Checks every device's keys, removes a stale socket, binds, listens. Throws std::runtime_error
  // on failure, also when a live server (another virtual device, or usbmuxd) answers on the path.
  void start();
  void stop();  // idempotent: closes the listener and every connection, joins, removes the socket
  std::string socket_address() const;  // "UNIX:<path>"
  // Serves usbmuxd on TCP too, as a relay of another host's usbmuxd does: host is an IPv4
  // address ("127.0.0.1") or an IPv6 one in brackets ("[::1]"), port 0 a free port the kernel
  // chooses. Call before start(), which throws when it cannot listen there.
  void listen_tcp(std::string host, uint16_t port);
  // "host:port" as USBMUXD_SOCKET_ADDRESS takes it, with the port chosen; "" until started, or
  // without listen_tcp.
  std::string tcp_address() const;

  std::vector<Event> transcript() const;
  void clear_transcript();
  // False: events are no longer kept (the observer still sees them), so a long-running device
  // (a benchmark's hundreds of thousands of requests) does not grow. Kept by default.
  void keep_transcript(bool kept);
  // Called for every event as it is recorded, from connection threads; set before start().
  void set_event_observer(std::function<void(const Event&)> observer);

  // A device plugged in or pulled out while the Simulator runs (or before it starts). Every Listen
  // connection is sent its Attached or Detached message, ListDevices answers the new set, and a
  // detach shuts the device's open tunnels as an unplug does. A DeviceID is never given out twice
  // in a run: a device without one gets one above every DeviceID given before. attach throws
  // std::runtime_error for a device file whose keys no service claims, a UDID that is attached
  // already or a DeviceID given out before; detach is false when no attached device has the UDID.
  void attach(DeviceDescription device);
  bool detach(const std::string& udid);
  std::vector<std::string> attached_udids() const;  // in usbmuxd's order

  int open_connections() const;
  bool wait_until_idle(std::chrono::milliseconds limit);  // true once no client connection is open

  void set_request_fault(const std::string& udid, RequestFault fault);  // "" = usbmuxd counter
  // Drops every device's lasting state (Tunnel::lasting) and its pairings (the device file's
  // Trust, and usbmuxd's record), so that the next connection starts from the device file again:
  // for tests that repeat a call that changes the device (a removal, a pairing).
  // Connections already open keep what they hold; call it once the Simulator is idle.
  void forget_lasting_state();
  int request_count(const std::string& udid) const;

  // StartService succeeds for registered names that the device does not refuse; other names are
  // answered with Error "InvalidService". Register before start(). device_keys are the top-level
  // device-file keys (DeviceDescription::extensions) that the service reads; a key that no
  // registered service claims makes start() throw, naming the device file and the key.
  // check_device, when given, is called by start() for every device and throws
  // std::runtime_error for a device file whose keys the service cannot serve.
  void register_service(std::string name, ServiceFactory factory,
                        std::vector<std::string> device_keys = {},
                        std::function<void(const DeviceDescription&)> check_device = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The services every Simulator offers; called by the constructor.
void register_builtin_services(Simulator& simulator);

}  // namespace devicesim
