// Device files: an XML (or binary) plist dictionary, documented in simulator/README.md.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "devicesim/devicesim.h"
#include "link.h"
#include "mutate.h"
#include "plist_io.h"

namespace devicesim {
namespace {

// The shared readers' problem: both read device files, and both are reported as the file's.
using FileProblem = DeviceFileProblem;

struct LoadContext {
  std::string path;
  std::filesystem::path directory;
};

bool has_type(plist_t node, plist_type type) { return plist_get_node_type(node) == type; }

uint32_t uint32_of(plist_t node, const std::string& where) {
  const uint64_t value = uint_of(node, where);
  if (value > UINT32_MAX) throw FileProblem(where + " does not fit in 32 bits");
  return static_cast<uint32_t>(value);
}

void require_dict(plist_t node, const std::string& where) {
  require_type(node, PLIST_DICT, where, "a dictionary");
}

// Domains are either inline dictionaries or names of plist files next to the device file.
PlistPtr domain_of(const LoadContext& context, plist_t node, const std::string& where) {
  if (has_type(node, PLIST_DICT)) return copy_plist(node);
  if (!has_type(node, PLIST_STRING)) {
    throw FileProblem(where + " must be a dictionary or a file name, found " + type_name(node));
  }
  DeviceDescription located;
  located.base_directory = context.directory.string();
  const std::string file = resolve_data_file(located, string_of(node, where));
  try {
    return load_plist_file(file);
  } catch (const std::runtime_error& error) {
    throw FileProblem(where + ": " + error.what());
  }
}

std::map<std::string, std::string> string_map_of(plist_t node, const std::string& where) {
  require_dict(node, where);
  std::map<std::string, std::string> entries;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    entries[name] = string_of(value, where + "." + name);
  });
  return entries;
}

FailMode fail_mode_of(plist_t node, const std::string& where) {
  std::string mode = string_of(node, where);
  if (mode == "ErrorAnswer") return FailMode::ErrorAnswer;
  if (mode == "CloseConnection") return FailMode::CloseConnection;
  if (mode == "Stall") return FailMode::Stall;
  throw FileProblem(where + " must be \"ErrorAnswer\", \"CloseConnection\" or \"Stall\", found \"" +
                    mode + "\"");
}

std::map<std::string, PortFault> port_faults_of(plist_t node, const std::string& where) {
  std::map<std::string, PortFault> faults;
  for (const auto& [service, kind] : string_map_of(node, where)) {
    if (kind == "ConnectionRefused") {
      faults[service] = PortFault::ConnectionRefused;
    } else if (kind == "NoPort") {
      faults[service] = PortFault::NoPort;
    } else {
      throw FileProblem(where + "." + service +
                        " must be \"ConnectionRefused\" or \"NoPort\", found \"" + kind + "\"");
    }
  }
  return faults;
}

RequestFault request_fault_of(plist_t node, const std::string& where) {
  require_dict(node, where);
  RequestFault fault;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    if (name == "Index") {
      fault.index = static_cast<int>(uint32_of(value, where + ".Index"));
    } else if (name == "Mode") {
      fault.mode = fail_mode_of(value, where + ".Mode");
    } else {
      throw FileProblem(where + " has unknown key " + name);
    }
  });
  return fault;
}

TlsFault tls_fault_of(plist_t node, const std::string& where) {
  static const std::map<std::string, TlsFault> kFaults = {
      {"CloseMidHandshake", TlsFault::CloseMidHandshake},
      {"UnusableCertificate", TlsFault::UnusableCertificate},
      {"ClearText", TlsFault::ClearText},
      {"SilentMidHandshake", TlsFault::SilentMidHandshake},
  };
  std::string name = string_of(node, where);
  auto found = kFaults.find(name);
  if (found == kFaults.end()) {
    throw FileProblem(where +
                      " must be \"CloseMidHandshake\", \"UnusableCertificate\", \"ClearText\" "
                      "or \"SilentMidHandshake\", found \"" +
                      name + "\"");
  }
  return found->second;
}

std::set<std::string> string_set_of(plist_t node, const std::string& where) {
  const std::vector<std::string> names = strings_of(node, where);
  return std::set<std::string>(names.begin(), names.end());
}

// Whole seconds (an integer, which libplist keeps as two's complement when negative) or a real.
double seconds_of(plist_t node, const std::string& where) {
  if (has_type(node, PLIST_UINT))
    return static_cast<double>(static_cast<int64_t>(uint_of(node, where)));
  require_type(node, PLIST_REAL, where, "a number of seconds");
  double seconds = 0;
  plist_get_real_val(node, &seconds);
  return seconds;
}

