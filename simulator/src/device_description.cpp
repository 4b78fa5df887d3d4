#include "devicesim/devicesim.h"
#include "plist_io.h"

namespace devicesim {
namespace {

std::map<std::string, PlistPtr> copy_plists(const std::map<std::string, PlistPtr>& source) {
  std::map<std::string, PlistPtr> copies;
  for (const auto& [name, node] : source) copies.emplace(name, copy_plist(node.get()));
  return copies;
}

}  // namespace

DeviceDescription::DeviceDescription(const DeviceDescription& other)
    : udid(other.udid),
      device_id(other.device_id),
      product_id(other.product_id),
      default_domain(copy_plist(other.default_domain.get())),
      domains(copy_plists(other.domains)),
      session_tls(other.session_tls),
      tls_services(other.tls_services),
      clock_offset(other.clock_offset),
      link(other.link),
      trust(other.trust),
      handshake_error(other.handshake_error),
      refused_domains(other.refused_domains),
      refused_services(other.refused_services),
      port_faults(other.port_faults),
      request_fault(other.request_fault),
      tls_fault(other.tls_fault),
      mutate(other.mutate),
      extensions(copy_plists(other.extensions)),
      base_directory(other.base_directory),
      source_file(other.source_file) {}

DeviceDescription& DeviceDescription::operator=(const DeviceDescription& other) {
  if (this != &other) *this = DeviceDescription(other);
  return *this;
}

}  // namespace devicesim
