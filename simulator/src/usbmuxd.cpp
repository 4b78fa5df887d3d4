// Answers are XML plists (libusbmuxd parses nothing else) and go out with one write: the client
// reads the 16-byte header with a single receive.
#include "usbmuxd.h"

#include <cstring>

#include "lockdown.h"
#include "mutate.h"
#include "pair_record.h"
#include "plist_io.h"
#include "socket_io.h"
#include "tunnel.h"

namespace devicesim {
namespace {

constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kPlistMessage = 8;
constexpr uint32_t kMaxPayload = 1u << 20;

// Result numbers; 6 (bad version) is never sent: it switches the client to the binary protocol.
constexpr uint32_t kResultOk = 0;
constexpr uint32_t kResultBadCommand = 1;
constexpr uint32_t kResultBadDevice = 2;
constexpr uint32_t kResultConnectionRefused = 3;

struct MuxHeader {
  uint32_t length;
  uint32_t version;
  uint32_t message;
  uint32_t tag;
};
static_assert(sizeof(MuxHeader) == 16, "usbmuxd header is 16 bytes");

enum class Next { KeepServing, Close };

struct MuxRequest {
  Core& core;
  Connection& connection;
  uint32_t tag;
  plist_t message;
  std::string type;
};

std::string frame_of(const std::string& body, uint32_t tag) {
  MuxHeader header{static_cast<uint32_t>(sizeof(MuxHeader) + body.size()), kProtocolVersion,
                   kPlistMessage, tag};
  std::string frame(sizeof header, '\0');
  std::memcpy(frame.data(), &header, sizeof header);
  return frame + body;
}

bool send_plist(const MuxRequest& request, plist_t answer, uint32_t tag) {
  Mangling mangling = mangle_usbmuxd_answer(request.core, request.connection);
  std::string frame = frame_of(mangling.usbmuxd_body(answer).value_or(to_xml(answer)), tag);
  mangling.usbmuxd_header(frame);
  return write_all_fd(request.connection.fd, frame.data(), frame.size());
}

Next reply(const MuxRequest& request, plist_t answer) {
  return send_plist(request, answer, request.tag) ? Next::KeepServing : Next::Close;
}

Next reply_result(const MuxRequest& request, uint32_t number) {
  PlistPtr answer = DictBuilder().string("MessageType", "Result").uint("Number", number).build();
  return reply(request, answer.get());
}

// Records the request under the device it concerns ("" for the front end itself) and counts it.
std::optional<FailMode> begin(const MuxRequest& request, const std::string& udid) {
  Event event = request_event(request.connection, request.type, describe_fields(request.message));
  event.udid = udid;
  request.core.transcript.record(std::move(event));
  bool stall = false;
  std::optional<FailMode> fault = request.core.faults.count_request(udid, &stall);
  if (!stall) return fault;
  drain_until_closed(request.connection.fd);
  return FailMode::CloseConnection;
}

PlistPtr device_properties(const DeviceState& device) {
  return DictBuilder()
      .uint("ConnectionSpeed", 480000000)
      .string("ConnectionType", "USB")
      .uint("DeviceID", device.device_id)
      .uint("LocationID", device.device_id << 16)
      .uint("ProductID", device.description.product_id)
      .string("SerialNumber", device.description.udid)
      .build();
}

PlistPtr attached_message(const DeviceState& device) {
  return DictBuilder()
      .uint("DeviceID", device.device_id)
      .string("MessageType", "Attached")
      .node("Properties", device_properties(device))
      .build();
}

Next handle_list_devices(const MuxRequest& request) {
  auto fault = begin(request, "");
  if (fault == FailMode::CloseConnection) return Next::Close;
  // Any failure flips the client process to the Listen fallback for good.
  if (fault) return reply_result(request, kResultBadCommand);
  PlistPtr list(plist_new_array());
  for (const auto& device : attached_devices(request.core)) {
    plist_array_append_item(list.get(), attached_message(*device).release());
  }
  PlistPtr answer = DictBuilder().node("DeviceList", std::move(list)).build();
  return reply(request, answer.get());
}

Next handle_listen(const MuxRequest& request) {
  // A non-zero Result would make the client dereference a null list: fail by closing only.
  if (begin(request, "")) return Next::Close;
  // Under the lock, so that no attach or detach falls between the list and the registration.
  std::lock_guard<std::recursive_mutex> lock(request.core.devices_mutex);
  if (reply_result(request, kResultOk) == Next::Close) return Next::Close;
  for (const auto& device : request.core.devices) {
    if (!send_plist(request, attached_message(*device).get(), 0)) return Next::Close;
  }
  // The list fallback stops listening after 100 ms of silence and closes; a subscriber stays
  // and is sent every later change (announce_attached, announce_detached).
  request.core.listeners[request.connection.id] = request.connection.fd;
  return Next::KeepServing;
}

// A listener that has gone is left to its connection's thread, which sees the close.
void announce(Core& core, plist_t message) {
  const std::string frame = frame_of(to_xml(message), 0);
  for (const auto& [id, fd] : core.listeners) write_all_fd(fd, frame.data(), frame.size());
}

Next serve_tunnel(const MuxRequest& request, const DevicePtr& plugged, const std::string& service,
                  const ServiceFactory* factory) {
  if (reply_result(request, kResultOk) == Next::Close) return Next::Close;
  DeviceState& device = *plugged;
  request.connection.udid = device.description.udid;
  request.connection.service = service;
  request.connection.device = plugged;
  if (!add_tunnel(device, request.connection)) return Next::Close;  // unplugged meanwhile
  SocketTunnel tunnel(request.core, device, request.connection);
  if (!factory) {
    serve_lockdown(request.core, tunnel);
    return Next::Close;
  }
  // The service's StartService answer said EnableServiceSSL; the client handshakes at once.
  const DeviceDescription& description = device.description;
  if (description.tls_services.count(service) && description.tls_fault != TlsFault::ClearText &&
      !tunnel.start_tls()) {
    return Next::Close;
  }
  if (auto instance = (*factory)()) instance->serve(tunnel);
  return Next::Close;
}

uint16_t swapped_port(uint64_t port_number) {
  // The client sends the port in network order read as a host-order number.
  auto value = static_cast<uint16_t>(port_number);
  return static_cast<uint16_t>((value & 0xFF) << 8 | value >> 8);
}

Next handle_connect(const MuxRequest& request) {
  auto device_id = dict_uint(request.message, "DeviceID");
  DevicePtr device = device_id ? find_device_by_id(request.core, *device_id) : nullptr;
  if (!device) {
    if (begin(request, "") == FailMode::CloseConnection) return Next::Close;
    return reply_result(request, kResultBadDevice);
  }
  wait_for_closed_tunnels(*device);
  auto fault = begin(request, device->description.udid);
  if (fault == FailMode::CloseConnection) return Next::Close;
  if (fault) return reply_result(request, kResultConnectionRefused);
  uint16_t port = swapped_port(dict_uint(request.message, "PortNumber").value_or(0));
  if (port == kLockdownPort) return serve_tunnel(request, device, "lockdown", nullptr);
  auto service = service_on_port(*device, port);
  auto factory = service ? request.core.services.find(*service) : std::nullopt;
  if (!factory) return reply_result(request, kResultConnectionRefused);
  return serve_tunnel(request, device, *service, &*factory);
}

// The device a pair-record request names, counted and recorded as that device's; null with next
// set when the request is answered already (a fault, an unknown device).
DevicePtr pair_record_device(const MuxRequest& request, Next& next) {
  std::string id = dict_string(request.message, "PairRecordID").value_or("");
  DevicePtr device = find_device_by_pair_record_id(request.core, id);
  auto fault = begin(request, device ? device->description.udid : "");
  if (fault == FailMode::CloseConnection) {
    next = Next::Close;
    return nullptr;
  }
  if (!device || fault) {
    next = reply_result(request, kResultBadDevice);
    return nullptr;
  }
  return device;
}

Next handle_read_pair_record(const MuxRequest& request) {
  Next next = Next::KeepServing;
  DevicePtr device = pair_record_device(request, next);
  if (!device) return next;
  PlistPtr record = device->trust->host_record();
  // Never Result 0 or an empty record here: the client would read through a null buffer.
  if (!record) return reply_result(request, kResultBadDevice);
  return reply(request, DictBuilder().data("PairRecordData", to_xml(record.get())).build().get());
}

Next handle_save_pair_record(const MuxRequest& request) {
  Next next = Next::KeepServing;
  DevicePtr device = pair_record_device(request, next);
  if (!device) return next;
  plist_t data = plist_dict_get_item(request.message, "PairRecordData");
  uint64_t length = 0;
  const char* bytes =
      data && plist_get_node_type(data) == PLIST_DATA ? plist_get_data_ptr(data, &length) : nullptr;
  PlistPtr record = bytes ? parse_plist(bytes, length) : nullptr;
  if (!record || plist_get_node_type(record.get()) != PLIST_DICT) {
    return reply_result(request, kResultBadCommand);
  }
  device->trust->save_host_record(std::move(record));
  return reply_result(request, kResultOk);
}

Next handle_delete_pair_record(const MuxRequest& request) {
  Next next = Next::KeepServing;
  DevicePtr device = pair_record_device(request, next);
  if (!device) return next;
  return reply_result(request, device->trust->delete_host_record() ? kResultOk : kResultBadDevice);
}

Next handle_read_buid(const MuxRequest& request) {
  auto fault = begin(request, "");
  if (fault == FailMode::CloseConnection) return Next::Close;
  if (fault) return reply_result(request, kResultBadDevice);
  return reply(request, DictBuilder().string("BUID", kSystemBuid).build().get());
}

Next handle_unknown(const MuxRequest& request) {
  if (begin(request, "") == FailMode::CloseConnection) return Next::Close;
  return reply_result(request, kResultBadCommand);
}

Next dispatch(const MuxRequest& request) {
  using Handler = Next (*)(const MuxRequest&);
  static constexpr struct {
    const char* type;
    Handler handler;
  } kHandlers[] = {
      {"ListDevices", handle_list_devices},
      {"Listen", handle_listen},
      {"Connect", handle_connect},
      {"ReadPairRecord", handle_read_pair_record},
      {"ReadBUID", handle_read_buid},
      {"SavePairRecord", handle_save_pair_record},
      {"DeletePairRecord", handle_delete_pair_record},
  };
  for (const auto& entry : kHandlers) {
    if (request.type == entry.type) return entry.handler(request);
  }
  return handle_unknown(request);
}

}  // namespace

void announce_attached(Core& core, const DeviceState& device) {
  announce(core, attached_message(device).get());
}

void announce_detached(Core& core, const DeviceState& device) {
  PlistPtr message =
      DictBuilder().uint("DeviceID", device.device_id).string("MessageType", "Detached").build();
  announce(core, message.get());
}

void serve_usbmuxd(Core& core, Connection& connection) {
  struct ListenerEnd {
    Core& core;
    int id;
    ~ListenerEnd() {
      std::lock_guard<std::recursive_mutex> lock(core.devices_mutex);
      core.listeners.erase(id);
    }
  } listener_end{core, connection.id};  // before the socket closes: no event goes to a reused fd
  for (;;) {
    MuxHeader header{};
    if (!read_exact_fd(connection.fd, &header, sizeof header)) return;
    if (header.length < sizeof header || header.length - sizeof header > kMaxPayload) return;
    std::string payload(header.length - sizeof header, '\0');
    if (!read_exact_fd(connection.fd, payload.data(), payload.size())) return;
    PlistPtr message =
        header.message == kPlistMessage ? parse_plist(payload.data(), payload.size()) : nullptr;
    MuxRequest request{core, connection, header.tag, message.get(),
                       dict_string(message.get(), "MessageType").value_or("")};
    if (dispatch(request) == Next::Close) return;
  }
}

}  // namespace devicesim
