/*
 * Runs detached coroutines and turns whatever they throw into one line of text. start_task hands
 * the task to the executor, and its completion handler passes an exception through exception_line
 * to the `failed` hook before it calls `ended`.
 */
#include "core/long_task.hpp"

#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

namespace korvidane::core {

namespace {

// The kind of a standard exception, most specific first; a JSON library error
// or the like carries its own kind in its text.
std::string_view kind_of(const std::exception& e) {
  // Derived types must be tested before their bases: out_of_range and invalid_argument are logic
  // errors, and system errors are runtime errors, so an earlier base test would hide them.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (dynamic_cast<const boost::system::system_error*>(&e) != nullptr) return "system error";
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "system error";
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return "out of range";
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return "invalid argument";
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr) return "logic error";
  if (dynamic_cast<const std::runtime_error*>(&e) != nullptr) return "runtime error";
  return "exception";
}

}  // namespace

std::string exception_line(std::string_view task, const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined, so that case is answered first.
  if (!error) return fmt::format("{} ended by an exception", task);
  try {
    // An exception_ptr can't be inspected directly; rethrowing it here lets the handlers below see
    // the type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("{} ended by an exception: {}: {}", task, kind_of(e), e.what());
  } catch (...) {
    return fmt::format("{} ended by an exception of an unknown type", task);
  }
}

void start_task(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<void> task,
                TaskHooks hooks) {
  boost::asio::co_spawn(std::move(executor), std::move(task),
                        [name = std::move(name), hooks = std::move(hooks)](std::exception_ptr error) {
                          // error is null when the task returned normally. Both hooks are
                          // optional, and calling an empty std::function would throw.
                          if (error && hooks.failed) hooks.failed(exception_line(name, error));
                          if (hooks.ended) hooks.ended();
                        });
}

}  // namespace korvidane::core