double rate_of(plist_t node, const std::string& where) {
  double rate = 0;
  if (has_type(node, PLIST_REAL)) {
    plist_get_real_val(node, &rate);
  } else if (has_type(node, PLIST_UINT)) {
    rate = static_cast<double>(uint32_of(node, where));
  } else {
    throw FileProblem(where + " must be a number, found " + type_name(node));
  }
  if (!(rate >= 0 && rate <= 1)) throw FileProblem(where + " must lie between 0 and 1");
  return rate;
}

MutateFault mutate_fault_of(plist_t node, const std::string& where) {
  require_dict(node, where);
  MutateFault fault;
  bool has_rate = false;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    if (name == "Seed") {
      if (!has_type(value, PLIST_UINT)) {
        throw FileProblem(where + ".Seed must be an integer, found " + type_name(value));
      }
      plist_get_uint_val(value, &fault.seed);
    } else if (name == "Rate") {
      fault.rate = rate_of(value, where + ".Rate");
      has_rate = true;
    } else if (name == "Targets") {
      fault.targets = string_set_of(value, where + ".Targets");
    } else {
      throw FileProblem(where + " has unknown key " + name);
    }
  });
  if (!has_rate) throw FileProblem(where + " needs a Rate");
  if (auto unknown = unknown_mutate_target(fault.targets)) {
    throw FileProblem(where + ".Targets has unknown target " + *unknown);
  }
  return fault;
}

// An integer that may be negative: libplist keeps negative ones as two's complement.
int64_t signed_of(plist_t node, const std::string& where) {
  return static_cast<int64_t>(uint_of(node, where));
}

Link link_of(plist_t node, const std::string& where) {
  require_dict(node, where);
  Link link;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    const std::string key = where + "." + name;
    if (name == "BytesPerSecond") {
      const int64_t rate = signed_of(value, key);
      // A rate of 0 would never deliver; leave the key out for an unlimited rate.
      if (rate <= 0) throw FileProblem(key + " must be positive, found " + std::to_string(rate));
      link.bytes_per_second = static_cast<uint64_t>(rate);
    } else if (name == "LatencyMicroseconds") {
      link.latency = std::chrono::microseconds(signed_of(value, key));
      if (!latency_in_range(link.latency)) {
        throw FileProblem(key + " must lie between 0 and " +
                          std::to_string(kLongestLatency.count()) + " (an hour), found " +
                          std::to_string(link.latency.count()));
      }
    } else {
      throw FileProblem(where + " has unknown key " + name);
    }
  });
  return link;
}

double nonnegative_seconds_of(plist_t node, const std::string& where) {
  const double value = seconds_of(node, where);
  if (!(value >= 0 && value <= 24 * 60 * 60)) {
    throw FileProblem(where + " must lie between 0 and 86400 seconds");
  }
  return value;
}

DialogAnswer dialog_answer_of(plist_t node, const std::string& where) {
  const std::string answer = string_of(node, where);
  if (answer == "Trust") return DialogAnswer::Trust;
  if (answer == "DontTrust") return DialogAnswer::DontTrust;
  if (answer == "Ignore") return DialogAnswer::Ignore;
  throw FileProblem(where + " must be \"Trust\", \"DontTrust\" or \"Ignore\", found \"" + answer +
                    "\"");
}

TrustDescription trust_of(plist_t node) {
  require_dict(node, "Trust");
  TrustDescription trust;
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    const std::string where = "Trust." + name;
    if (name == "Paired") {
      trust.paired = bool_of(value, where);
    } else if (name == "Locked") {
      trust.locked = bool_of(value, where);
    } else if (name == "UnlockAfterSeconds") {
      trust.unlock_after_seconds = nonnegative_seconds_of(value, where);
    } else if (name == "Dialog") {
      trust.dialog = dialog_answer_of(value, where);
    } else if (name == "DialogAfterSeconds") {
      trust.dialog_after_seconds = nonnegative_seconds_of(value, where);
    } else {
      throw FileProblem("Trust has unknown key " + name);
    }
  });
  return trust;
}

