#pragma once
// Starting a task that outlives the code that starts it (a connection task, an
// accept loop, a client of a server, a playback). Such a task is never spawned
// with a completion that drops its exception: start_task reports the exception
// to the starter's `failed` hook, one line naming the task and what was thrown,
// and then runs `ended`, which releases what the task held, however it ended.
//
// `caught` serves the loops that go on after a failure: it runs one step and
// turns an exception into the same line, so a throw is handled like any error
// the step could return.

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvidane::core {

// "{task} ended by an exception: {what}", where `what` is the type of the
// exception where it is a standard one, then its text.
std::string exception_line(std::string_view task, const std::exception_ptr& error);

struct TaskHooks {
  // Called with the exception_line when the task throws; not called when it
  // returns. Runs before `ended`, on the task's executor.
  std::function<void(const std::string& line)> failed;
  // Called once when the task is over, however it ended.
  std::function<void()> ended;
};

// Spawns `task` on `executor`. Neither hook may throw.
void start_task(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<void> task,
                TaskHooks hooks);

// Runs `step` in the calling coroutine; an exception it throws comes back as
// its exception_line.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> caught(std::string name, boost::asio::awaitable<T> step) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(step);
  } catch (...) {
    error = std::current_exception();
  }
  co_return std::unexpected(exception_line(name, error));
}

inline boost::asio::awaitable<std::expected<void, std::string>> caught(std::string name,
                                                                       boost::asio::awaitable<void> step) {
  std::exception_ptr error;
  try {
    co_await std::move(step);
    co_return std::expected<void, std::string>{};
  } catch (...) {
    error = std::current_exception();
  }
  co_return std::unexpected(exception_line(name, error));
}

}  // namespace korvidane::core
