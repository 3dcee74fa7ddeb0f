#include "core/blocking_work.hpp"

#include <boost/asio/thread_pool.hpp>

namespace korvidane::core {

boost::asio::any_io_executor blocking_executor() {
  // Four loads, scans or imports run at once and a fifth waits its turn; none
  // of them ever takes a runtime thread.
  static boost::asio::thread_pool pool(4);
  return pool.get_executor();
}

}  // namespace korvidane::core
