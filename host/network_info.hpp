#pragma once
// The machine's host name and network adapters, as get_network_info answers them.

#include <optional>
#include <string>
#include <vector>

namespace korvidane::host {

struct IpEntry {
  std::string address;
  std::string cidr;
  std::optional<std::string> netmask;    // IPv4 only
  std::optional<std::string> network;    // IPv4 only
  std::optional<std::string> broadcast;  // IPv4, when the adapter has one
};

struct NetworkInterface {
  std::string name;
  std::vector<IpEntry> entries;
  bool isLoopback = false;
  bool isUp = false;
};

struct NetworkInfo {
  std::string hostname;
  std::vector<NetworkInterface> interfaces;
};

// One address as the operating system lists it.
struct AdapterAddress {
  std::string adapter;
  bool up = false;
  bool ipv6 = false;
  unsigned char address[16] = {};
  unsigned char netmask[16] = {};
  std::optional<std::string> broadcast;
};

// Groups the addresses by adapter (loopback adapters first, then by name).
std::vector<NetworkInterface> group_adapter_addresses(const std::vector<AdapterAddress>& addresses);

// COMPUTERNAME, else HOSTNAME, else "(unknown)".
std::string host_name_from_env();

NetworkInfo get_network_info();

std::string network_info_to_json_text(const NetworkInfo& info);

}  // namespace korvidane::host