void read_faults(plist_t node, DeviceDescription& device) {
  require_dict(node, "Faults");
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    if (name == "HandshakeError") {
      device.handshake_error = string_of(value, "Faults.HandshakeError");
    } else if (name == "RefusedDomains") {
      device.refused_domains = string_map_of(value, "Faults.RefusedDomains");
    } else if (name == "RefusedServices") {
      device.refused_services = string_map_of(value, "Faults.RefusedServices");
    } else if (name == "PortFaults") {
      device.port_faults = port_faults_of(value, "Faults.PortFaults");
    } else if (name == "FailRequest") {
      device.request_fault = request_fault_of(value, "Faults.FailRequest");
    } else if (name == "TLS") {
      device.tls_fault = tls_fault_of(value, "Faults.TLS");
    } else if (name == "Mutate") {
      device.mutate = mutate_fault_of(value, "Faults.Mutate");
    } else {
      // Misspelt faults would silently test nothing, so they are errors.
      throw FileProblem("Faults has unknown key " + name);
    }
  });
}

void read_domains(const LoadContext& context, plist_t node, DeviceDescription& device) {
  require_dict(node, "Domains");
  for_each_entry(node, [&](const std::string& name, plist_t value) {
    device.domains[name] = domain_of(context, value, "Domains." + name);
  });
}

void read_entry(const LoadContext& context, const std::string& key, plist_t value,
                DeviceDescription& device) {
  if (key == "UDID") {
    device.udid = string_of(value, "UDID");
  } else if (key == "DeviceID") {
    device.device_id = uint32_of(value, "DeviceID");
  } else if (key == "ProductID") {
    device.product_id = uint32_of(value, "ProductID");
  } else if (key == "DefaultDomain") {
    device.default_domain = domain_of(context, value, "DefaultDomain");
  } else if (key == "Domains") {
    read_domains(context, value, device);
  } else if (key == "SessionTLS") {
    device.session_tls = bool_of(value, "SessionTLS");
  } else if (key == "ServiceTLS") {
    device.tls_services = string_set_of(value, "ServiceTLS");
  } else if (key == "ClockOffset") {
    device.clock_offset = seconds_of(value, "ClockOffset");
  } else if (key == "Link") {
    device.link = link_of(value, "Link");
  } else if (key == "Faults") {
    read_faults(value, device);
  } else if (key == "Trust") {
    device.trust = trust_of(value);
  } else {
    device.extensions[key] = copy_plist(value);
  }
}

DeviceDescription read_device(const LoadContext& context, plist_t root) {
  require_dict(root, "the top level");
  DeviceDescription device;
  device.base_directory = context.directory.string();
  device.source_file = context.path;
  for_each_entry(root, [&](const std::string& key, plist_t value) {
    read_entry(context, key, value, device);
  });
  if (!device.default_domain) device.default_domain.reset(plist_new_dict());
  if (device.udid.empty()) {
    device.udid = dict_string(device.default_domain.get(), "UniqueDeviceID").value_or("");
  }
  if (device.udid.empty()) {
    throw FileProblem("no UDID, and the default domain has no UniqueDeviceID string");
  }
  return device;
}

}  // namespace

DeviceDescription load_device_file(const std::string& path) {
  LoadContext context{path, std::filesystem::path(path).parent_path()};
  try {
    PlistPtr root = load_plist_file(path);
    return read_device(context, root.get());
  } catch (const FileProblem& problem) {
    throw std::runtime_error("device file " + path + ": " + problem.what());
  } catch (const std::runtime_error& error) {
    // load_plist_file already names the file.
    throw std::runtime_error(std::string("device file ") + error.what());
  }
}

// An installed program (the data installed beside it exists) uses the installed data, wherever the
// installation was put; anything else, a program or test in the build tree, the source folder.
// Found through the running program's own path, which only Linux offers as /proc/self/exe.
std::string sample_data_directory() {
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!program.empty()) {
    const std::filesystem::path installed = program.parent_path() / DEVICESIM_INSTALLED_DATA_DIR;
    if (std::filesystem::is_directory(installed, ignored)) {
      return installed.lexically_normal().string();
    }
  }
  return DEVICESIM_SAMPLE_DATA_DIR;
}

std::string resolve_data_file(const DeviceDescription& device, const std::string& name) {
  const std::filesystem::path given(name);
  if (given.is_absolute()) return name;
  const std::filesystem::path beside = std::filesystem::path(device.base_directory) / given;
  std::error_code ignored;
  if (std::filesystem::exists(beside, ignored)) return beside.string();
  // Names like "../data/x.plist" in the shipped device files mean the sample data folder.
  const std::filesystem::path samples(sample_data_directory());
  for (const std::filesystem::path& sample : {samples / given, samples / given.filename()}) {
    if (std::filesystem::exists(sample, ignored)) return sample.string();
  }
  return beside.string();
}

}  // namespace devicesim
