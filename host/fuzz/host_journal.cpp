// The store journal: a change recorded and then written again as after a crash
// (the file must end with the change), and whatever bytes a journal file holds
// when its store is opened (never a crash; the journal is emptied).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "host/store_journal.hpp"

using namespace korvidane::host;

namespace {

std::filesystem::path g_dir;

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory: every record is flushed to the disk before it counts.
  char name[] = "/dev/shm/kv_fuzz_journal.XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  g_dir = name;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto target = g_dir / "store.json";
  std::string original(5000, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + i % 26);
  put(target, original);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const std::size_t offset = std::size_t{data[0]} * 19 % original.size();
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) std::abort();
    {
      StoreJournal journal(target);
      if (!journal.record(fd, offset, rest)) std::abort();
    }
    ::close(fd);
    if (!recover_journal(target)) std::abort();
    if (get(target) != original.substr(0, offset) + std::string(rest)) std::abort();
  } else {
    put(journal_path(target), rest);
    if (recover_journal(target) && std::filesystem::file_size(journal_path(target)) != 0) std::abort();
  }
  return 0;
}
