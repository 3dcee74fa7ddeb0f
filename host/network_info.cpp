/*
 * Collects the host name and the IP addresses of the machine's adapters and turns them into JSON
 * text. get_network_info walks the operating system's address list, copies each IPv4 or IPv6
 * address into an AdapterAddress and frees the list. group_adapter_addresses then does the
 * formatting, prefix lengths and sorting on those copies alone, without a system call for the
 * adapter list.
 */
#include "host/network_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/data_dir.hpp"

namespace korvidane::host {

namespace {

int leading_ones(const unsigned char* mask, std::size_t len) {
  int n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int ones = std::countl_one(mask[i]);
    n += ones;
    if (ones < 8) break;
  }
  return n;
}

std::string ipv4_text(const unsigned char* a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_text(const unsigned char* a) {
  // Sized for the longest IPv6 text with its terminator, and zeroed so that a failed conversion
  // yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a, buf, sizeof buf);
  return buf;
}

}  // namespace

std::vector<NetworkInterface> group_adapter_addresses(const std::vector<AdapterAddress>& addresses) {
  std::map<std::string, NetworkInterface> by_name;
  for (const auto& a : addresses) {
    IpEntry entry;
    bool loopback;
    if (a.ipv6) {
      // For IPv6 only ::1 is loopback, while for IPv4 the whole 127 block counts.
      static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      loopback = std::memcmp(a.address, kLoop, 16) == 0;
      entry.address = ipv6_text(a.address);
      entry.cidr = fmt::format("{}/{}", entry.address, leading_ones(a.netmask, 16));
    } else {
      loopback = a.address[0] == 127;
      unsigned char net[4];
      for (int i = 0; i < 4; ++i) net[i] = a.address[i] & a.netmask[i];
      entry.address = ipv4_text(a.address);
      entry.cidr = fmt::format("{}/{}", entry.address, leading_ones(a.netmask, 4));
      entry.netmask = ipv4_text(a.netmask);
      entry.network = ipv4_text(net);
      entry.broadcast = a.broadcast;
    }
    auto [it, inserted] = by_name.try_emplace(a.adapter);
    // The first address listed for an adapter decides isLoopback and isUp; later ones only add
    // entries.
    if (inserted) {
      it->second.name = a.adapter;
      it->second.isLoopback = loopback;
      it->second.isUp = a.up;
    }
    it->second.entries.push_back(std::move(entry));
  }
  std::vector<NetworkInterface> out;
  for (auto& [name, iface] : by_name) out.push_back(std::move(iface));
  // The map already delivered the adapters by name, and the stable sort keeps that order within
  // the loopback group and the rest.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetworkInterface& x, const NetworkInterface& y) { return x.isLoopback && !y.isLoopback; });
  return out;
}

std::string host_name_from_env() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    // A variable that is set but is not valid UTF-8 is passed over like an unset one.
    if (v != nullptr && is_valid_utf8(v)) return v;
  }
  return "(unknown)";
}

NetworkInfo get_network_info() {
  NetworkInfo info;
  info.hostname = host_name_from_env();
  ifaddrs* list = nullptr;
  // On failure the answer still carries the host name, with no interfaces.
  if (::getifaddrs(&list) != 0) return info;
  std::vector<AdapterAddress> addresses;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An adapter without an address can be listed with a null ifa_addr, so this test must come
    // before the family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    // Link-layer entries are skipped, so an adapter that has no IP address does not appear in the
    // result.
    if (family != AF_INET && family != AF_INET6) continue;
    AdapterAddress a;
    a.adapter = ifa->ifa_name;
    a.up = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0;
    if (family == AF_INET) {
      std::memcpy(a.address, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      // Without a netmask the zeroed bytes stay, and the entry shows a /0 prefix.
      if (ifa->ifa_netmask != nullptr) {
        std::memcpy(a.netmask, &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr, 4);
      }
      // On Linux this field shares its storage with the peer address of a point-to-point link, so
      // it is a broadcast address only when the flag says so.
      if ((ifa->ifa_flags & IFF_BROADCAST) != 0 && ifa->ifa_broadaddr != nullptr &&
          ifa->ifa_broadaddr->sa_family == AF_INET) {
        a.broadcast = ipv4_text(
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr));
      }
    } else {
      a.ipv6 = true;
      std::memcpy(a.address, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      if (ifa->ifa_netmask != nullptr) {
        std::memcpy(a.netmask, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr, 16);
      }
    }
    addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  info.interfaces = group_adapter_addresses(addresses);
  return info;
}

std::string network_info_to_json_text(const NetworkInfo& info) {
  // A missing value is written as null, so every entry has the same keys.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json ifaces = nlohmann::ordered_json::array();
  for (const auto& iface : info.interfaces) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : iface.entries) {
      nlohmann::ordered_json j;
      j["address"] = e.address;
      j["cidr"] = e.cidr;
      j["netmask"] = opt(e.netmask);
      j["network"] = opt(e.network);
      j["broadcast"] = opt(e.broadcast);
      entries.push_back(std::move(j));
    }
    nlohmann::ordered_json j;
    j["name"] = iface.name;
    j["entries"] = std::move(entries);
    j["isLoopback"] = iface.isLoopback;
    j["isUp"] = iface.isUp;
    ifaces.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["hostname"] = info.hostname;
  out["interfaces"] = std::move(ifaces);
  // Invalid UTF-8, for example in an adapter name, is replaced here; the default handler would
  // throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvidane::host
