/*
 * Converts connections and packages to JSON documents and back, treating secret settings according
 * to where the document goes. connection_store_document seals them for the store, and
 * reveal_secrets opens them again after loading. What reveal_secrets cannot open it returns, and
 * that list has to be passed to the next connection_store_document call, or the sealed form is
 * lost on saving. Documents for the user are made from blanked copies. The importer tries a
 * connection first, then a package, and gives the result a new id.
 */
#include "host/connection_files.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/record_fields.hpp"
#include "host/log_line.hpp"
#include "host/secret_box.hpp"

namespace korvidane::host {

namespace {

std::string write_comm_type(core::ECommType type) { return std::string(core::comm_type_name(type)); }

// One table serves both poll_package_from_json and package_document, so a change to a name or a
// reader here changes the files that are written and those that can be read.
constexpr auto kPackageFields = core::record_fields<PollPackage>(
    "PollPackage", core::field("name", &PollPackage::name), core::field("ioName", &PollPackage::io_name),
    core::field("commType", &PollPackage::comm_type, core::comm_type_from_json, write_comm_type),
    core::optional_field("connection", &PollPackage::connection, core::read_object),
    core::field("pollPeriodMs", &PollPackage::poll_period_ms),
    core::optional_field("settings", &PollPackage::settings, core::read_object),
    core::field("variables", &PollPackage::variables, core::variable_defs_from_json),
    core::optional_field("signalGen", &PollPackage::signal_gen, core::signal_program_from_json));

// Applies `map` to every secret member of the transport and driver settings; the
// flag tells a member of the driver settings.
void for_each_secret(core::Connection& c, const std::function<void(core::JsonValue&, std::string_view, bool)>& map) {
  for (core::JsonValue* object : {&c.connection, &c.settings}) {
    // Settings of another JSON type have no members to look for and are passed over.
    if (!object->is_object()) continue;
    for (std::string_view key : kSecretKeys) {
      auto it = object->find(key);
      // The address tells which object is being visited, so "password" in the transport settings
      // and "password" in the driver settings stay apart.
      if (it != object->end()) map(*it, key, object == &c.settings);
    }
  }
}

void blank_secrets(core::JsonValue& object) {
  if (!object.is_object()) return;
  for (std::string_view key : kSecretKeys) {
    auto it = object.find(key);
    // Only a member that exists is blanked; an absent one is not added, so the document gains no
    // new members.
    if (it != object.end()) *it = "";
  }
}

}  // namespace

core::JsonResult<PollPackage> poll_package_from_json(const core::JsonValue& value, const core::ReadContext& ctx) {
  return kPackageFields.read(value, ctx);
}

core::JsonResult<PollPackage> poll_package_from_text(std::string_view text) {
  return core::read_from_text<PollPackage>(
      text, [](const core::JsonValue& v, const core::ReadContext& ctx) { return poll_package_from_json(v, ctx); });
}

PollPackage package_of(const core::Connection& c) {
  // Filled by position: the order must follow the members of PollPackage.
  return PollPackage{c.name,           c.io_name,  c.comm_type, c.connection,
                     c.poll_period_ms, c.settings, c.variables, c.signal_gen};
}

std::expected<std::string, std::string> connection_store_document(const core::Connection& connection,
                                                                  SecretBox& secrets, std::span<const KeptSecret> kept) {
  // Sealing works on a copy, so the caller's connection keeps its readable secrets.
  core::Connection copy = connection;
  std::string error;
  for_each_secret(copy, [&](core::JsonValue& member, std::string_view key, bool in_settings) {
    // A member that is not text is written as it is. After the first failure the remaining members
    // are skipped, which keeps the first error for the message.
    if (!member.is_string() || !error.empty()) return;
    if (member.get_ref<const std::string&>().empty()) {
      // Still empty as it loaded: the secret that could not be read stays as it was.
      auto it = std::find_if(kept.begin(), kept.end(),
                             [&](const KeptSecret& k) { return k.in_settings == in_settings && k.key == key; });
      if (it != kept.end()) member = it->sealed;
      return;
    }
    // The member's name goes along with the text, as it does to unprotect in reveal_secrets; keep
    // the two calls alike.
    auto sealed = secrets.protect(member.get_ref<const std::string&>(), key);
    if (!sealed) {
      error = sealed.error();
      return;
    }
    member = std::move(*sealed);
  });
  // Never fall back to writing the secret in the clear.
  if (!error.empty()) return std::unexpected(fmt::format("could not protect a secret setting: {}", error));
  return core::connection_to_pretty_json(copy);
}

std::vector<KeptSecret> reveal_secrets(core::Connection& connection, SecretBox& secrets) {
  std::vector<KeptSecret> kept;
  for_each_secret(connection, [&](core::JsonValue& member, std::string_view key, bool in_settings) {
    // A member that is not in protected form stays as it was read.
    if (!SecretBox::is_protected(member)) return;
    auto clear = secrets.unprotect(member, key);
    if (clear) {
      member = std::move(*clear);
    } else {
      log_line(fmt::format("warning: the {} of connection {} could not be decrypted ({}); it loads empty and stays "
                           "stored as it is until a new one is saved",
                           key, connection.id, clear.error()));
      // The sealed form is moved out before the member is emptied on the next line; in the other
      // order it would be lost.
      kept.push_back(KeptSecret{in_settings, std::string(key), std::move(member), clear.error()});
      member = "";
    }
  });
  return kept;
}

std::string connection_user_document(const core::Connection& connection) {
  core::Connection copy = connection;
  blank_secrets(copy.connection);
  blank_secrets(copy.settings);
  return core::connection_to_pretty_json(copy);
}

std::string package_document(const PollPackage& package) {
  PollPackage blanked = package;
  blank_secrets(blanked.connection);
  blank_secrets(blanked.settings);
  return core::write_pretty(kPackageFields.write(blanked));
}

std::string new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // RAND_bytes fails only without an entropy source; fall back to the OS.
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (f != nullptr) {
      (void)std::fread(b, 1, sizeof b, f);
      std::fclose(f);
    }
  }
  // Sets the version and variant bits and leaves the others random. Byte 6 of ab becomes 4b, and
  // byte 8 of ff becomes bf, so the third group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::expected<core::Connection, std::string> import_connection_file(std::string_view text) {
  // A text that reads as a connection is never tried as a package.
  if (auto c = core::connection_from_text(text)) {
    // The id from the file is dropped, so importing the same file twice gives two connections. Its
    // times are left alone here; ConnectionStore::add sets new ones.
    c->id = new_uuid();
    return std::move(*c);
  }
  if (auto p = poll_package_from_text(text)) {
    core::Connection c;
    c.id = new_uuid();
    c.name = std::move(p->name);
    c.io_name = std::move(p->io_name);
    c.comm_type = p->comm_type;
    c.connection = std::move(p->connection);
    c.poll_period_ms = p->poll_period_ms;
    c.settings = std::move(p->settings);
    c.variables = std::move(p->variables);
    c.signal_gen = std::move(p->signal_gen);
    return c;
  }
  // Neither parser's own error is passed on, since it is not known which of the two forms was
  // meant.
  return std::unexpected(std::string("File is not a valid Korvidane connection or package"));
}

}  // namespace korvidane::host
