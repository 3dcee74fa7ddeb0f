#pragma once
// Reads from a link while other events may need the link for a write.
//
// A Comm serves one operation at a time, so a read left pending would hold back
// every write. Here a read runs as its own operation whose result is kept until it
// is taken: when a deadline passes or a write is due, the read is cancelled and its
// result awaited, so bytes that arrived just then are kept rather than lost.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/comm.hpp"
#include "core/errors.hpp"

namespace korvidane::comm {

class LinkReader {
 public:
  enum class Got { Data, Closed, Timeout, Woken };

  LinkReader(std::shared_ptr<core::Comm> comm, boost::asio::any_io_executor executor);
  ~LinkReader();
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  // Makes a read in progress ask `woken` again; safe from any thread.
  void wake();

  // Appends what one read brings to `buffer`. Returns early with Timeout when
  // `deadline` passes and with Woken when `woken` answers true after a wake; in
  // both cases the read has ended (Data instead when it brought bytes just then).
  boost::asio::awaitable<std::expected<Got, core::CommError>> read(
      std::vector<std::uint8_t>& buffer, std::optional<std::chrono::steady_clock::time_point> deadline,
      const std::function<bool()>& woken = {});

  struct Slot;

 private:
  boost::asio::awaitable<void> settle();

  std::shared_ptr<core::Comm> comm_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace korvidane::comm
