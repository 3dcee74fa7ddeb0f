#pragma once
// The event loops that serve the clients a simulated server accepts: a few
// single-threaded io_contexts (about one per core), each run by one thread of
// its own. A client is accepted straight into one loop, chosen round-robin,
// and its requests and replies never leave that loop's thread, so serving a
// request takes no strand and wakes no other thread. After a served link has
// read a request, its loop keeps looking for more work for up to 50 µs before
// it sleeps (at most half the loops at once), so that the client's next
// request rarely has to wake it. A loop thread asks the scheduler for short
// turns, so that a request's wake-up runs it at once.
//
// State that clients on different loops share (a server's memory model, its
// request log) keeps its own lock. Work for a client on another loop (a push
// to every subscriber, say) is posted to that client's executor.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvidane::host {

class ClientLoops {
 public:
  // `count` 0 takes one loop per core (at least one).
  explicit ClientLoops(std::size_t count = 0);
  ~ClientLoops();
  ClientLoops(const ClientLoops&) = delete;
  ClientLoops& operator=(const ClientLoops&) = delete;

  // The loop for the next client, round-robin.
  boost::asio::any_io_executor next();
  // Every loop, for work that reaches all of them.
  std::vector<boost::asio::any_io_executor> executors() const;
  std::size_t size() const { return loops_.size(); }

  // Stops every loop and joins its thread; idempotent. Coroutines still
  // suspended on a loop are destroyed with it.
  void stop();
  // Stops the loops and destroys what is still suspended on them now, but keeps
  // their services until this object goes: an accept still pending on another
  // context holds the socket it made for a loop, and releases it through the
  // loop's service when that context goes.
  void shut_down();

 private:
  struct LoopContext : boost::asio::io_context {
    using boost::asio::execution_context::shutdown;
    using io_context::io_context;
  };
  struct Loop {
    LoopContext io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> lingering_{0};  // loops looking for work before they sleep
};

}  // namespace korvidane::host
